#pragma once
// A test's text pattern: a POSIX extended regular expression from the C library. std::regex
// costs each test program that uses it some 4 s of compile time; this costs none.
//
// The C library's dialect: [0-9] for \d, [[:space:]] for \s, \1 in a replacement. `.` and
// [^...] match a newline too, so a pattern that must keep to one line says [^\n] with a real
// newline in the brackets.

#include <regex.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace infra::testing {

class Pattern {
public:
    explicit Pattern(const std::string& expression) {
        if (const int failed = ::regcomp(&compiled_, expression.c_str(), REG_EXTENDED)) {
            char why[256];
            ::regerror(failed, &compiled_, why, sizeof why);
            throw std::invalid_argument("bad pattern '" + expression + "': " + why);
        }
    }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
    ~Pattern() { ::regfree(&compiled_); }

    // The first match's groups (0 the whole match), if the pattern is in the text.
    std::optional<std::vector<std::string>> search(std::string_view text) const {
        const std::string subject(text);
        Match match;
        if (!find(subject, 0, match)) return std::nullopt;
        return std::move(match.groups);
    }

    bool found_in(std::string_view text) const { return search(text).has_value(); }

    // The pattern covers all of the text. The leftmost match is the longest there, so a text
    // that matches whole has its first match from 0 to its end.
    bool matches(std::string_view text) const {
        const std::string subject(text);
        Match match;
        return find(subject, 0, match) && match.start == 0 && match.end == subject.size();
    }

    // Every match in turn, left to right, each with its groups.
    std::vector<std::vector<std::string>> all(std::string_view text) const {
        const std::string subject(text);
        std::vector<std::vector<std::string>> found;
        Match match;
        for (std::size_t from = 0; from <= subject.size() && find(subject, from, match);) {
            from = match.end > match.start ? match.end : match.end + 1;
            found.push_back(std::move(match.groups));
        }
        return found;
    }

    // Each match replaced by `with`, in which \0 … \9 stand for the match's groups.
    std::string replaced(std::string_view text, std::string_view with) const {
        const std::string subject(text);
        std::string out;
        std::size_t from = 0;
        Match match;
        while (from <= subject.size() && find(subject, from, match)) {
            out.append(subject, from, match.start - from);
            for (std::size_t i = 0; i < with.size(); ++i) {
                const std::size_t group = i + 1 < with.size() ? static_cast<std::size_t>(with[i + 1] - '0') : 10;
                if (with[i] == '\\' && group < match.groups.size()) {
                    out += match.groups[group];
                    ++i;
                } else {
                    out += with[i];
                }
            }
            from = match.end;
            if (match.end == match.start) {
                if (from < subject.size()) out += subject[from];
                ++from;
            }
        }
        if (from < subject.size()) out.append(subject, from);
        return out;
    }

private:
    struct Match {
        std::size_t start = 0;
        std::size_t end = 0;
        std::vector<std::string> groups;
    };

    bool find(const std::string& subject, std::size_t from, Match& match) const {
        constexpr std::size_t most = 10;
        regmatch_t spans[most];
        spans[0].rm_so = static_cast<regoff_t>(from);
        spans[0].rm_eo = static_cast<regoff_t>(subject.size());
        const int flags = REG_STARTEND | (from > 0 ? REG_NOTBOL : 0);
        if (::regexec(&compiled_, subject.c_str(), most, spans, flags) != 0) return false;
        match.start = static_cast<std::size_t>(spans[0].rm_so);
        match.end = static_cast<std::size_t>(spans[0].rm_eo);
        match.groups.clear();
        for (std::size_t i = 0; i <= compiled_.re_nsub && i < most; ++i) {
            const regmatch_t& span = spans[i];
            if (span.rm_so < 0)
                match.groups.emplace_back();
            else
                match.groups.push_back(subject.substr(static_cast<std::size_t>(span.rm_so),
                                                      static_cast<std::size_t>(span.rm_eo - span.rm_so)));
        }
        return true;
    }

    regex_t compiled_{};
};

}  // namespace infra::testing
