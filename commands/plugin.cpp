// plugin: what this build is made of, and loading a library that was not linked in.

#include <algorithm>

#include <fmt/format.h>

#include "commands/common.hpp"
#include "infra/exec/log.hpp"
#include "infra/plugins/dynamic.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"

namespace {

// Shows the registered plugins or loads another library into the running process. run_plugin picks
// the action from the second word. Loading demands root before the file is touched, then goes
// through the names the library registered, telling the console and the log about each one.
int list(infra::ExecContext& context) {
    std::vector<infra::PluginInfo> plugins = infra::registered_plugins();
    if (plugins.empty()) {
        commands::print_warning(context, "nothing has registered — this is the base and nothing else");
        return 0;
    }
    // Sorts the local vector by name, so the output does not depend on the order of registration.
    std::ranges::sort(plugins, {}, &infra::PluginInfo::name);
    for (const infra::PluginInfo& p : plugins)
        commands::print_line(context, fmt::format("{:<12} {:<4} {}{}", p.name, p.version, p.info,
                                                  p.file.empty() ? std::string() : "  ← " + p.file));
    return 0;
}

infra::Result<int> load(infra::ExecContext& context, const std::vector<std::string>& words) {
    // A context without a privilege counts as an ordinary user, so a missing pointer leads to
    // refusal and not to access.
    const infra::Privilege level = context.privilege ? context.privilege->load() : infra::Privilege::user;
    // Must come before load_plugin, because loading already runs the library's own registrations.
    // It also precedes the word count, so a caller without root gets this answer whatever was
    // typed.
    if (level != infra::Privilege::root) return infra::fail("plugin load requires root privilege");
    // Exactly one file is taken: `plugin load a.so b.so` is refused instead of loading the first
    // and dropping the second.
    if (words.size() != 3) return infra::fail("usage: plugin load <file.so>");
    const std::string& file = words[2];
    auto names = INFRA_TRY(infra::load_plugin(file));
    // The library is loaded at this point, so an empty list of names earns a warning and still
    // counts as success.
    if (names.empty()) {
        commands::print_warning(
            context,
            fmt::format("{}: loaded, and no plugin registered itself — `ls /bin` for what it may have added", file));
        return 0;
    }
    for (const std::string& name : names) {
        // The context may have no console; then only this message is skipped and the log record
        // below is still made.
        if (context.out) context.out->ok(fmt::format("Loaded plugin {} from {}", name, file));
        // Unchecked: only root gets here; this is the description the plug-in just published, for the log.
        auto info = infra::unchecked::read(infra::path("/plugins") / name / "info");
        // An unreadable description does not undo the load, so a fixed word stands in. Trailing
        // newlines are stripped next to keep the record on one line.
        std::string text = info ? *info : std::string("loaded");
        while (!text.empty() && text.back() == '\n') text.pop_back();
        infra::log_info(commands::log_module, fmt::format("{}: {}", name, text));
    }
    return 0;
}

infra::Result<int> run_plugin(infra::ExecContext& context, const std::vector<std::string>& words) {
    // A bare `plugin` takes the same path as `plugin list`.
    const std::string sub = words.size() > 1 ? words[1] : std::string("list");
    if (sub == "list") return list(context);
    if (sub == "load") return load(context, words);
    return infra::fail("{}: say `plugin list` or `plugin load <file.so>`", sub);
}

constexpr infra::Verb plugin_verb{
    .name = "plugin",
    .usage = "[list | load <file.so>] — what this build is made of",
    .run = run_plugin,
    .help =
        "plugin                 what is registered: name, version, what it is\n"
        "plugin list            the same\n"
        "plugin load <file.so>  load one that was not linked in (root required)\n"
        "\n"
        "`/plugins/<name>` gives the same answer as a directory: info, version, provides,\n"
        "and `file` for a loaded plugin. A plugin with settings has `/plugins/<name>/settings`\n"
        "pointing at them.\n"
        "\n"
        "Loading runs the library's own registrations — its commands, settings, shipped\n"
        "scripts and start-up work — the same way a linked plugin's run, so afterwards\n"
        "`ls /bin` and `ls /settings` show what it brought. A library needs\n"
        "`infra_plugin_abi` (the `INFRA_PLUGIN` macro) and the same headers this program\n"
        "was built from; a mismatch is refused, naming which of the two is wrong.\n"
        "\n"
        "There is no `unload`: the tree holds pointers into the library, so a plugin lives\n"
        "as long as the process, and restarting is the way back.\n",
};

const bool plugin_declared = commands::declare(plugin_verb);

}  // namespace
