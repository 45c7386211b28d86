#include "infra/plugins/declarations.hpp"

#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "infra/exec/log.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/plugins/settings.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/tree.hpp"
#include "infra/tree/value.hpp"

namespace infra {

namespace {

template <typename T>
struct Declarations {
    std::mutex mutex;
    std::vector<const T*> entries;

    static Declarations& get() {
        static Declarations registry;
        return registry;
    }
    void add(const T& record) {
        std::lock_guard lock(mutex);
        entries.push_back(&record);
    }
    std::vector<const T*> snapshot() {
        std::lock_guard lock(mutex);
        return entries;
    }
};

std::runtime_error failure(std::string text) { return std::runtime_error(std::move(text)); }

void pin_or_fail(const std::shared_ptr<Node>& node, OwnerPinList& pins) {
    if (!pin_owner_once(node->owner(), pins)) {
        release_pins(pins);
        throw failure("registration owner is closing");
    }
}

std::shared_ptr<Node> make_dir(bool plain) {
    if (plain) return std::make_shared<MemDir>();
    return std::make_shared<FixedDir>();
}

}  // namespace

namespace {

// Inside a plug-in's registration the record waits for the module scope to commit.
template <typename T>
void add_declaration(const T& record) {
    if (defer_registration({}, [&record] { add_declaration(record); })) return;
    Declarations<T>::get().add(record);
}

}  // namespace

void declare_verb(const Verb& verb) { add_declaration(verb); }
void declare_shipped_file(const ShippedFile& file) { add_declaration(file); }
void declare_setting(const Setting& setting) { add_declaration(setting); }

namespace {

// The shipped files that have a compiled form, by address; grown as files are declared.
struct CompiledIndex {
    std::mutex mutex;
    std::size_t seen = 0;
    std::unordered_map<std::string, const ShippedFile*> by_address;
};

}  // namespace

std::string_view compiled_shipped_file(std::string_view address, std::string_view text) {
    static CompiledIndex index;
    auto& files = Declarations<ShippedFile>::get();
    const ShippedFile* file = nullptr;
    {
        std::scoped_lock lock(index.mutex, files.mutex);
        for (; index.seen < files.entries.size(); ++index.seen) {
            const ShippedFile* declared = files.entries[index.seen];
            if (!declared->compiled.empty()) index.by_address.try_emplace(fmt::format("/{}", declared->path), declared);
        }
        auto found = index.by_address.find(std::string(address));
        if (found == index.by_address.end()) return {};
        file = found->second;
    }
    // The file's own text, read in place, is the same where it lies: no need to look at it.
    const bool same = file->content.size() == text.size() &&
                      (file->content.data() == text.data() || file->content == text);
    return same ? file->compiled : std::string_view();
}

std::vector<const Verb*> declared_verbs() { return Declarations<Verb>::get().snapshot(); }
std::vector<const ShippedFile*> declared_shipped_files() { return Declarations<ShippedFile>::get().snapshot(); }
std::vector<const Setting*> declared_settings() { return Declarations<Setting>::get().snapshot(); }

NodeRef registration_dir(const std::shared_ptr<Node>& base, const std::vector<std::string_view>& segments, bool plain) {
    OwnerPinList pins;
    pin_or_fail(base, pins);
    std::shared_ptr<Node> current = base;
    for (std::string_view segment : segments) {
        if (segment.empty() || segment == "." || segment == "..") {
            release_pins(pins);
            throw failure("a registration directory must contain ordinary path segments");
        }
        std::shared_ptr<Node> next = current->child(segment);
        if (!next) {
            auto made = make_dir(plain);
            // What publication makes stays below root; what it finds keeps its own standing.
            made->set_kept(Kept::entry);
            auto inserted = current->insert(segment, std::move(made));
            if (inserted && *inserted) {
                next = std::move(*inserted);
            } else {
                next = current->child(segment);
                if (!next) {
                    release_pins(pins);
                    throw failure(inserted ? std::string("registration needs a directory") : inserted.error());
                }
            }
        }
        if (next->kind() != NodeKind::directory) {
            release_pins(pins);
            throw failure(fmt::format("{}: registration needs a directory", segment));
        }
        pin_or_fail(next, pins);
        current = std::move(next);
    }
    return NodeRef(std::move(current), std::move(pins));
}

void register_child(Node& dir, std::string_view name, std::shared_ptr<Node> node) {
    if (name.empty() || name == "." || name == "..") throw failure("a registration needs a nonempty child name");
    if (dir.child(name)) return;
    auto inserted = dir.insert(name, std::move(node));
    if (inserted) return;
    if (dir.child(name)) return;
    throw failure(inserted.error());
}

// A page ends its last line, so whatever prints after it starts on a line of its own.
void publish_doc(Tree& tree, std::string_view name, std::string_view text) {
    if (text.empty()) return;
    auto root = tree.dir.shared_from_this();
    NodeRef doc = registration_dir(root, {"doc"}, false);
    std::string page(text);
    if (!page.ends_with('\n')) page += '\n';
    register_child(*doc.node, name, std::make_shared<MemValue>(std::move(page)));
}

namespace {

// A page that is a declaration's own text as it stands is read in place, from the program's
// text, as a shipped file is: the pages stay out of memory until someone reads them.
void publish_declared_doc(Tree& tree, std::string_view name, std::string_view declared) {
    if (declared.empty() || !declared.ends_with('\n')) return publish_doc(tree, name, declared);
    auto root = tree.dir.shared_from_this();
    NodeRef doc = registration_dir(root, {"doc"}, false);
    register_child(*doc.node, name, std::make_shared<MemValue>(StaticText{declared}));
}

void restrict_to_root(Node& node, const std::vector<AccessOp>& ops) {
    Access access = node.access();
    for (AccessOp op : ops) access.set(op, Privilege::root);
    node.set_access(access);
}

// Settings that decide what other sessions run, or at which level they start, change
// only at root; the PIN records are not even read below it.
std::vector<AccessOp> root_only_ops(std::string_view setting) {
    if (setting.starts_with("privilege/")) return {AccessOp::read, AccessOp::write, AccessOp::remove};
    if (setting == "console/path" || setting.starts_with("mcp/")) return {AccessOp::write, AccessOp::remove};
    return {};
}

// A page names its command as a person runs it: the bare name where the default search
// path finds it, the whole address anywhere else (a protocol's own verbs).
bool page_needs_address(std::string_view dir, std::string_view name, std::string_view page) {
    while (dir.starts_with('/')) dir.remove_prefix(1);
    while (dir.ends_with('/')) dir.remove_suffix(1);
    if (dir == "bin" || dir == "scripts/bin") return false;
    if (!page.starts_with(name)) return false;
    const std::string_view rest = page.substr(name.size());
    return rest.empty() || rest.front() == ' ' || rest.front() == '\n';
}

std::string page_with_address(std::string_view dir, std::string_view name, std::string_view page) {
    if (!page_needs_address(dir, name, page)) return std::string(page);
    while (dir.starts_with('/')) dir.remove_prefix(1);
    while (dir.ends_with('/')) dir.remove_suffix(1);
    return fmt::format("/{}/{}{}", dir, name, page.substr(name.size()));
}

void publish_verb(Tree& tree, const std::shared_ptr<Node>& root, const Verb& verb) {
    std::string_view dir = verb.dir.empty() ? std::string_view("bin") : verb.dir;
    NodeRef d = registration_dir(root, split_path(dir), false);
    auto node = std::make_shared<VerbNode>(verb);
    node->set_kept(Kept::content);
    if (verb.exec_privilege != Privilege::user) {
        Access access = node->access();
        access.set(AccessOp::exec, verb.exec_privilege);
        node->set_access(access);
    }
    register_child(*d.node, verb.name, std::move(node));
    if (page_needs_address(dir, verb.name, verb.help))
        publish_doc(tree, verb.name, page_with_address(dir, verb.name, verb.help));
    else
        publish_declared_doc(tree, verb.name, verb.help);
}

// A script's page as a verb's reads: its usage line, then the help, ending its last line.
// A help that opens with the synopsis already, by name or by address, keeps its own.
std::string script_page(std::string_view name, std::string_view address, std::string_view usage,
                        std::string_view help) {
    if (help.empty()) return {};
    std::string page;
    // A usage of "— summary" alone is a command that takes no words.
    const std::string_view words = usage.starts_with("—") ? std::string_view() : usage.substr(0, usage.find(" — "));
    if (!help.starts_with(name) && !help.starts_with(address)) {
        page += name;
        if (!words.empty()) page += ' ';
        page += words;
        page += "\n\n";
    }
    page += help;
    if (!page.ends_with('\n')) page += '\n';
    return page;
}

void publish_file(Tree& tree, const std::shared_ptr<Node>& root, const ShippedFile& file) {
    auto segments = split_path(file.path);
    if (segments.empty()) throw failure("a shipped file needs a path");
    std::string_view name = segments.back();
    segments.pop_back();
    NodeRef d = registration_dir(root, segments, true);
    if (!segments.empty() && segments.back() == "bin") {
        auto script = std::make_shared<ScriptValue>(StaticText{file.content});
        Meta about;
        about.caption = std::string(file.usage);
        about.section = "commands";
        script->set_meta(std::move(about));
        // What the build ships is changed only at root; anyone may still add their own.
        script->set_kept(Kept::content);
        register_child(*d.node, name, std::move(script));
        std::string dir;
        for (const auto& segment : segments) dir += (dir.empty() ? "" : "/") + std::string(segment);
        const std::string address = fmt::format("/{}/{}", dir, name);
        // A help that opens with its synopsis is the page itself.
        if ((file.help.starts_with(name) || file.help.starts_with(address)) &&
            !page_needs_address(dir, name, file.help))
            publish_declared_doc(tree, name, file.help);
        else
            publish_doc(tree, name, page_with_address(dir, name, script_page(name, address, file.usage, file.help)));
    } else {
        auto value = std::make_shared<MemValue>(StaticText{file.content});
        value->set_kept(Kept::content);
        register_child(*d.node, name, std::move(value));
    }
}

// What each group of settings is called where people choose among them (the settings
// window's pages, the console's menu); a group not listed is called by its name.
constexpr std::pair<std::string_view, std::string_view> setting_group_captions[] = {
    {"bt", "Bluetooth"},         {"connect", "Connecting"},
    {"console", "Console"},      {"log", "Log"},
    {"lua", "Lua scripts"},      {"mcp", "Agents (MCP)"},
    {"net", "Network"},          {"panels", "Panels"},
    {"privilege", "Privileges"}, {"probe", "Identifying instruments"},
    {"protocols", "Protocols"},  {"region", "Regions"},
    {"runtime", "Running"},      {"stages", "Stream stages"},
    {"theme", "Theme"},          {"usb", "USB"},
    {"window", "Window"},        {"zipfs", "Zip files"},
};

void caption_setting_group(Node& group, std::string_view name) {
    for (const auto& [known, caption] : setting_group_captions) {
        if (known != name) continue;
        Meta meta = node_info(group);
        if (!meta.caption.empty()) return;
        meta.caption = std::string(caption);
        group.set_meta(std::move(meta));
        return;
    }
}

void publish_setting(const std::shared_ptr<Node>& root, const Setting& setting) {
    auto segments = split_path(setting.path);
    if (segments.empty()) throw failure("a setting needs a relative path");
    std::string_view name = segments.back();
    segments.pop_back();
    NodeRef s = registration_dir(root, {"settings"}, true);
    NodeRef d = registration_dir(s.node, segments, true);
    s.reset();
    if (segments.size() == 1) caption_setting_group(*d.node, segments.front());
    auto value = settings::make_value(setting, "settings", "/settings/" + std::string(setting.path));
    value->set_kept(Kept::entry);
    auto ops = root_only_ops(setting.path);
    if (!ops.empty()) restrict_to_root(*value, ops);
    // Where the whole directory is guarded, nothing new appears in it below root either.
    if (!segments.empty() && (segments.front() == "privilege" || segments.front() == "mcp"))
        restrict_to_root(*d.node, {AccessOp::create});
    register_child(*d.node, name, std::move(value));
}

// Publishes the entries from `done` on. A malformed entry is counted and skipped, so
// that it cannot keep every later declaration out of the tree; its text is kept.
template <typename T, typename Publish>
void publish_list(const std::vector<const T*>& list, std::uint64_t& done, std::string_view what,
                  std::string_view (*name_of)(const T&), std::vector<std::string>& failed, Publish publish) {
    for (; done < list.size(); ++done) {
        const T& record = *list[done];
        try {
            publish(record);
        } catch (const std::bad_alloc&) {
            throw;  // not the declaration's fault: try it again next time
        } catch (const std::exception& e) {
            failed.push_back(fmt::format("{} '{}': {}", what, name_of(record), e.what()));
        }
    }
}

std::string_view verb_name(const Verb& verb) { return verb.name; }
std::string_view file_path(const ShippedFile& file) { return file.path; }
std::string_view setting_path(const Setting& setting) { return setting.path; }

}  // namespace

void publish_declared(Tree& tree) {
    Publication& state = tree.publication;
    {
        std::lock_guard lock(state.mutex);
        state.again = true;
        if (state.publishing) return;
        state.publishing = true;
    }
    std::vector<std::string> failed;
    try {
        for (;;) {
            {
                std::lock_guard lock(state.mutex);
                state.again = false;
            }
            auto verbs = declared_verbs();
            auto files = declared_shipped_files();
            auto settings = declared_settings();
            auto root = tree.dir.shared_from_this();
            publish_list(verbs, state.verbs, "verb", verb_name, failed,
                         [&](const Verb& verb) { publish_verb(tree, root, verb); });
            publish_list(files, state.files, "shipped file", file_path, failed,
                         [&](const ShippedFile& file) { publish_file(tree, root, file); });
            publish_list(settings, state.settings, "setting", setting_path, failed,
                         [&](const Setting& setting) { publish_setting(root, setting); });
            std::lock_guard lock(state.mutex);
            if (!state.again) {
                state.publishing = false;
                state.failures.insert(state.failures.end(), failed.begin(), failed.end());
                break;
            }
        }
    } catch (...) {
        std::lock_guard lock(state.mutex);
        state.publishing = false;
        state.failures.insert(state.failures.end(), failed.begin(), failed.end());
        throw;
    }
    if (failed.empty()) return;
    for (const auto& text : failed) log("declarations", text, LogLevel::warning);
    std::string joined = failed.front();
    for (std::size_t i = 1; i < failed.size(); ++i) joined += "; " + failed[i];
    throw failure(std::move(joined));
}

std::vector<std::string> publication_failures(Tree& tree) {
    std::lock_guard lock(tree.publication.mutex);
    return tree.publication.failures;
}

std::shared_ptr<MemDir> bin_dir(Tree& tree) { return ensure_child_dir(tree.dir, "bin", false); }
std::shared_ptr<MemDir> doc_dir(Tree& tree) { return ensure_child_dir(tree.dir, "doc", false); }

void publish_declarations() {
    Tree* tree = live_tree.load(std::memory_order_acquire);
    if (tree == nullptr) return;
    publish_declared(*tree);
}

namespace {

void publish_into_new_tree(Tree& tree) {
    try {
        publish_declared(tree);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        // A malformed declaration must not keep the tree from being built: it was skipped
        // and stays readable through publication_failures.
    }
}

// What the construction had to skip is told once the log exists.
void log_publication_failures(Tree& tree) {
    for (const auto& text : publication_failures(tree)) log("declarations", text, LogLevel::warning);
}

const bool declarations_phase = (register_tree_phase({.rank = TreeRank::declarations,
                                                      .before_live = publish_into_new_tree,
                                                      .after_live = log_publication_failures}),
                                 true);

}  // namespace

}  // namespace infra
