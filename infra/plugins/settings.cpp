#include "infra/plugins/settings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "infra/exec/context_write.hpp"
#include "infra/exec/log.hpp"
#include "infra/host/fs.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/settings_file.hpp"
#include "infra/tree/node_ref.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/setting_meta.hpp"
#include "infra/tree/value.hpp"
#include "infra/tree/value_text.hpp"
#include "infra/tree/values.hpp"
#include "infra/watch/watch_at.hpp"
#include "infra/watch/watch_tree.hpp"

namespace infra::settings {

namespace {

constexpr std::string_view module = "settings";

using Values = Entries;

struct Binding {
    std::filesystem::path file;
    path base;
    std::uint64_t root = 0;
    WatchTree watch;
    std::atomic<bool> applying{false};
    std::mutex pending_mutex;
    Values pending;
    Values refused;  // pending values whose node refused them, already logged
    std::atomic<std::uint64_t> save_sequence{0};
    std::mutex state_mutex;
    // The lines as this instance last loaded or saved them: what differs from them
    // is its own change, everything else in the file belongs to whoever wrote it.
    Values known;
    std::uint64_t written_sequence = 0;
    bool stopped = false;
};

struct Persistence {
    std::mutex binding_mutex;
    std::shared_ptr<Binding> current;
    std::uint64_t generation = 0;
    std::mutex load_mutex;
};

Persistence& persistence() {
    static Persistence state;
    return state;
}

thread_local bool settings_active = false;

// Sets the thread's flag for a scope; the flag is known to be clear on entry.
struct Active {
    Active() { settings_active = true; }
    ~Active() { settings_active = false; }
    Active(const Active&) = delete;
    Active& operator=(const Active&) = delete;
};

void stop_binding(Binding& binding) {
    {
        std::lock_guard lock(binding.state_mutex);
        binding.stopped = true;
    }
    binding.watch.close_and_wait();
}

// When the pending values are written: at load, into the nodes the tree holds at
// start; later, into nodes that appeared since.
enum class Applying { at_load, later };

// A node published after start holds its declared default until someone writes it.
bool holds_its_default(const path& address) {
    auto found = resolve(address);
    if (!found) return false;
    auto value = found->node->read();
    if (!value) return false;
    Meta info = node_info(*found->node);
    const std::string* declared = setting_meta(info, SettingMeta::default_value);
    return declared && *declared == *value;
}

// The number of the file's last line for the path (the one that counts), if any.
std::optional<std::size_t> file_line(const std::filesystem::path& file, std::string_view relative) {
    std::ifstream in(file, std::ios::binary);
    std::optional<std::size_t> found;
    std::size_t number = 0;
    for (std::string line; std::getline(in, line, '\n');) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        const auto equals = line.find('=');
        if (equals != std::string::npos && trim(std::string_view(line).substr(0, equals)) == relative) found = number;
    }
    return found;
}

// A value that cannot be applied stays pending, so it is neither lost from the file
// nor does it end persistence; its refusal is logged once. A node that appeared after
// start with a value of its own (a session made or wrote it) keeps that value.
infra::Result<void> apply_pending(Binding& binding, Applying stage) {
    if (binding.applying.exchange(true)) return fail("settings are being applied; retry after publication finishes");
    struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag = false; }
    } clear{binding.applying};
    Values copy;
    std::set<std::string> refused;
    {
        std::lock_guard lock(binding.pending_mutex);
        copy = binding.pending;
        for (const auto& entry : binding.refused) refused.insert(entry.first);
    }
    for (const auto& [relative, value] : copy) {
        path address = binding.base / relative;
        if (!exists(address)) continue;
        if (stage == Applying::later && !refused.contains(relative) && !holds_its_default(address)) {
            std::lock_guard lock(binding.pending_mutex);
            binding.pending.erase(relative);
            continue;
        }
        infra::Result<void> written;
        try {
            written = unchecked::write(address, value);
        } catch (const std::exception& e) {
            // A watcher of the node threw; the value counts as not applied.
            written = fail(e.what());
        } catch (...) {
            written = fail("the write threw an unknown exception");
        }
        std::lock_guard lock(binding.pending_mutex);
        if (written) {
            binding.pending.erase(relative);
            binding.refused.erase(relative);
            continue;
        }
        auto [it, fresh] = binding.refused.try_emplace(relative, value);
        if (!fresh && it->second == value) continue;
        it->second = value;
        std::string why = written.error();
        if (const std::string quoted = in_quotes(address.str()) + ": "; why.starts_with(quoted))
            why.erase(0, quoted.size());
        std::string where;
        if (auto line = file_line(binding.file, relative))
            where = fmt::format(" (line {} of {})", *line, binding.file.string());
        log(module,
            fmt::format("{}: {} — the value is kept in the settings file{}; the setting holds its default",
                        address.str(), why, where),
            LogLevel::error);
    }
    return {};
}

// A session's write of a setting after start outranks what the file still holds for it.
void drop_pending(Binding& binding, std::string_view relative) {
    std::lock_guard lock(binding.pending_mutex);
    auto found = binding.pending.find(std::string(relative));
    if (found == binding.pending.end()) return;
    binding.pending.erase(found);
    binding.refused.erase(std::string(relative));
}

std::string_view kind_word(const Node& node) {
    if (node.is_wire()) return "a device node";
    switch (node.kind()) {
    case NodeKind::link: return "a link";
    case NodeKind::stream: return "a stream";
    default: return "a region";
    }
}

infra::Result<void> collect(const std::shared_ptr<Node>& node, const std::string& address, const std::string& relative,
                            Values& values, std::set<const Node*>& visited) {
    if (!visited.insert(node.get()).second) return fail("settings contain a cycle or an alias: " + address);
    if (node->kind() != NodeKind::directory) {
        auto text = node->read();
        if (!text) return fail(fmt::format("{}: {}", address, text.error()));
        Meta info = node_info(*node);
        if (const std::string* declared = setting_meta(info, SettingMeta::default_value);
            declared && *declared == *text)
            values.erase(relative);
        else
            values[relative] = std::move(*text);
        return {};
    }
    auto children = node->list();
    if (!children) return fail(fmt::format("{}: {}", address, children.error()));
    for (const ChildEntry& child : *children) {
        std::string child_relative = relative.empty() ? child.name : relative + "/" + child.name;
        std::string child_address = join_path_text(address, child.name);
        // One name the file cannot hold keeps only itself out of it; the log shows it as
        // it is, so that it cannot pass for lines of its own.
        if (!valid_relative_path(child_relative) || has_control(child.name)) {
            log(module,
                fmt::format("{}: the settings file cannot hold this name — it is not saved", printable(child_address)),
                LogLevel::warning);
            continue;
        }
        if (!child.node) continue;
        // Only plain values are settings: a save never follows a link, reads a whole
        // stream or region, or talks to an instrument.
        NodeKind kind = child.node->kind();
        if (kind == NodeKind::link || kind == NodeKind::stream || kind == NodeKind::region || child.node->is_wire()) {
            log(module, fmt::format("{}: {} is not saved as a setting", child_address, kind_word(*child.node)),
                LogLevel::warning);
            continue;
        }
        auto done = collect(child.node, child_address, child_relative, values, visited);
        if (!done) return done;
    }
    return {};
}

infra::Result<void> read_file(const std::filesystem::path& file, Values& pending);

// Holds an advisory lock on the settings file's folder (the file itself is replaced by
// every save, so a lock on it would not be shared), so two instances' saves take turns.
// A holder that does not let go within the bound is waited for no longer: the save goes
// on unlocked rather than never.
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& folder) {
        fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) break;
            if (std::chrono::steady_clock::now() >= until) {
                log(module, "the settings folder stayed locked by another instance; saving without the lock",
                    LogLevel::warning);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

// The file's lines with this instance's own changes since `known` laid over them.
Values merged_lines(const Values& known, const Values& ours, Values on_disk) {
    std::set<std::string> keys;
    for (const auto& entry : known) keys.insert(entry.first);
    for (const auto& entry : ours) keys.insert(entry.first);
    for (const auto& key : keys) {
        auto mine = ours.find(key);
        auto was = known.find(key);
        const bool changed = (mine == ours.end()) != (was == known.end()) ||
                             (mine != ours.end() && mine->second != was->second);
        if (!changed) continue;
        if (mine == ours.end())
            on_disk.erase(key);
        else
            on_disk[key] = mine->second;
    }
    return on_disk;
}

bool holds_exactly(const std::filesystem::path& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // One byte more than the text, to tell a longer file.
    std::string held(text.size() + 1, '\0');
    std::size_t count = 0;
    while (count < held.size()) {
        const ssize_t n = ::read(fd, held.data() + count, held.size() - count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        count += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return count == text.size() && held.compare(0, text.size(), text) == 0;
}

infra::Result<void> save_unguarded(Binding& binding) {
    if (binding.root != root_id()) return fail("settings belong to another root; call persist_to for this root");
    auto applied = apply_pending(binding, Applying::later);
    if (!applied) return applied;
    std::uint64_t sequence = binding.save_sequence.fetch_add(1) + 1;
    Values pending;
    {
        std::lock_guard lock(binding.pending_mutex);
        pending = binding.pending;
    }
    Values values;
    {
        auto base = INFRA_TRY(resolve(binding.base));
        std::set<const Node*> visited;
        auto collected = collect(base.node, binding.base.str(), {}, values, visited);
        if (!collected) return collected;
    }
    // What is still pending wins: its node is missing or refused it.
    for (auto& [relative, value] : pending) values[relative] = std::move(value);

    std::lock_guard lock(binding.state_mutex);
    if (binding.stopped) return fail("settings persistence was stopped");
    if (binding.written_sequence >= sequence) return {};
    auto parent = binding.file.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return fail(ec.message());
    }
    // Another instance may have saved since: its lines stay, ours replace only what we changed.
    FolderLock locked(parent);
    Values on_disk;
    auto reread = read_file(binding.file, on_disk);
    if (!reread) return fail("the settings file changed and cannot be read, so it was not saved: {}", reread.error());
    Values lines = merged_lines(binding.known, values, std::move(on_disk));
    const std::string text = file_text(lines);
    // A file that already says it is left alone: every start saves once, and a rewrite
    // costs an fsync, which on a busy disk is most of a start.
    if (!holds_exactly(binding.file, text)) {
        auto written = write_host_file(
            binding.file, [&text](const HostFileSink& sink) { return sink(text); }, ReplaceExisting::yes,
            NewFileAccess::owner_only);
        if (!written) return written;
    }
    binding.known = std::move(values);
    binding.written_sequence = sequence;
    return {};
}

infra::Result<void> save(Binding& binding) {
    if (settings_active) return fail("settings save is already active on this thread");
    Active active;
    try {
        return save_unguarded(binding);
    } catch (const std::exception& e) {
        return fail(std::string("settings save failed: ") + e.what());
    } catch (...) {
        return fail("settings save threw an unknown exception");
    }
}

void on_change(const std::weak_ptr<Binding>& weak, const Event& event) {
    if (settings_active) return;  // our own save or load on this thread
    auto binding = weak.lock();
    if (!binding) return;
    {
        std::lock_guard lock(binding->state_mutex);
        if (binding->stopped) return;
    }
    if (event.kind == event_kind::written) drop_pending(*binding, event.path);
    auto saved = save(*binding);
    if (!saved) log(module, saved.error(), LogLevel::error);
}

infra::Result<void> read_file(const std::filesystem::path& file, Values& pending) {
    std::error_code ec;
    auto status = std::filesystem::status(file, ec);
    if (status.type() == std::filesystem::file_type::not_found) return {};
    if (ec) return fail(ec.message());
    // Plain reads: the process's first stream costs more to set up than reading the file.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("cannot read settings file; the original file was retained");
    std::string text;
    bool failed = false;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // A directory, say, opens and then refuses the read.
        if (n < 0) failed = true;
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (failed) return fail("reading settings failed; the original file was retained");
    // Every line ends with a line feed, the last one too.
    if (!text.empty() && text.back() != '\n') text += '\n';
    pending = INFRA_TRY(parse_file_text(text));
    return {};
}

// A setting declared with choices or a kind refuses anything else, so a typing mistake
// is told when it is written instead of being kept and met at the next use; the default
// always passes.
class DeclaredValue final : public MemValue {
public:
    DeclaredValue(const Setting& setting, std::string address)
        : MemValue(std::string(setting.default_value)), setting_(setting), address_(std::move(address)) {
        const std::string_view choices = setting.choices;
        for (std::size_t at = 0; at < choices.size();) {
            const auto start = choices.find_first_not_of(' ', at);
            if (start == std::string_view::npos) break;
            const auto end = std::min(choices.find(' ', start), choices.size());
            words_.emplace_back(choices.substr(start, end - start));
            at = end;
        }
    }

    Result<void> write(std::string_view text) override {
        INFRA_TRY(allowed(text));
        return MemValue::write(text);
    }
    Result<void> write_if(std::uint64_t expected_revision, std::string_view text) override {
        INFRA_TRY(allowed(text));
        return MemValue::write_if(expected_revision, text);
    }
    Result<void> append(std::string_view text) override {
        auto now = INFRA_TRY(read());
        INFRA_TRY(allowed(now + std::string(text)));
        return MemValue::append(text);
    }

private:
    Result<void> allowed(std::string_view text) const {
        if (text == setting_.default_value) return {};
        if (!words_.empty()) {
            if (std::ranges::find(words_, text) != words_.end()) return {};
            std::string list;
            for (const auto& word : words_) list += (list.empty() ? "" : ", ") + word;
            return refuse(fmt::format("{} is not one of: {}", in_quotes(text), list));
        }
        auto why = kind_refusal(setting_, text);
        if (why.empty()) return {};
        return refuse(why);
    }

    Result<void> refuse(const std::string& why) const {
        if (address_.empty()) return fail("{}", why);
        return fail("{}: {}", in_quotes(address_), why);
    }

    const Setting& setting_;
    std::string address_;
    std::vector<std::string> words_;
};

}  // namespace

std::string kind_refusal(const Setting& setting, std::string_view text) {
    const std::string_view t = trim(text);
    switch (setting.kind) {
    case SettingKind::text: return {};
    case SettingKind::flag:
        if (!t.empty() && as_flag(t, true) == as_flag(t, false)) return {};
        return "use 1 or 0";
    case SettingKind::seconds:
    case SettingKind::milliseconds:
    case SettingKind::count:
    case SettingKind::port: break;
    }
    std::int64_t lowest = setting.lowest;
    std::int64_t highest = setting.highest;
    if (setting.kind == SettingKind::port) {
        lowest = 1;
        highest = 65535;
    }
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), number);
    if (!t.empty() && error == std::errc() && end == t.data() + t.size() && number >= lowest && number <= highest)
        return {};
    switch (setting.kind) {
    case SettingKind::seconds:
    case SettingKind::milliseconds: {
        const std::string_view unit = setting.kind == SettingKind::seconds ? "seconds" : "milliseconds";
        if (lowest == 1) return fmt::format("use a positive number of {}, at most {}", unit, highest);
        return fmt::format("use a number of {} from {} to {}", unit, lowest, highest);
    }
    case SettingKind::port: return "use a port number from 1 to 65535";
    default: return fmt::format("use a whole number from {} to {}", lowest, highest);
    }
}

bool is_declared(std::string_view relative) {
    for (const Setting* setting : declared_settings())
        if (setting->path == relative) return true;
    return false;
}

std::shared_ptr<MemValue> make_value(const Setting& setting, std::string_view section, std::string_view address) {
    std::shared_ptr<MemValue> value;
    if (setting.choices.empty() && setting.kind == SettingKind::text)
        value = std::make_shared<MemValue>(std::string(setting.default_value));
    else
        value = std::make_shared<DeclaredValue>(setting, std::string(address));
    value->set_meta(make_meta(setting, section));
    return value;
}

Meta make_meta(const Setting& setting, std::string_view section) {
    Meta meta;
    meta.caption = std::string(setting.title);
    meta.hint = std::string(setting.description);
    meta.section = std::string(section.empty() ? setting.section : section);
    if (setting.kind == SettingKind::seconds) meta.unit = "s";
    if (setting.kind == SettingKind::milliseconds) meta.unit = "ms";
    set_setting_meta(meta, SettingMeta::default_value, std::string(setting.default_value));
    if (!setting.choices.empty()) set_setting_meta(meta, SettingMeta::choices, std::string(setting.choices));
    return meta;
}

infra::Result<void> persist_to(std::filesystem::path file) {
    if (settings_active) return fail("cannot load settings from inside a settings provider callback");
    auto& state = persistence();
    std::unique_lock loading(state.load_mutex, std::try_to_lock);
    if (!loading.owns_lock()) return fail("another settings file is being loaded; retry when it finishes");
    std::uint64_t before;
    {
        std::lock_guard lock(state.binding_mutex);
        before = state.generation;
    }
    auto binding = std::make_shared<Binding>();
    {
        auto found = INFRA_TRY(resolve(path("/settings")));
        try {
            binding->base = bind(path("/settings"), found);
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    }
    binding->file = std::move(file);
    binding->root = root_id();
    remove_stale_temporaries(binding->file);
    auto loaded = read_file(binding->file, binding->pending);
    if (!loaded) return loaded;
    binding->known = binding->pending;

    std::uint64_t mine;
    std::shared_ptr<Binding> previous;
    {
        std::lock_guard lock(state.binding_mutex);
        if (state.generation != before) return fail("settings persistence changed during loading; retry");
        mine = ++state.generation;
        previous = std::move(state.current);
    }
    if (previous) stop_binding(*previous);

    {
        Active active;
        auto applied = apply_pending(*binding, Applying::at_load);
        if (!applied) return applied;
    }
    std::weak_ptr<Binding> weak = binding;
    binding->watch = watch_node(binding->base, [weak](const Event& event) { on_change(weak, event); });
    {
        std::lock_guard lock(state.binding_mutex);
        if (state.generation == mine) {
            state.current = binding;
        } else {
            mine = 0;
        }
    }
    if (mine == 0) {
        stop_binding(*binding);
        return fail("settings persistence was stopped during loading");
    }
    return save(*binding);
}

namespace {

void end_current(bool any_root) {
    std::shared_ptr<Binding> taken;
    {
        auto& state = persistence();
        std::lock_guard lock(state.binding_mutex);
        if (!state.current || (!any_root && state.current->root != root_id())) return;
        taken = std::move(state.current);
        ++state.generation;
    }
    // Outside the binding mutex: closing waits for deliveries in flight.
    stop_binding(*taken);
}

}  // namespace

void detach() { end_current(false); }

void stop() { end_current(true); }

infra::Result<void> save_now() {
    std::shared_ptr<Binding> binding;
    {
        auto& state = persistence();
        std::lock_guard lock(state.binding_mutex);
        binding = state.current;
    }
    if (!binding) return fail("nothing is being persisted");
    return save(*binding);
}

std::filesystem::path bound_file() {
    auto& state = persistence();
    std::lock_guard lock(state.binding_mutex);
    return state.current ? state.current->file : std::filesystem::path();
}

namespace {

const bool settings_phase = (register_tree_phase({.rank = TreeRank::settings, .teardown = [](Tree&) { detach(); }}),
                             true);

// A write makes no setting that nothing declares, so a misspelt name is told instead of
// kept and ignored; each module's log level is the one family of names made freely.
bool per_module_level(std::string_view relative) {
    constexpr std::string_view prefix = "log/modules/";
    if (!relative.starts_with(prefix)) return false;
    const std::string_view rest = relative.substr(prefix.size());
    const auto slash = rest.find('/');
    return slash != 0 && slash != std::string_view::npos && rest.substr(slash + 1) == "level";
}

const bool creation_rule = (rule_creation_below("/settings",
                                                [](std::string_view relative) -> Result<void> {
                                                    if (is_declared(relative) || per_module_level(relative)) return {};
                                                    return fail("no setting called {} — `settings` lists them",
                                                                in_quotes(relative));
                                                }),
                            true);

}  // namespace

}  // namespace infra::settings
