#include "infra/exec/command_line.hpp"
#include "infra/tree/printable.hpp"

#include <exception>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "infra/exec/access.hpp"
#include "infra/exec/busy.hpp"
#include "infra/exec/checked.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"

namespace infra {
namespace {

constexpr bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr std::string_view path_setting = "/settings/console/path";
constexpr std::string_view default_search_path = "/bin:/scripts/bin";

std::vector<std::string> split_entries(std::string_view text) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(':', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) entries.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

bool has_entry(std::string_view list, std::string_view entry) {
    for (const auto& e : split_entries(list))
        if (e == entry) return true;
    return false;
}

// Restores the thread's current session address when the run ends, however it ends.
class CurrentSession {
public:
    explicit CurrentSession(std::string_view session) : previous_(swap_current_session(session)) {}
    CurrentSession(const CurrentSession&) = delete;
    CurrentSession& operator=(const CurrentSession&) = delete;
    ~CurrentSession() { restore_current_session(previous_); }

private:
    std::string_view previous_;
};

Result<int> find_and_run(std::string_view report, ExecContext& context, std::string_view line) {
    auto split = split_command_line(line);
    if (!split) return fail("{}: invocation failed — {}", report, split.error());
    std::vector<std::string> words = std::move(*split);
    if (words.empty()) return 0;
    const std::string& word = words.front();

    std::expected<NodeRef, std::string> found = std::unexpected(fmt::format("no such command: {}", printable(word)));
    if (word.find('/') != std::string::npos) {
        found = resolve(path(resolve_path_text(context.cwd ? *context.cwd : std::string("/"), word)));
    } else {
        for (const auto& entry : command_search_path()) {
            auto candidate = resolve(path(join_path_text(entry, word)));
            if (candidate) {
                found = std::move(candidate);
                break;
            }
            found = std::unexpected(std::move(candidate.error()));
        }
    }
    if (!found)
        return std::unexpected(fmt::format("Unknown command: {} — type `help`; {}", in_quotes(word), found.error()));

    return checked::invoke(context, std::move(*found), words, fmt::format("{} is not a command", in_quotes(word)));
}

}  // namespace

Result<std::vector<std::string>> split_command_line(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool started = false;
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\' && quote != '\'') {
            if (i + 1 == line.size()) return fail("unfinished command escape; quote a literal backslash");
            word += line[++i];
            started = true;
        } else if (quote != 0) {
            if (c == quote)
                quote = 0;
            else
                word += c;
        } else if (is_separator(c)) {
            if (started) {
                words.push_back(std::move(word));
                word.clear();
                started = false;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
            started = true;
        } else {
            word += c;
            started = true;
        }
    }
    if (quote != 0) return fail("unfinished command quote; close the quoted argument");
    if (started) words.push_back(std::move(word));
    return words;
}

std::string quote_word(std::string_view word) {
    if (word.empty()) return "\"\"";
    if (word.find_first_of(std::string_view("\\\t\n\r \"'", 7)) == std::string_view::npos) return std::string(word);
    std::string quoted;
    quoted.reserve(word.size() + 2);
    quoted += '"';
    for (char c : word) {
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::vector<std::string> command_search_path() {
    static std::mutex mutex;
    static std::string cached_text;
    static std::vector<std::string> cached;

    std::string text = text_or(path(path_setting), "");
    if (text.empty()) text = default_search_path;
    std::lock_guard lock(mutex);
    if (text != cached_text || cached.empty()) {
        cached = split_entries(text);
        cached_text = std::move(text);
    }
    return cached;
}

Result<void> search_path(std::string_view entry) {
    if (entry.empty() || entry.find(':') != std::string_view::npos)
        return fail("search path entry must be nonempty and contain no colon");
    const path setting(path_setting);
    if (!exists(setting)) (void)mkvalue(setting, default_search_path, nullptr);  // another thread may have won
    auto found = INFRA_TRY(resolve(setting));
    Node& node = *found.node;

    auto snapshot = INFRA_TRY(node.read_snapshot());
    for (;;) {
        std::string current = snapshot.text.empty() ? std::string(default_search_path) : snapshot.text;
        if (has_entry(current, entry)) return {};
        auto written = node.write_if(snapshot.revision, current + ":" + std::string(entry));
        if (written) return {};
        auto again = node.read_snapshot();
        if (!again || again->revision == snapshot.revision) return fail(std::move(written.error()));
        snapshot = std::move(*again);
    }
}

std::expected<int, std::string> execute_line(std::string_view report, ExecContext& context, std::string_view line) {
    try {
        BusyGuard busy(context);
        CurrentSession current(context.session);
        return find_and_run(report, context, line);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("{}: invocation failed — {}", report, e.what()));
    } catch (...) {
        return std::unexpected(fmt::format("{}: invocation threw an unknown exception", report));
    }
}

std::expected<int, std::string> run_line(ExecContext& context, std::string_view line) {
    return execute_line(line, context, line);
}

std::expected<std::string, std::string> read_address(std::string_view address) { return read(path(address)); }

}  // namespace infra
