#pragma once
// Tab completion of the word before the cursor: a command name on the search path, or an
// address relative to the session's current directory. Reads the namespace, changes nothing.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace infra {
class ExecContext;
class Node;
class path;
}  // namespace infra

namespace console {

struct Candidate {
    std::string name;
    std::string label;  // the name and its kind mark
    bool directory = false;
};

struct Completion {
    std::string insert;              // goes in at the cursor; empty when nothing can be added
    std::vector<std::string> shown;  // every candidate's label, sorted by name
};

// `cursor` is a byte offset into `line`; the context's directory, level and policy decide
// what is offered.
Completion complete_line(const infra::ExecContext& context, std::string_view line, unsigned long long cursor);

void add_candidate(std::vector<Candidate>& list, std::string_view name, const infra::Node& node);
void add_children(std::vector<Candidate>& list, const infra::ExecContext& context, const infra::path& directory,
                  std::string_view prefix);
Completion finish_completion(std::vector<Candidate>& list, std::size_t typed);

}  // namespace console
