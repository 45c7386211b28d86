/*
 * Decides what an MCP session may do to a node. A node backed by a host file must first lie in a
 * folder listed in the host-folders setting, and changing it needs that folder marked writable.
 * Any change also needs the session to be in control and the node not to belong to the MCP service
 * itself. Those nodes come from a list held by each Access and from process-wide marks that
 * OwnNodeMark objects add and remove. Both lists are replaced whole through atomic pointers, so a
 * check reads them without a lock.
 */
#include "plugins/mcp/cpp/mcp/access.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "infra/tree/node.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/values.hpp"

namespace mcp {

namespace {

// An operation not named here counts as looking only: it needs no control and works in read-only
// folders, so a new kind that changes something must be added.
bool mutates(infra::AccessOp op) {
    return op == infra::AccessOp::write || op == infra::AccessOp::exec || op == infra::AccessOp::remove ||
           op == infra::AccessOp::create;
}

using Ids = std::vector<std::uint64_t>;

// Marked nodes: changed under the mutex, read through the snapshot without it.
struct Marks {
    std::mutex mutex;
    Ids ids;
    std::atomic<std::shared_ptr<const Ids>> snapshot{std::make_shared<const Ids>()};

    // Edits the working list and publishes a fresh copy, both under the mutex, so snapshots appear
    // in the order of the edits. A reader holding the old snapshot keeps an unchanged list.
    void change(auto edit) {
        std::lock_guard lock(mutex);
        edit(ids);
        snapshot.store(std::make_shared<const Ids>(ids));
    }
};

Marks& marks() {
    // Built at first use, so a mark made during static initialisation already finds it.
    static Marks m;
    return m;
}

bool listed(const std::shared_ptr<const Ids>& ids, std::uint64_t id) {
    return ids && std::find(ids->begin(), ids->end(), id) != ids->end();
}

namespace fs = std::filesystem;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// $XDG_DATA_HOME when absolute, else $HOME/.local/share; empty without either.
fs::path data_home() {
    // A relative value is treated as unset and falls through to HOME.
    if (fs::path xdg(environment("XDG_DATA_HOME")); xdg.is_absolute()) return xdg;
    if (fs::path home(environment("HOME")); home.is_absolute()) return home / ".local" / "share";
    return {};
}

// Whether the entry starts with the variable as a whole part of the path; takes it off.
bool starts_with_variable(std::string_view& entry, std::string_view variable) {
    if (!entry.starts_with(variable)) return false;
    const std::string_view rest = entry.substr(variable.size());
    // $HOME/a leaves /a, while $HOMEX/a is not taken for $HOME.
    if (!rest.empty() && rest.front() != '/') return false;
    entry = rest;
    return true;
}

// The entry with a leading $XDG_DATA_HOME or $HOME put in; empty where the variable has no
// absolute value.
fs::path expanded(std::string_view entry) {
    fs::path base;
    if (starts_with_variable(entry, "$XDG_DATA_HOME"))
        base = data_home();
    else if (starts_with_variable(entry, "$HOME"))
        base = environment("HOME");
    else
        return fs::path(entry);
    if (!base.is_absolute()) return {};
    // Joined as text because the rest begins with a slash: the path operator would take /a as
    // absolute and drop the base.
    return fs::path(base.string() + std::string(entry));
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

infra::Result<void> check_host(const std::string& host, infra::AccessOp op) {
    const fs::path at = infra::resolved_host_path(host);
    bool inside_read_only = false;
    for (const HostFolder& folder : host_folders()) {
        // The folders above a listed one are seen, as the setting names them anyway.
        if (op == infra::AccessOp::show && infra::path_within(folder.path, at)) return {};
        if (!infra::path_within(at, folder.path)) continue;
        // The folder itself is where agents work, not something they take away.
        if (op == infra::AccessOp::remove && at == folder.path) continue;
        if (!mutates(op) || folder.writable) return {};
        // The search goes on, since a later entry may cover the same file and be writable; list
        // order thus never hides a grant.
        inside_read_only = true;
    }
    if (inside_read_only)
        return infra::fail(
            "agents only read this host folder: mark it path:rw in /settings/mcp/host-folders to let "
            "them change it");
    return infra::fail(outside_host_folders);
}

}  // namespace

std::vector<HostFolder> host_folders(std::string_view text) {
    std::vector<HostFolder> folders;
    while (!text.empty()) {
        // Without a semicolon the end is the text's length. From "/a:rw; /b" come /a, writable,
        // and /b, read-only.
        const std::size_t end = std::min(text.find(';'), text.size());
        std::string_view entry = trimmed(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
        const bool writable = entry.ends_with(":rw");
        if (writable) entry.remove_suffix(3);
        const fs::path folder = expanded(entry);
        // Drops empty and relative entries, and those whose variable has no absolute value.
        if (!folder.is_absolute()) continue;
        if (entry == default_host_folder) {
            std::error_code ec;
            // Only the default folder is made when missing. Its permissions are narrowed to the
            // owner just when it was created here; a folder that exists keeps its own.
            if (!fs::exists(folder, ec) && fs::create_directories(folder, ec))
                fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
        }
        // Stored in resolved form because check_host compares it with a resolved path.
        folders.push_back({infra::resolved_host_path(folder), writable});
    }
    return folders;
}

std::vector<HostFolder> host_folders() {
    // Read at each call, so a changed setting counts from the next check on.
    return host_folders(infra::unchecked::text_or(infra::path(host_folders_setting), default_host_folder));
}

infra::Result<void> Access::check_unbounded_host() { return infra::fail(outside_host_folders); }

infra::Result<void> Access::check(const infra::Node& node, infra::AccessOp op) {
    // Seeing is judged too: outside the folders a host file answers as a missing one does.
    if (const std::string host = node.host_file(); !host.empty()) INFRA_TRY(check_host(host, op));
    if (!mutates(op)) return {};
    if (!controlling.load()) return infra::fail("MCP observer cannot mutate the runtime; acquire control first");
    // Even a session in control is refused here, so it can't alter the service it works through.
    if (listed(own_nodes_.load(), node.id()) || listed(marks().snapshot.load(), node.id()))
        return infra::fail("MCP cannot change its own service; release control and stop it locally");
    return {};
}

std::shared_ptr<infra::SessionAccess> Access::outliving() const {
    // Copies the state of this moment; control gained or released later does not reach the copy.
    auto lasting = std::make_shared<Access>();
    lasting->own_nodes_.store(own_nodes_.load());
    lasting->controlling.store(controlling.load());
    return lasting;
}

void Access::set_own_nodes(std::vector<std::uint64_t> ids) {
    own_nodes_.store(std::make_shared<const Ids>(std::move(ids)));
}

std::shared_ptr<const std::vector<std::uint64_t>> Access::own_nodes() const {
    auto ids = own_nodes_.load();
    return ids ? ids : std::make_shared<const Ids>();
}

OwnNodeMark::OwnNodeMark(std::uint64_t node_id) : id_(node_id) {
    if (id_ != 0) marks().change([&](Ids& ids) { ids.push_back(id_); });
}

OwnNodeMark::~OwnNodeMark() {
    if (id_ == 0) return;
    marks().change([&](Ids& ids) {
        // Removes one entry only, so a node marked twice stays marked until the second mark goes
        // too.
        if (auto found = std::find(ids.begin(), ids.end(), id_); found != ids.end()) ids.erase(found);
    });
}

OwnNodeMark& OwnNodeMark::operator=(OwnNodeMark&& other) noexcept {
    if (this != &other) {
        // Takes over the current mark and releases it at the end of the block, after this object
        // has received the other's id.
        OwnNodeMark gone(std::move(*this));
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

}  // namespace mcp
