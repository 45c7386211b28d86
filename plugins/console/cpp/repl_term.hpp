#pragma once
// The console on a character terminal or a pipe: standard input and output serve the
// REPL. On a terminal it edits lines with GNU readline (history on the arrow keys, Tab
// completion), reads PINs with echo off and hands out key presses; on a pipe it reads lines
// until the input ends and prints what the session says without styles.

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plugins/console/cpp/repl.hpp"

namespace console {

class ReplTerm : public Repl {
public:
    // With `error_fd` set, error lines of piped input go there, as a shell's do.
    ReplTerm(const ReplConfig& config, infra::Script* engine, int input_fd = 0, int output_fd = 1, int error_fd = -1);
    ~ReplTerm() override;

    // On a terminal 0; with piped input the status of the last line, as `sh` ends.
    int run(int argc, char** argv) override;

    bool input_is_terminal() const { return input_tty_; }

private:
    TermIo make_io();
    // Reads a line with readline's own loop, so output of other threads can be shown
    // above the line being typed, which is then drawn again as it was.
    std::optional<std::string> edit_line(const std::string& prompt);
    // Under the output lock.
    void emit(std::string_view text);
    void show_queued();
    void draw_bar();
    // The terminal's cursor menu: arrows, Home, End, a digit, Enter; Esc or Ctrl+C cancels.
    std::optional<std::size_t> walk_menu(std::string_view title, const std::vector<std::string>& choices,
                                         std::size_t initial, std::span<const infra::ChoiceHeading> headings);

    int in_;
    int out_;
    int err_;
    bool input_tty_;
    bool output_tty_;
    bool error_tty_;
    int last_status_ = 0;
    bool readline_history_filled_ = false;
    int wake_[2] = {-1, -1};
    bool editing_ = false;
    std::thread::id editor_;
    std::deque<std::string> queued_;
    std::string bar_;         // the progress bar on the bottom line, or empty
    bool line_open_ = false;  // the last output did not end its line
    bool menu_open_ = false;  // a cursor menu owns the lines below the output
};

// True when the program should serve its standard input and output rather than open a
// window: no display to open one on, or input from a pipe or a file.
bool terminal_front_end_wanted();

// The console's usual settings for a terminal: prompts "> " and ">> ", session "0".
ReplConfig terminal_config(std::string name, std::string version, std::string history_path);

}  // namespace console
