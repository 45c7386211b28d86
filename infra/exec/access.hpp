#pragma once
// Whether an execution context may do something to a node now.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/result.hpp"

namespace infra {

class ExecContext;
class Node;
class path;
struct Event;

// A session's own access policy (agent sessions carry one; consoles do not).
class SessionAccess {
public:
    virtual ~SessionAccess() = default;
    virtual Result<void> check(const Node& node, AccessOp op) = 0;
    // Reach of the host that no host path bounds: starting processes, loading native code.
    virtual Result<void> check_unbounded_host() { return {}; }
    // The policy of work that outlives the session's hold on the runtime (an instance's own
    // runs): the same limits, less those that last only while the hold does. Null: this one.
    virtual std::shared_ptr<SessionAccess> outliving() const { return nullptr; }
};

// The word an operation has in refusals ("run" for exec, "see" for show); empty for an unknown one.
std::string_view access_op_word(AccessOp op) noexcept;

// The session policy, then another session's live hold, then what the program keeps
// (its own host files, what it published, read-only and log nodes), then the required level.
// `address` names the node in refusals; without it they say "this".
Result<void> check_access(const ExecContext& context, const Node& node, AccessOp op, std::string_view address = {});
// Creating `entry` in `parent`: a name without control characters, then check_access for
// create, which also judges the new entry's host path where the parent is a host directory.
Result<void> check_create(const ExecContext& context, const Node& parent, const path& entry);
bool can_see(const ExecContext& context, const Node& node);

// The program's own host files and directories (its configuration, the executable with its
// folder and the folders it loads libraries from), the files marked while they live, and this
// process's entries under /proc: below root the tree neither reads, lists, writes, makes nor
// removes anything in them, nor removes a directory above them. A host path is judged as
// written and where it leads.
void set_program_files(std::vector<std::filesystem::path> roots);

// Keeps one more host file among the program's own for as long as it lives (an MCP
// service's token file).
class ProgramFileMark {
public:
    ProgramFileMark() = default;
    explicit ProgramFileMark(std::filesystem::path file);
    ~ProgramFileMark();
    ProgramFileMark(ProgramFileMark&& other) noexcept;
    ProgramFileMark& operator=(ProgramFileMark&& other) noexcept;
    ProgramFileMark(const ProgramFileMark&) = delete;
    ProgramFileMark& operator=(const ProgramFileMark&) = delete;

private:
    std::uint64_t key_ = 0;
};

// Where a host path leads: every symbolic link on the way followed (40 at most), each ".."
// taken after the links before it, also where the rest does not exist.
std::filesystem::path resolved_host_path(const std::filesystem::path& host);
// Whether `inner` is `outer` or lies below it, compared part by part as written.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The checks a host file node at this host path would meet, for the roads to the host that
// pass no node (a script's own file functions).
Result<void> check_host_path(const ExecContext& context, const std::filesystem::path& host, AccessOp op);
// Only the session's own policy on a host file at this host path (none: allowed).
Result<void> check_host_policy(const ExecContext& context, const std::filesystem::path& host, AccessOp op);

// A watch's event filter: drops every event about what the context could not read,
// judged at delivery time with the session's level of that moment.
std::function<std::optional<Event>(const Event&)> event_access(const ExecContext& context, const path& watched,
                                                               std::uint64_t armed_id);

// The removal of the rm command: identity-checked (0 = any) and access-checked.
Result<void> remove_checked(ExecContext& context, const path& address, bool recursive, std::uint64_t expected_id);

}  // namespace infra
