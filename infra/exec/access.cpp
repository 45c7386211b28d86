#include "infra/exec/access.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/file_identity.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

namespace infra {

namespace {

bool hold_applies(AccessOp op) {
    return op == AccessOp::write || op == AccessOp::exec || op == AccessOp::remove || op == AccessOp::create;
}

Privilege level_of(const std::shared_ptr<std::atomic<Privilege>>& cell) {
    return cell ? cell->load() : Privilege::user;
}

// A lease of a hold in force that is neither ours by holder nor by a hold we remembered.
std::shared_ptr<Lease> foreign_lease(const ExecContext& context, const Node& node) {
    auto lease = node.lease();
    if (!lease || lease->alive.expired()) return nullptr;
    if (lease->holder == context.session) return nullptr;
    for (const auto& held : context.holds) {
        auto mine = held.lock();
        if (mine && mine == lease && !mine->alive.expired()) return nullptr;
    }
    return lease;
}

namespace fs = std::filesystem;

using Roots = std::vector<fs::path>;

// The roots set at start and the files marked since, resolved; changed under the mutex,
// read through the snapshot without it.
struct ProgramFiles {
    std::mutex mutex;
    Roots set;
    std::vector<std::pair<std::uint64_t, fs::path>> marked;
    std::uint64_t next_key = 1;
    std::atomic<std::shared_ptr<const Roots>> snapshot{std::make_shared<const Roots>()};

    void publish() {
        Roots all = set;
        for (const auto& [key, file] : marked) all.push_back(file);
        snapshot.store(std::make_shared<const Roots>(std::move(all)), std::memory_order_release);
    }
};

ProgramFiles& program_files() {
    static ProgramFiles files;
    return files;
}

// The process a /proc id belongs to (itself, or the process of a thread), from its status,
// which every OS user may read.
std::string process_of(const std::string& id) {
    std::ifstream status(fs::path("/proc") / id / "status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Tgid:")) {
            const auto digits = line.find_first_of("0123456789");
            return digits == std::string::npos ? std::string() : line.substr(digits);
        }
    return {};
}

std::string process_name(const std::string& pid) {
    std::ifstream comm(fs::path("/proc") / pid / "comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The running program as a file: the executable's identity and its build id, taken once.
struct ProgramImage {
    std::optional<FileIdentity> file = file_identity("/proc/self/exe");
    std::string build_id = gnu_build_id("/proc/self/exe");
    std::string name = process_name("self");
};

const ProgramImage& program_image() {
    static const ProgramImage image;
    return image;
}

// Whether the process (or thread) with this id runs this program: another instance holds
// what this one does (a token in its memory, its environment), perhaps at root. It does
// when the executable behind its exe is this one's file under any name (a hard link, a
// rename), or a copy of this build (the same build id); or when it has the program's name,
// for a process of another OS user, whose executable this one may not read.
bool runs_this_program(const std::string& id) {
    const std::string pid = process_of(id);
    if (pid.empty()) return false;
    const ProgramImage& ours = program_image();
    if (const std::string name = process_name(pid); !name.empty() && name == ours.name) return true;
    const fs::path exe = fs::path("/proc") / pid / "exe";
    const auto theirs = file_identity(exe);
    if (!theirs) return false;
    if (ours.file && *theirs == *ours.file) return true;
    return !ours.build_id.empty() && gnu_build_id(exe) == ours.build_id;
}

// This process's entries under /proc (its memory, environment, descriptors, threads),
// by any of their names: self, thread-self, the process id or a thread's id; and those
// of every other instance of the program.
bool own_proc_entry(const fs::path& host) {
    auto part = host.begin();
    if (part == host.end() || *part != "/" || ++part == host.end() || *part != "proc" || ++part == host.end())
        return false;
    const std::string entry = part->string();
    if (entry == "self" || entry == "thread-self") return true;
    if (entry.empty() || entry.find_first_not_of("0123456789") != std::string::npos) return false;
    const std::string pid = std::to_string(::getpid());
    if (entry == pid) return true;
    std::error_code ec;
    if (fs::exists(fs::path("/proc") / pid / "task" / entry, ec)) return true;
    return runs_this_program(entry);
}

enum class Reach : std::uint8_t { none, inside, above };

Reach program_reach(const fs::path& host) {
    const fs::path forms[] = {host.lexically_normal(), resolved_host_path(host)};
    for (const fs::path& judged : forms)
        if (own_proc_entry(judged)) return Reach::inside;
    auto roots = program_files().snapshot.load(std::memory_order_acquire);
    for (const fs::path& judged : forms)
        for (const fs::path& root : *roots)
            if (path_within(judged, root)) return Reach::inside;
    for (const fs::path& root : *roots)
        if (path_within(root, forms[1])) return Reach::above;
    if (hard_link_within(forms[1], *roots)) return Reach::inside;
    return Reach::none;
}

// A node that stands for a host path and nothing else, for judging a host road that passes
// no node with the same rules.
class HostPathProbe final : public Node {
public:
    explicit HostPathProbe(fs::path host) : host_(std::move(host)) {}
    NodeKind kind() const override { return NodeKind::value; }
    std::string host_file() const override { return host_.string(); }

private:
    fs::path host_;
};

std::string named(std::string_view address, const std::string& host) {
    if (!address.empty()) return std::string(address);
    return "/mnt/os" + host;
}

// Below root: the program's own files, what the program published and read-only nodes.
// Everywhere: log streams take records only through the log functions.
Result<void> check_kept(const ExecContext& context, const Node& node, AccessOp op, std::string_view address,
                        std::string_view new_name) {
    const Kept kept = node.kept();
    if (kept == Kept::log && op == AccessOp::write) return fail("a log is written through `log`, not directly");
    if (level_of(context.privilege) == Privilege::root) return {};

    if (op != AccessOp::show) {
        if (const std::string host = node.host_file(); !host.empty()) {
            Reach reach = program_reach(host);
            if (reach != Reach::inside && !new_name.empty() &&
                program_reach(fs::path(host) / std::string(new_name)) == Reach::inside)
                reach = Reach::inside;
            if (reach == Reach::inside || (reach == Reach::above && op == AccessOp::remove))
                return fail("{}: the program's own files need root", named(address, host));
        }
    }
    if (kept == Kept::entries && op == AccessOp::create && !program_makes()) {
        if (address.empty()) return fail("cannot add here: the program made what this folder holds — it needs root");
        return fail("cannot create '{}': the program made what its folder holds — adding to it needs root", address);
    }
    const bool published = kept == Kept::entry || kept == Kept::content;
    if ((published && op == AccessOp::remove) || (kept == Kept::content && op == AccessOp::write)) {
        if (address.empty())
            return fail("cannot {} this: the program published it — it needs root", access_op_word(op));
        return fail("cannot {} '{}': the program published it — it needs root", access_op_word(op), address);
    }
    // The stored record only: a class that describes itself as read-only refuses with its own text.
    if (op == AccessOp::write && node.Node::meta().readonly) {
        if (address.empty()) return fail("this value is read-only");
        return fail("{} is read-only", address);
    }
    return {};
}

Result<void> check(const ExecContext& context, const Node& node, AccessOp op, std::string_view address,
                   std::string_view new_name) {
    if (context.access) {
        INFRA_TRY(context.access->check(node, op));
    }
    std::string_view word = access_op_word(op);
    // An operation nobody graded is refused rather than waved through at user level.
    if (word.empty())
        return fail("operation {} is not one an access check knows — nothing was done", static_cast<int>(op));
    const Privilege required = node.access().level(op);
    if (hold_applies(op)) {
        if (auto lease = foreign_lease(context, node))
            return fail("you may not {} this now — {} ({} has it)", word, lease->what, lease->holder);
    }
    INFRA_TRY(check_kept(context, node, op, address, new_name));
    if (grants(level_of(context.privilege), required)) return {};
    return fail("you may not {} this — it needs {}", word, privilege_name(required));
}

}  // namespace

void set_program_files(std::vector<fs::path> roots) {
    Roots judged;
    for (const fs::path& root : roots)
        if (!root.empty()) judged.push_back(resolved_host_path(root));
    ProgramFiles& files = program_files();
    std::lock_guard lock(files.mutex);
    files.set = std::move(judged);
    files.publish();
}

ProgramFileMark::ProgramFileMark(fs::path file) {
    if (file.empty()) return;
    ProgramFiles& files = program_files();
    std::lock_guard lock(files.mutex);
    key_ = files.next_key++;
    files.marked.emplace_back(key_, resolved_host_path(file));
    files.publish();
}

ProgramFileMark::~ProgramFileMark() {
    if (key_ == 0) return;
    ProgramFiles& files = program_files();
    std::lock_guard lock(files.mutex);
    std::erase_if(files.marked, [&](const auto& entry) { return entry.first == key_; });
    files.publish();
}

ProgramFileMark::ProgramFileMark(ProgramFileMark&& other) noexcept : key_(std::exchange(other.key_, 0)) {}

ProgramFileMark& ProgramFileMark::operator=(ProgramFileMark&& other) noexcept {
    if (this != &other) {
        ProgramFileMark gone(std::move(*this));
        key_ = std::exchange(other.key_, 0);
    }
    return *this;
}

fs::path resolved_host_path(const fs::path& host) {
    if (!host.is_absolute()) return host.lexically_normal();
    const fs::path relative = host.relative_path();
    std::deque<fs::path> rest(relative.begin(), relative.end());
    fs::path at = host.root_path();
    int links = 0;
    while (!rest.empty()) {
        fs::path part = std::move(rest.front());
        rest.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            at = at.parent_path();
            continue;
        }
        fs::path next = at / part;
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(next, ec)) || ++links > 40) {
            at = std::move(next);
            continue;
        }
        fs::path target = fs::read_symlink(next, ec);
        if (ec || target.empty()) {
            at = std::move(next);
            continue;
        }
        if (target.is_absolute()) at = target.root_path();
        const fs::path inner = target.relative_path();
        rest.insert(rest.begin(), inner.begin(), inner.end());
    }
    return at;
}

bool path_within(const fs::path& inner, const fs::path& outer) {
    auto [left, right] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return left == outer.end();
}

Result<void> check_host_path(const ExecContext& context, const fs::path& host, AccessOp op) {
    const HostPathProbe probe(host.is_absolute() ? host : fs::absolute(host));
    return check_access(context, probe, op, host.string());
}

Result<void> check_host_policy(const ExecContext& context, const fs::path& host, AccessOp op) {
    if (!context.access) return {};
    const HostPathProbe probe(host.is_absolute() ? host : fs::absolute(host));
    return context.access->check(probe, op);
}

std::string_view access_op_word(AccessOp op) noexcept {
    switch (op) {
    case AccessOp::read: return "read";
    case AccessOp::write: return "write";
    case AccessOp::exec: return "run";
    case AccessOp::remove: return "remove";
    case AccessOp::create: return "create";
    case AccessOp::list: return "list";
    case AccessOp::show: return "see";
    }
    return {};
}

Result<void> check_access(const ExecContext& context, const Node& node, AccessOp op, std::string_view address) {
    return check(context, node, op, address, {});
}

Result<void> check_create(const ExecContext& context, const Node& parent, const path& entry) {
    // Whatever class the directory is, a name a session makes prints as itself.
    if (!entry.is_root() && has_control(entry.name())) return fail(control_name_refusal);
    return check(context, parent, AccessOp::create, entry.str(), entry.is_root() ? std::string_view() : entry.name());
}

bool can_see(const ExecContext& context, const Node& node) {
    return check_access(context, node, AccessOp::show).has_value();
}

std::function<std::optional<Event>(const Event&)> event_access(const ExecContext& context, const path& watched,
                                                               std::uint64_t armed_id) {
    struct Captured {
        path address;
        std::uint64_t armed_id;
        std::shared_ptr<std::atomic<Privilege>> privilege;
        std::shared_ptr<SessionAccess> policy;

        bool visible(const Node& node, AccessOp op) const {
            if (policy && !policy->check(node, op)) return false;
            AccessOp graded = op == AccessOp::read || op == AccessOp::list ? op : AccessOp::show;
            return grants(level_of(privilege), node.access().level(graded));
        }
    };
    auto captured = std::make_shared<const Captured>(Captured{watched, armed_id, context.privilege, context.access});

    return [captured](const Event& e) -> std::optional<Event> {
        const Captured& c = *captured;
        auto found = resolve(c.address);
        if (!found || found->node->id() != c.armed_id || !c.visible(*found->node, AccessOp::read)) return std::nullopt;

        path at = c.address;
        NodeRef current = std::move(*found);
        for (std::string_view segment : split_path(e.path)) {
            if (!c.visible(*current.node, AccessOp::list)) return std::nullopt;
            at /= segment;
            auto next = resolve(at);
            if (!next || !c.visible(*next->node, AccessOp::show)) return std::nullopt;
            current = std::move(*next);
        }
        if (current.node->id() != e.id || !c.visible(*current.node, AccessOp::read)) return std::nullopt;

        Event delivered = e;
        if (!e.name.empty()) {
            if (!c.visible(*current.node, AccessOp::list)) return std::nullopt;
            if (e.kind == event_kind::deleted) {
                delivered.name = {};
                delivered.data = {};
                delivered.child_id = 0;
            } else {
                auto child = current.node->lookup(e.name);
                if (!child || !*child || (*child)->id() != e.child_id || !c.visible(**child, AccessOp::show) ||
                    !c.visible(**child, AccessOp::read))
                    return std::nullopt;
            }
        }
        return delivered;
    };
}

namespace {

// A folder goes with everything in it only when each of those may go: what a session may not
// remove by itself (a verb the program made) does not go with its folder either. Only the
// tree's own folders are walked; a mount's come and go with their host.
Result<void> check_removal_within(const ExecContext& context, Node& folder, const path& address, int depth) {
    constexpr int deepest = 64;
    if (depth > deepest || dynamic_cast<MemDir*>(&folder) == nullptr) return {};
    auto entries = folder.list();
    if (!entries) return {};
    for (const ChildEntry& entry : *entries) {
        if (!entry.node) continue;
        const path at = address / entry.name;
        INFRA_TRY(check_access(context, *entry.node, AccessOp::remove, at.str()));
        if (entry.node->kind() == NodeKind::directory)
            INFRA_TRY(check_removal_within(context, *entry.node, at, depth + 1));
    }
    return {};
}

}  // namespace

Result<void> remove_checked(ExecContext& context, const path& address, bool recursive, std::uint64_t expected_id) {
    auto split = split_parent(address);
    if (!split) return fail("the root cannot be removed");
    auto parent = INFRA_TRY(resolve(split->first));
    auto child = parent.node->lookup(split->second);
    if (!child && !child.error().empty()) return fail(std::move(child.error()));
    if (!child || !*child) return fail("{}: no such node", address.str());
    NodeRef held(*child);
    if (!held) return fail("{}: its owner is closing", address.str());
    if (expected_id != 0 && held.node->id() != expected_id) return fail("the node was replaced; refusing cleanup");
    INFRA_TRY(check_access(context, *held.node, AccessOp::remove, address.str()));
    if (recursive) INFRA_TRY(check_removal_within(context, *held.node, address, 0));
    auto removed = parent.node->remove_if_same(split->second, held.node, recursive);
    if (!removed) return fail("cannot remove '{}': {}", address.str(), removed.error());
    return {};
}

}  // namespace infra
