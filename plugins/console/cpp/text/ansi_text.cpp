/*
 * Cuts console text into views over the caller's bytes in one forward pass, so the input must
 * outlive the runs. ansi_runs does the scanning; strip_ansi joins its text runs into a new string,
 * and sgr_codes reads the numbers of an sgr run through csi_params.
 */
#include "plugins/console/cpp/text/ansi_text.hpp"

#include "plugins/console/cpp/text/terminal_screen.hpp"

namespace console {

namespace {

constexpr char esc = '\x1b';

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::vector<AnsiRun> ansi_runs(std::string_view text) {
    std::vector<AnsiRun> runs;
    // search_from lies one past from when from is itself an ESC kept as text; searching from the
    // ESC would find it again and the loop would not advance.
    auto literal_to_next_esc = [&](std::size_t from, std::size_t search_from) {
        std::size_t end = text.find(esc, search_from);
        if (end == std::string_view::npos) end = text.size();
        runs.push_back({AnsiRun::Kind::text, text.substr(from, end - from)});
        return end;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != esc) {
            i = literal_to_next_esc(i, i);
            continue;
        }
        if (i + 1 == text.size()) {
            runs.push_back({AnsiRun::Kind::text, text.substr(i)});
            break;
        }
        if (text[i + 1] != '[') {
            i = literal_to_next_esc(i, i + 1);
            continue;
        }
        // For "ESC [1;31m" the letter is at offset 6, and the run holds the four bytes "1;31".
        std::size_t letter = i + 2;
        while (letter < text.size() && !is_letter(text[letter])) ++letter;
        if (letter == text.size()) {
            i = literal_to_next_esc(i, i + 1);
            continue;
        }
        if (text[letter] == 'm') runs.push_back({AnsiRun::Kind::sgr, text.substr(i + 2, letter - (i + 2))});
        i = letter + 1;
    }
    return runs;
}

// "1;;31" gives 1, 0, 31, and empty parameters give a single 0.
std::vector<int> sgr_codes(std::string_view params) { return csi_params(params, 0); }

std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const AnsiRun& run : ansi_runs(text))
        if (run.kind == AnsiRun::Kind::text) out.append(run.bytes);
    return out;
}

}  // namespace console
