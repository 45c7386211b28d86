#include "infra/plugins/settings.hpp"

#include <atomic>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "infra/exec/log.hpp"
#include "infra/host/fs.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/settings_file.hpp"
#include "infra/tree/node_ref.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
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
    auto declared = info.extra.find("settings.default");
    return declared != info.extra.end() && declared->second == *value;
}

// A value that cannot be applied stays pending, so it is neither lost from the file
// nor does it end persistence; its refusal is logged once. A node that appeared after
// start with a value of its own (a session made or wrote it) keeps that value.
std::expected<void, std::string> apply_pending(Binding& binding, Applying stage) {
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
        std::expected<void, std::string> written;
        try {
            written = write(address, value);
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
        log(module, fmt::format("{}: {} — the value is kept in the settings file", address.text, written.error()),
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

std::expected<void, std::string> collect(const std::shared_ptr<Node>& node, const std::string& address,
                                         const std::string& relative, Values& values, std::set<const Node*>& visited) {
    if (!visited.insert(node.get()).second) return fail("settings contain a cycle or an alias: " + address);
    if (node->kind() != NodeKind::directory) {
        auto text = node->read();
        if (!text) return fail(fmt::format("{}: {}", address, text.error()));
        Meta info = node_info(*node);
        auto declared = info.extra.find("settings.default");
        if (declared != info.extra.end() && declared->second == *text)
            values.erase(relative);
        else
            values[relative] = std::move(*text);
        return {};
    }
    auto children = node->list();
    if (!children) return fail(fmt::format("{}: {}", address, children.error()));
    for (const ChildEntry& child : *children) {
        std::string child_relative = relative.empty() ? child.name : relative + "/" + child.name;
        if (!valid_relative_path(child_relative)) return fail("setting name cannot be saved: " + child_relative);
        std::string child_address = join_path_text(address, child.name);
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

std::expected<void, std::string> save_unguarded(Binding& binding) {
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
        auto base = resolve(binding.base);
        if (!base) return fail(std::move(base.error()));
        std::set<const Node*> visited;
        auto collected = collect(base->node, binding.base.text, {}, values, visited);
        if (!collected) return collected;
    }
    // What is still pending wins: its node is missing or refused it.
    for (auto& [relative, value] : pending) values[relative] = std::move(value);

    const std::string text = file_text(values);

    std::lock_guard lock(binding.state_mutex);
    if (binding.stopped) return fail("settings persistence was stopped");
    if (binding.written_sequence >= sequence) return {};
    auto parent = binding.file.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return fail(ec.message());
    }
    auto written = write_host_file(
        binding.file, [&text](const HostFileSink& sink) { return sink(text); }, ReplaceExisting::yes,
        NewFileAccess::owner_only);
    if (!written) return written;
    binding.written_sequence = sequence;
    return {};
}

std::expected<void, std::string> save(Binding& binding) {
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

std::expected<void, std::string> read_file(const std::filesystem::path& file, Values& pending) {
    std::error_code ec;
    auto status = std::filesystem::status(file, ec);
    if (status.type() == std::filesystem::file_type::not_found) return {};
    if (ec) return fail(ec.message());
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) return fail("cannot read settings file; the original file was retained");
    // Line by line: a read error (a directory, say) shows as bad() only through getline.
    std::string text;
    for (std::string line; std::getline(in, line, '\n');) {
        text += line;
        text += '\n';
    }
    if (in.bad()) return fail("reading settings failed; the original file was retained");
    pending = INFRA_TRY(parse_file_text(text));
    return {};
}

}  // namespace

Meta make_meta(const Setting& setting, std::string_view section) {
    Meta meta;
    meta.caption = std::string(setting.title);
    meta.hint = std::string(setting.description);
    meta.section = std::string(section.empty() ? setting.section : section);
    meta.extra["settings.default"] = std::string(setting.default_value);
    if (!setting.choices.empty()) meta.extra["settings.choices"] = std::string(setting.choices);
    return meta;
}

std::expected<void, std::string> persist_to(std::filesystem::path file) {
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
        auto found = resolve(path("/settings"));
        if (!found) return fail(std::move(found.error()));
        try {
            binding->base = bind(path("/settings"), *found);
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    }
    binding->file = std::move(file);
    binding->root = root_id();
    remove_stale_temporaries(binding->file);
    auto loaded = read_file(binding->file, binding->pending);
    if (!loaded) return loaded;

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

std::expected<void, std::string> save_now() {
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

const bool phase_registered = (register_tree_phase({45, nullptr, nullptr, [](Tree&) { detach(); }}), true);

}  // namespace

}  // namespace infra::settings
