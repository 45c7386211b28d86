#pragma once
// Command lines: splitting a line the way the console reads it, quoting a word so
// that it survives the round trip, the search path of bare command words, and
// running a line in an execution context.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/node_ref.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/setting.hpp"

namespace infra {

class ExecContext;

// Words are separated by space, tab, line feed or carriage return; double and single
// quotes group; a backslash outside single quotes takes the next byte literally.
// An unfinished escape or quote is refused.
Result<std::vector<std::string>> split_command_line(std::string_view line);

// The word written so that split_command_line gives it back unchanged.
std::string quote_word(std::string_view word);

// Where a bare word is looked for; read by command_search_path.
extern const Setting console_path_setting;
// The directories a bare command word is looked for in, from `console/path`.
std::vector<std::string> command_search_path();
// Puts the directory on the search path once, safe against concurrent additions.
// Refuses an empty entry or one with a colon, and says why the setting cannot change.
Result<void> search_path(std::string_view entry);

// A command found in a list (a catalog's verbs, a setting that names one) rather than by a
// person typing its address runs only when the program made it or a session with at least
// the runner's rights did, as a bare word along the search path. What it leads to and every
// link followed on the way count: a link is its maker's choice of what lies past it, in the
// middle of the path as at its end.
//
// The command trusted_command found: the very node the check passed, held, and the level with
// the fewest rights that made it or a link on the way. It runs through invoke_trusted, never by
// its address again, so nothing that changes the path meanwhile changes what runs.
struct TrustedCommand {
    std::string address;
    NodeRef node;
    Privilege made = Privilege::root;
};
// Resolves the address once; when the runner may not run what it leads to, why not, naming
// the level that made it (the node or a link on the way, whichever has fewer rights).
Result<TrustedCommand> trusted_command(const ExecContext& context, std::string_view address);
// Whether the context's level hears this refusal of trusted_command's for the first time: a
// watcher meets the same catalog on every link.
bool first_told(const ExecContext& context, std::string_view refusal);
// trusted_command for a caller that only asks: nothing when it may run, else why not.
struct Untrusted {
    std::string reason;
    bool first = false;  // not said before for this command at this level
};
std::optional<Untrusted> untrusted_command(const ExecContext& context, std::string_view address);
// The node trusted_command found, held again, when the context may still run it: a node
// rewritten since carries its new maker, and one whose owner withdrew it is gone.
Result<NodeRef> hold_trusted(const ExecContext& context, const TrustedCommand& command);
// Runs what trusted_command found with the words after its name; its address comes first.
Result<int> invoke_trusted(ExecContext& context, const TrustedCommand& command, std::vector<std::string> arguments);

// Splits the line, finds its command (by address or along the search path), checks
// that the context may run it and runs it. Failures come back as text, with
// `report` naming what failed when the run itself threw.
Result<int> execute_line(std::string_view report, ExecContext& context, std::string_view line);
Result<int> run_line(ExecContext& context, std::string_view line);

// The value at the address, or why it cannot be read.
Result<std::string> read_address(std::string_view address);

}  // namespace infra
