#pragma once
// The console's command history: the lines run, browsing with Up and Down, and the history
// file. Safe to use from the REPL thread, the GUI thread and readers of the history node.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/result.hpp"

namespace console {

class History {
public:
    explicit History(std::size_t limit);

    // Reads the file, remembers its path and rewrites it at once in its cleaned form.
    infra::Result<void> load(std::filesystem::path const& path);
    // Records a line about to run; ends any browsing.
    void add(std::string_view line);
    infra::Result<void> save();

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

    std::mutex save_mutex_;  // keeps file writes in the order of the changes they carry
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
    std::size_t limit_;
    std::filesystem::path file_;
    std::size_t index_ = 0;
    std::string saved_;
    bool browsing_ = false;
};

// One entry as one line of the history file, and back: line breaks and backslashes are
// escaped so an entry of several lines stays one entry.
std::string escape_history_line(std::string_view entry);
std::string unescape_history_line(std::string_view line);

}  // namespace console
