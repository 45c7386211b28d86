#pragma once
// The console's command history: the lines run, browsing with Up and Down, and the history
// file. Safe to use from the REPL thread, the GUI thread and readers of the history node.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "infra/tree/result.hpp"

namespace console {

class History {
public:
    explicit History(std::size_t limit);
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // Reads the file, remembers its path and rewrites it at once in its cleaned form
    // (one already in that form stays as it is).
    infra::Result<void> load(const std::filesystem::path& path);
    // Records a line about to run; ends any browsing. The file is rewritten beside the
    // line's run, not before it: a flushed write takes milliseconds.
    void add(std::string_view line);
    infra::Result<void> save();
    // Waits at most limit until the file holds every line added so far (or its write
    // failed); false when the write had not finished by then.
    bool flush_within(std::chrono::milliseconds limit);

    std::optional<std::string> previous(std::string_view current);
    std::optional<std::string> next();
    void stop_browsing();

    std::vector<std::string> entries() const;
    // The entries joined by "\n", oldest first.
    std::string text() const;
    std::filesystem::path file() const;
    std::size_t limit() const { return limit_; }

private:
    bool append_locked(std::string_view line);
    infra::Result<void> save_locked(std::unique_lock<std::mutex>& data);
    void write_behind(std::stop_token stop);
    std::string file_text_locked() const;

    std::mutex save_mutex_;  // keeps file writes in the order of the changes they carry
    // The changes the file is to carry, counted, and those it carries; the writer waits on
    // the first, flush on the second.
    std::uint64_t changes_ = 0;
    std::uint64_t written_ = 0;
    std::condition_variable_any changed_;
    std::condition_variable written_wait_;
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
    std::size_t limit_;
    std::filesystem::path file_;
    std::size_t index_ = 0;
    std::string saved_;
    bool browsing_ = false;
    // Last: it stops and joins first, writing what is still to be written before what it
    // writes from goes.
    std::jthread writer_;
};

// One entry as one line of the history file, and back: line breaks and backslashes are
// escaped so an entry of several lines stays one entry.
std::string escape_history_line(std::string_view entry);
std::string unescape_history_line(std::string_view line);

}  // namespace console
