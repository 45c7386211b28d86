/*
 * Completes the word before the cursor, giving both the text to insert and the labels to show.
 * complete_line cuts out the word and picks where to look: the search path for a bare first word,
 * otherwise one directory and its mounts. add_children and add_candidate fill one shared list,
 * which finish_completion sorts and reduces to the insertion. The list must be full before that
 * last step, since the insertion depends on how many names match and what they share.
 */
#include "plugins/console/cpp/completion.hpp"

#include <algorithm>

#include "infra/exec/checked.hpp"
#include "infra/exec/command_line.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/root.hpp"

namespace console {

namespace {

std::string_view kind_mark(const infra::Node& node) {
    switch (node.kind()) {
    case infra::NodeKind::directory: return "/";
    case infra::NodeKind::stream: return "|";
    case infra::NodeKind::link: return "@";
    case infra::NodeKind::region: return "#";
    default: break;
    }
    // Kinds without a mark of their own are told apart by whether they can run; one that can't
    // gets no mark.
    if (!node.executable()) return {};
    return node.exec_kind() == infra::ExecKind::script ? "$" : "*";
}

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// The first node under a name wins, so a command found in two search path directories keeps the
// mark of the earlier one.
void add_candidate(std::vector<Candidate>& list, std::string_view name, const infra::Node& node) {
    for (const auto& have : list)
        if (have.name == name) return;
    list.push_back({std::string(name), std::string(name) + std::string(kind_mark(node)),
                    node.kind() == infra::NodeKind::directory});
}

void add_children(std::vector<Candidate>& list, const infra::ExecContext& context, const infra::path& directory,
                  std::string_view prefix) {
    // A directory the session may not list offers nothing, and what it may not see is left out.
    auto entries = infra::checked::list(context, directory);
    if (!entries) return;
    for (const auto& entry : *entries) {
        if (!entry.node || !entry.name.starts_with(prefix)) continue;
        add_candidate(list, entry.name, *entry.node);
    }
}

Completion finish_completion(std::vector<Candidate>& list, std::size_t typed) {
    Completion result;
    if (list.empty()) return result;
    // std::string compares as unsigned bytes, shorter first on a common prefix.
    std::sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
    for (const auto& c : list) result.shown.push_back(c.label);
    if (list.size() == 1) {
        const auto& only = list.front();
        // substr throws past the end, hence the size test. With "se" typed and only a directory
        // "settings" left, the insert is "ttings/".
        if (only.name.size() >= typed) result.insert = only.name.substr(typed);
        result.insert += only.directory ? "/" : " ";
        return result;
    }
    // Shrinks from the first name's length to the prefix shared by all. For "stage" and "status"
    // it ends at 3, so after "st" the insert is "a".
    std::size_t common = list.front().name.size();
    for (const auto& c : list) {
        std::size_t n = 0;
        while (n < common && n < c.name.size() && c.name[n] == list.front().name[n]) ++n;
        common = n;
    }
    if (common > typed) result.insert = list.front().name.substr(typed, common - typed);
    return result;
}

Completion complete_line(const infra::ExecContext& context, std::string_view line, unsigned long long cursor) {
    // A cursor past the end counts as the end, which keeps the indexing and substr below in range.
    std::size_t end = std::min<unsigned long long>(cursor, line.size());
    std::size_t start = end;
    while (start > 0 && !blank(line[start - 1])) --start;
    std::string_view word = line.substr(start, end - start);
    bool command_position = std::all_of(line.begin(), line.begin() + start, blank);

    std::vector<Candidate> list;
    if (command_position && word.find('/') == std::string_view::npos) {
        for (const auto& dir : infra::command_search_path()) add_children(list, context, infra::path(dir), word);
        return finish_completion(list, word.size());
    }

    auto slash = word.rfind('/');
    // The slash stays with the directory part: "/a/b" gives "/a/" and leaf "b", and only the
    // leaf's length counts as typed.
    std::string_view dir_part = slash == std::string_view::npos ? std::string_view{} : word.substr(0, slash + 1);
    std::string_view leaf = word.substr(dir_part.size());
    std::string base = infra::resolve_path_text(context.cwd ? *context.cwd : std::string("/"), dir_part);
    add_children(list, context, infra::path(base), leaf);
    // A mount already listed as a child is dropped by add_candidate.
    for (const auto& name : infra::mount_names(infra::path(base))) {
        if (!name.starts_with(leaf)) continue;
        auto mounted = infra::resolve(infra::path(infra::join_path_text(base, name)));
        // Mount points are hidden from those who may not see them, as listed children are.
        if (mounted && mounted->node && infra::checked::visible(context, *mounted->node))
            add_candidate(list, name, *mounted->node);
    }
    return finish_completion(list, leaf.size());
}

}  // namespace console
