/*
 * Keeps one record per module, keyed by name, and writes the records out as directories under
 * /plugins. A tree phase registered at static initialisation fills /runtime with read-only values
 * and then publishes the plug-ins. Publishing works on a copy of the records, so the mutex is not
 * held during tree writes, and it can be repeated to show changed records.
 */
#include "infra/plugins/plugins.hpp"
#include "infra/tree/dir.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/tree.hpp"
#include "infra/tree/value.hpp"
#include "infra/tree/values.hpp"

namespace infra {

namespace {

struct PluginRegistry {
    std::mutex mutex;
    // The map's order is the order registered_plugins promises; std::less<> lets a string_view be
    // looked up without building a string.
    std::map<std::string, PluginInfo, std::less<>> records;
};

PluginRegistry& plugin_registry() {
    static PluginRegistry state;
    return state;
}

bool is_one_segment(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// A field is published as one line: its trailing line feeds become exactly one.
void publish_field(const path& dir, std::string_view name, std::string_view text) {
    path at = dir / name;
    // An empty field takes away the value an earlier publication left.
    if (text.empty()) {
        if (exists(at) || is_link(at)) must(unchecked::rm(at));
        return;
    }
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    // "a\n\n" ends up as "a\n". A text of line feeds alone is not empty at the check above, so it
    // is published as a single line feed.
    std::string line(text);
    line += '\n';
    must(put(at, line, nullptr));
}

}  // namespace

void register_plugin(PluginInfo info) {
    if (!is_one_segment(info.name)) throw std::invalid_argument("a plugin name must be one namespace segment");
    auto& r = plugin_registry();
    {
        std::lock_guard lock(r.mutex);
        if (r.records.contains(info.name)) throw std::runtime_error("plugin already registered: " + info.name);
    }
    // Must come before the deferral, so that the queued copy carries the module's name; inside a
    // module it replaces whatever file the caller gave.
    if (std::string module = current_module(); !module.empty()) info.file = std::move(module);
    if (defer_registration("plugin:" + info.name, [info] { register_plugin(info); })) return;
    std::lock_guard lock(r.mutex);
    // try_emplace leaves an existing record untouched and reports false. The check is repeated
    // because the lock was released after the first one.
    if (!r.records.try_emplace(info.name, info).second)
        throw std::runtime_error("plugin registration raced another registration");
}

std::vector<PluginInfo> registered_plugins() {
    auto& r = plugin_registry();
    std::lock_guard lock(r.mutex);
    std::vector<PluginInfo> out;
    out.reserve(r.records.size());
    for (const auto& [name, record] : r.records) out.push_back(record);
    return out;
}

// An unknown name is ignored. Only the record changes; the tree shows the new file at the next
// publish_plugins.
void set_plugin_file(std::string_view name, std::string file) {
    auto& r = plugin_registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.records.find(name); it != r.records.end()) it->second.file = std::move(file);
}

void publish_plugins() {
    must(unchecked::ensure_root_dir("plugins", false));
    for (const PluginInfo& record : registered_plugins()) {
        path dir = path("/plugins") / record.name;
        must(unchecked::mkdirp(dir, nullptr, true));
        publish_field(dir, "info", record.info);
        publish_field(dir, "version", record.version);
        publish_field(dir, "provides", record.provides);
        publish_field(dir, "file", record.file);
        path settings_link = dir / "settings";
        std::string target = "/settings/" + record.name;
        // Links /plugins/<name>/settings to /settings/<name> once that directory exists. Anything
        // already at the link's place stays, so repeated publication adds no second link.
        if (is_dir(path(target)) && !exists(settings_link) && !is_link(settings_link))
            must(unchecked::insert(settings_link, std::make_shared<LinkNode>(target), nullptr));
    }
}

namespace {

std::string random_id() {
    std::random_device device("default");
    std::string id;
    // Zero padding keeps each 32-bit draw at eight digits (0x1f gives "0000001f"), so the id is 32
    // characters long.
    for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", static_cast<std::uint32_t>(device()));
    return id;
}

std::string unix_ms_now() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return fmt::format("{}", std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void publish_runtime_and_plugins(Tree& tree) {
    auto runtime = ensure_child_dir(tree.dir, "runtime", false);
    if (!runtime) throw std::runtime_error("/runtime: could not be made");
    const std::pair<const char*, std::string> values[] = {
        {"id", random_id()},      {"started-unix-ms", unix_ms_now()}, {"product", ""}, {"product-version", ""},
        {"frontend", "headless"}, {"platform-version", ""},           {"build", ""},
    };
    for (const auto& [name, text] : values) {
        auto value = std::make_shared<MemValue>(text);
        Meta readonly;
        readonly.readonly = true;
        // Set before the insert, so the value is never visible in the tree without its read-only
        // mark.
        value->set_meta(std::move(readonly));
        must(runtime->insert(name, std::move(value)), fmt::format("/runtime/{}", name));
    }
    publish_plugins();
}

// The comma operator drops the call's result and yields true; the constant exists only so that the
// phase is registered during static initialisation.
const bool plugins_phase = (register_tree_phase({.rank = TreeRank::plugins, .after_live = publish_runtime_and_plugins}),
                            true);

}  // namespace

}  // namespace infra
