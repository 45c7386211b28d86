/*
 * Carries out the `zip` and `mkzip` commands. `zip` parses the words, refuses misplaced options,
 * finds the `Mounts` node at /mnt/zip and then runs one method of a short-lived `Command`; `mkzip`
 * rewrites its words and goes through the same path. The methods resolve addresses under the
 * session's access rights and leave the archive work to functions such as `open_archive` and
 * `write_archive`. Static initialisation declares the verbs and settings and registers `startup`,
 * which puts the `Mounts` node in place. Every command but a refused one needs that node, and its
 * ordinary removal calls fail, so mounts leave through `close`.
 */
#include "zipfs/commands.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "infra/exec/checked.hpp"
#include "infra/exec/verb_options.hpp"
#include "infra/host/os_dir.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/root.hpp"
#include "zipfs/nodes.hpp"
#include "zipfs/session.hpp"
#include "zipfs/workspace.hpp"
#include "zipfs/writer.hpp"

namespace zipfs {

namespace {

// Used to insert the node at startup, to find it in `zip` and to test a target's parent, so the
// three agree. The messages and usage texts spell the address out themselves and do not follow a
// change here.
constexpr std::string_view mounts_address = "/mnt/zip";
constexpr std::string_view use_close = "zip: use <mount>/bin/close (or --discard for unsaved edits)";
constexpr std::string_view usage_text =
    "usage: zip create <directory> <new-file> [--store] | open <source> /mnt/zip/<name> | map <entry> <region> | "
    "list|close <mount>";

// The node at an absolute address, not entered through a wire provider, once the session may do `op` to it.
infra::Result<infra::NodeRef> resolve_for(const infra::ExecContext& context, const std::string& address,
                                          infra::AccessOp op) {
    auto found = INFRA_TRY(infra::resolve_passive(address));
    INFRA_TRY(infra::checked::allow(context, *found.node, op));
    return found;
}

// Whether the directory holds something under the name.
bool holds(infra::Node& dir, std::string_view name) {
    // A failed lookup counts as nothing there: true means a node was found, but false does not
    // prove that the name is free.
    auto found = dir.lookup(name);
    return found && *found;
}

// One run of `zip`. It borrows the context and the parsed words, so it must not outlive that call.
// The methods rely on what `zip` has checked first: `mounts` is not null, and `args.words[1]`
// exists and is the first operand.
struct Command {
    infra::ExecContext& context;
    const infra::Args& args;
    std::string sub;
    std::string target;  // the last word, absolute
    std::shared_ptr<Mounts> mounts;

    std::string absolute(const std::string& word) const { return infra::resolve_path_text(*context.cwd, word); }
    bool interrupted() const { return interrupt_of(context)(); }

    // Writes a new archive in one of two ways: into an OS directory block by block through a sink,
    // or, for any other parent, as one value built in memory. Both refuse an existing name and
    // test for an interrupt after the last byte is made.
    infra::Result<int> create() {
        const infra::path at(target);
        if (at.is_root()) return infra::fail("the root already exists");
        auto parent = INFRA_TRY(resolve_for(context, at.parent().str(), infra::AccessOp::create));
        const std::string name(at.name());
        if (holds(*parent.node, name)) return infra::fail("zip: destination exists; choose a new file");
        // The source is resolved without a check at this point; the session's access check goes to
        // the writer as `allowed`, together with the tree to read.
        auto source = INFRA_TRY(infra::resolve_passive(absolute(args.words[1])));
        const Limits limits = INFRA_TRY(read_limits(args));
        const bool store = args.find("--store") != nullptr;
        // --store is said for the whole archive; without it an entry keeps how it was compressed.
        const EntryMethods methods = store ? EntryMethods::as_given : EntryMethods::kept;
        print_line(context, "Creating ZIP: " + target);
        const AccessCheck allowed = access_check_of(context);
        const Interrupt interrupt = interrupt_of(context);
        std::uint64_t written = 0;
        // A host destination always takes the archive as it is written, never held whole in
        // memory; --disk only insists on one.
        auto* dir = dynamic_cast<infra::OsDir*>(parent.node.get());
        if (args.find("--disk") != nullptr && dir == nullptr)
            return infra::fail("zip: --disk needs an OS destination directory");
        if (dir != nullptr) {
            std::optional<std::string> failure;  // the writer's own words, not the file layer's wrapping of them
            // The callback's result decides the outcome: an error returned from it reaches
            // `create_file` as a failed write. `written` is set only on success.
            auto made = dir->create_file(name, [&](const infra::HostFileSink& sink) -> infra::Result<void> {
                const Sink to_file = [&sink](std::string_view block) { return sink(block); };
                auto count = write_archive(*source.node, mounts->budget(), limits, store, allowed, interrupt, to_file,
                                           methods);
                // Catches an interrupt that came after the writer had finished, turning a good
                // count into a failure while the callback can still report one.
                if (count && interrupted()) count = infra::fail("zip: create interrupted; destination not created");
                if (!count) {
                    failure = count.error();
                    return infra::fail(count.error());
                }
                written = *count;
                return {};
            });
            // `failure` is set only when the callback failed. If `create_file` fails for a reason
            // of its own, it is empty and the file layer's error is shown instead.
            if (!made) return infra::fail(failure.value_or(made.error()));
        } else {
            auto bytes = INFRA_TRY(
                zipfs::create(*source.node, mounts->budget(), limits, store, allowed, interrupt, methods));
            // The last test before the name appears in the tree; an interrupt after this line no
            // longer stops the command.
            if (interrupted()) return infra::fail("zip: create interrupted; destination not created");
            if (auto made = parent.node->create_value(name, bytes); !made)
                return infra::fail("zip: cannot publish archive: " + made.error());
            written = bytes.size();
        }
        print_ok(context, fmt::format("ZIP created: {} ({} bytes)", target, written));
        return 0;
    }

    // Takes exactly one level below the mount root: /mnt/zip/a passes, while /mnt/zip/a/bin fails
    // because its parent is /mnt/zip/a, and /mnt/zip fails because its parent is /mnt.
    infra::Result<void> direct_child_of_mounts() const {
        if (infra::path(target).parent().str() != mounts_address)
            return infra::fail("zip: choose a direct child of /mnt/zip");
        return {};
    }

    // The cheap refusals (address, right to create, name taken) come before the source is read.
    // The mount enters the tree only as the last step, so a failure on the way leaves nothing
    // under /mnt/zip.
    infra::Result<int> open() {
        INFRA_TRY(direct_child_of_mounts());
        INFRA_TRY(infra::checked::allow(context, *mounts, infra::AccessOp::create));
        const infra::path at(target);
        if (holds(*mounts, at.name())) return infra::fail("zip: mount already exists; choose another name");
        const std::string source_address = absolute(args.words[1]);
        auto source = INFRA_TRY(resolve_for(context, source_address, infra::AccessOp::read));
        const Limits limits = INFRA_TRY(read_limits(args));
        const bool mmap = args.find("--mmap") != nullptr;
        print_line(context, (mmap ? "Mapping immutable ZIP: " : "Opening ZIP snapshot: ") + source_address);
        std::shared_ptr<infra::Node> mount = INFRA_TRY(
            open_archive(*source.node, source_address, mounts->budget(), limits, interrupt_of(context), mmap));
        // The reference to the source moves into this call, so `source` must not be used below;
        // `open_archive` had to read through it first.
        auto workspace = INFRA_TRY(make_workspace(mount, std::move(source), target));
        // Unchecked: creating under /mnt/zip was allowed above.
        INFRA_TRY(infra::unchecked::insert(at, std::move(workspace), nullptr));
        print_ok(context, "ZIP available at " + target + "/modified");
        return 0;
    }

    infra::Result<int> map() {
        auto entry = INFRA_TRY(resolve_for(context, absolute(args.words[1]), infra::AccessOp::read));
        const infra::path at(target);
        if (at.is_root()) return infra::fail("the root already exists");
        auto parent = INFRA_TRY(resolve_for(context, at.parent().str(), infra::AccessOp::create));
        // The region is made in full before the insert, so a failed or interrupted call publishes
        // nothing at the target.
        auto region = INFRA_TRY(zipfs::map(*entry.node, interrupt_of(context)));
        if (interrupted()) return infra::fail("zip: map interrupted");
        INFRA_TRY(parent.node->insert(at.name(), std::move(region)));
        print_ok(context, "Read-only ZIP region: " + target);
        return 0;
    }

    infra::Result<int> list_or_close() {
        INFRA_TRY(direct_child_of_mounts());
        auto found = INFRA_TRY(infra::resolve(infra::path(target)));
        // Two kinds of node are accepted: a workspace, whose editable tree is listed from
        // "modified", and a bare mount, listed from "files". Anything else is refused before the
        // subcommand is looked at.
        const bool workspace = dynamic_cast<Workspace*>(found.node.get()) != nullptr;
        if (!workspace && dynamic_cast<Mount*>(found.node.get()) == nullptr)
            return infra::fail("zip: this node is not a ZIP mount");
        if (sub == "list") {
            INFRA_TRY(infra::checked::allow(context, *found.node, infra::AccessOp::list));
            found.reset();
            const auto names = INFRA_TRY(
                infra::checked::list(context, infra::path(target) / (workspace ? "modified" : "files")));
            for (const infra::ChildEntry& child : names) print_line(context, child.name);
            return 0;
        }
        const bool discard = args.find("--discard") != nullptr;
        if (workspace) {
            // This copy keeps the workspace alive once the reference is dropped, so `*node` stays
            // valid throughout the close.
            std::shared_ptr<infra::Node> node = found.node;
            found.reset();
            INFRA_TRY(close_workspace(*node, context, discard));
            return 0;
        }
        // A bare mount is read-only and has no edits to lose, so `discard` plays no part from here
        // on.
        INFRA_TRY(infra::checked::allow(context, *found.node, infra::AccessOp::remove));
        // Passes the node seen above along with the name, so that a mount replaced in the meantime
        // is reported rather than closed in its place.
        if (!mounts->retract(infra::path(target).name(), found.node))
            return infra::fail("zip: mount changed while closing; inspect it again");
        print_ok(context, "ZIP closed: " + target);
        return 0;
    }
};

// Each option belongs to some subcommands; the first misplaced one is refused.
infra::Result<void> check_options(const infra::Args& args, std::string_view sub) {
    struct Rule {
        std::string_view option;
        bool applies;
        std::string_view refusal;
    };
    const bool open_or_create = sub == "open" || sub == "create";
    const std::array<Rule, 7> rules{{
        {"--store", sub == "create", "zip: --store applies only to create"},
        {"--mmap", sub == "open", "zip: --mmap applies only to open"},
        {"--discard", sub == "close", "zip: --discard applies only to close"},
        {"--disk", sub == "create", "zip: --disk applies only to create"},
        {"--source-max", open_or_create, "zip: limit overrides apply only to open or create"},
        {"--entry-max", open_or_create, "zip: limit overrides apply only to open or create"},
        {"--total-max", open_or_create, "zip: limit overrides apply only to open or create"},
    }};
    // The order is that of the table, not of the command line: `zip list /mnt/zip/a --disk
    // --store` is refused for --store.
    for (const Rule& rule : rules)
        if (!rule.applies && args.find(rule.option) != nullptr) return infra::fail(rule.refusal);
    return {};
}

constexpr infra::Verb mkzip_verb{
    .name = "mkzip",
    .usage = "<directory> <new-file> [--store] [--disk] — create a ZIP archive",
    .run = mkzip,
    .help = "Creates a new archive; existing destinations are refused. See /doc/zip.\n",
};

constexpr infra::Verb zip_verb{
    .name = "zip",
    .usage =
        "open <source> /mnt/zip/<name> [--mmap] | map <entry> <region> | list|close <mount> [--discard] | "
        "create <directory> <new-file> [--store] — a ZIP file as a tree you can edit",
    .run = zip,
    .help =
        "Open a ZIP workspace: original/ is immutable, modified/ is the complete editable tree.\n"
        "Use ordinary write, cp, mkdir and rm inside modified/. Inspect state and error.\n"
        "<mount>/bin/save atomically replaces the original OS source and rebases both trees.\n"
        "<mount>/bin/revert discards edits; bin/close requires --discard when dirty.\n"
        "source/path is read-only; settings/compression selects store or deflate for save.\n"
        "info/ describes the saved generation, including compression and backing.\n"
        "mkzip <directory> <new-file> [--store] creates a new ZIP; zip create is its compatibility alias.\n"
        "zip map <entry> <destination> publishes a read-only Region from original or an unchanged modified "
        "entry.\n"
        "open --mmap maps an immutable OS file. Publish new versions by replacement, never in-place writes.\n"
        "create --disk streams ZIP64 to an atomic new OS file; complete Region inputs are supported.\n"
        "open/create accept --source-max, --entry-max and --total-max local size limits.\n"
        "Entries >=64 MiB use one disk cache; zip map can interrupt its first CRC/materialization pass.\n"
        "Old readers survive save and close. Saved generations use snapshots; reopen for file mmap.\n"
        "Limits live under /settings/zipfs. Full documentation: /doc/mcp/zip.\n",
};

// Only the first setting names a kind and a range; the others leave those fields at their defaults
// and give their values as text, some with a size suffix.
constexpr std::array<infra::Setting, 5> settings{{
    {.path = "zipfs/open-max",
     .default_value = "32",
     .title = "Maximum ZIP snapshots",
     .description = "",
     .choices = "",
     .section = "",
     .kind = infra::SettingKind::count,
     .lowest = 1,
     .highest = 100000},
    {.path = "zipfs/source-max",
     .default_value = "512M",
     .title = "Maximum ZIP source size",
     .description = "",
     .choices = "",
     .section = ""},
    {.path = "zipfs/entry-max",
     .default_value = "256M",
     .title = "Maximum expanded ZIP file size",
     .description = "",
     .choices = "",
     .section = ""},
    {.path = "zipfs/total-max",
     .default_value = "2G",
     .title = "ZIP snapshot and cache byte budget",
     .description = "",
     .choices = "",
     .section = ""},
    {.path = "zipfs/entries-max",
     .default_value = "100000",
     .title = "Maximum ZIP header count",
     .description = "",
     .choices = "",
     .section = ""},
}};

// The lambda runs for its side effects during static initialisation, and its value carries no
// information. The verbs and settings it passes are constexpr, so they are ready whatever order
// other static objects are built in.
const bool registered = [] {
    infra::declare_verb(mkzip_verb);
    for (const infra::Setting& setting : settings) infra::declare_setting(setting);
    infra::register_startup(infra::Startup::boot, startup, infra::StartupRank::zip_mounts);
    infra::declare_verb(zip_verb);
    return true;
}();

}  // namespace

// This and the two removals below ignore their arguments and always fail with the hint, even when
// the node given matches. `list_or_close` takes a bare mount out with `retract` instead.
infra::Result<void> Mounts::remove(std::string_view) { return infra::fail(use_close); }

infra::Result<void> Mounts::remove_if_same(std::string_view, const std::shared_ptr<infra::Node>&, bool) {
    return infra::fail(use_close);
}

infra::Result<void> Mounts::remove_entry(std::string_view) { return infra::fail(use_close); }

infra::Result<int> zip(infra::ExecContext& context, const std::vector<std::string>& words) {
    const auto args = INFRA_TRY(infra::parse_args(
        words, {"--store", "--mmap", "--discard", "--disk", "--source-max=", "--entry-max=", "--total-max="}));
    if (args.words.empty()) return infra::fail(usage_text);
    const std::string& sub = args.words[0];
    const bool two_operands = sub == "open" || sub == "create" || sub == "map";
    // An unknown subcommand is counted as taking one operand. So `zip foo` gets the usage text,
    // while `zip foo x` passes here and is told the valid names by the next test.
    if (args.words.size() != (two_operands ? 3U : 2U)) return infra::fail(usage_text);
    if (!two_operands && sub != "list" && sub != "close")
        return infra::fail("zip: expected create, open, map, list or close");
    INFRA_TRY(check_options(args, sub));
    // The last word is the target for every subcommand. With /home as the working directory, `zip
    // create src out.zip` gives the target /home/out.zip, and "src" stays in `args.words[1]` for
    // the method to resolve.
    Command command{context, args, sub, infra::resolve_path_text(*context.cwd, args.words.back()), nullptr};
    auto root = INFRA_TRY(infra::try_resolve(infra::path(mounts_address)));
    // The cast gives null when another kind of node stands at the address, so the test below
    // covers both a missing and a replaced root. The shared pointer keeps the node alive after
    // `root` is reset.
    if (root) command.mounts = std::dynamic_pointer_cast<Mounts>(root->node);
    if (!command.mounts) return infra::fail("zip: mount root was replaced");
    root.reset();
    if (sub == "create") return command.create();
    if (sub == "open") return command.open();
    if (sub == "map") return command.map();
    return command.list_or_close();
}

infra::Result<int> mkzip(infra::ExecContext& context, const std::vector<std::string>& words) {
    std::vector<std::string> as_zip = words;
    // The first word is the verb itself, so "create" goes in after it: `mkzip src out.zip` becomes
    // `mkzip create src out.zip`. An empty list has no such word, and stepping past its beginning
    // would be undefined.
    as_zip.insert(as_zip.begin() + (as_zip.empty() ? 0 : 1), "create");
    return zip(context, as_zip);
}

void startup() {
    infra::must(infra::unchecked::insert(infra::path(mounts_address), std::make_shared<Mounts>(), nullptr));
}

}  // namespace zipfs
