#pragma once
// Splitting console text into literal runs and SGR (colour and emphasis) sequences. The Qt
// side turns the runs into character formats; front ends without styles keep the runs only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace console {

struct AnsiRun {
    enum class Kind : std::uint8_t { text, sgr };
    Kind kind;
    // For text: the literal bytes. For sgr: the parameters between "ESC [" and "m".
    std::string_view bytes;

    friend bool operator==(const AnsiRun&, const AnsiRun&) = default;
};

// The runs of `text` in order. CSI sequences other than SGR are dropped; a sequence ends at
// the first ASCII letter after "ESC ["; unfinished sequences stay as literal text.
std::vector<AnsiRun> ansi_runs(std::string_view text);

// SGR parameters split at ';'; unreadable pieces give 0.
std::vector<int> sgr_codes(std::string_view params);

// The text without its complete CSI sequences.
std::string strip_ansi(std::string_view text);

}  // namespace console
