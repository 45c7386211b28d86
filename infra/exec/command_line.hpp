#pragma once
// Command lines: splitting a line the way the console reads it, quoting a word so
// that it survives the round trip, the search path of bare command words, and
// running a line in an execution context.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// the runner's rights did, as a bare word along the search path. Nothing when it may run;
// else why not, naming the level that made it (the entry or what it leads to, whichever
// has fewer rights).
struct Untrusted {
    std::string reason;
    bool first = false;  // not said before for this command at this level
};
std::optional<Untrusted> untrusted_command(const ExecContext& context, std::string_view address);

// Splits the line, finds its command (by address or along the search path), checks
// that the context may run it and runs it. Failures come back as text, with
// `report` naming what failed when the run itself threw.
Result<int> execute_line(std::string_view report, ExecContext& context, std::string_view line);
Result<int> run_line(ExecContext& context, std::string_view line);

// The value at the address, or why it cannot be read.
Result<std::string> read_address(std::string_view address);

}  // namespace infra
