#pragma once
// How far a running command has got, told through a progress directory (the
// session's `progress` unless the caller names another) holding the values
// `what`, `done`, `total` and `percent`. The newest writer of `what` owns the
// directory; an older reporter that lost it goes quiet for good.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "infra/tree/path.hpp"

namespace infra {

class ExecContext;

class Progress {
public:
    // `where` "/" selects the session's progress directory. A reporter that
    // cannot use its directory stays quiet; nothing is ever reported as an error.
    Progress(ExecContext& context, std::string label, std::optional<std::uint64_t> total, path where, std::string unit);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    ~Progress();

    // Publishes at most one count per 100 ms, except a first and a first completion.
    void update(std::uint64_t done);
    // Clears the directory while this reporter still owns it; a second call does nothing.
    void finish();

private:
    bool owns() const;
    void swap_unit(std::string_view entry);
    void restore_unit(std::string_view entry);

    std::string label_;
    std::optional<std::uint64_t> total_;
    std::string unit_;
    std::map<std::string, std::string, std::less<>> saved_units_;
    path dir_;
    std::uint64_t what_id_ = 0;
    std::uint64_t what_revision_ = 0;
    bool owner_ = false;
    std::int64_t last_percent_ = -1;
    std::int64_t last_done_ = -1;
    std::int64_t last_time_ = 0;
    bool in_task_ = false;
    bool finished_ = false;
};

struct ProgressInfo {
    std::string what;
    std::int64_t done = -1;     // -1 when unknown
    std::int64_t total = -1;    // -1 when unknown
    std::int32_t percent = -1;  // -1 when unknown, else 0..100
    std::string text;           // one line for display
    std::string unit;           // of done and total; empty for bytes
};

// A busy progress directory, or a running task's directory that says how far
// it is; nothing for an idle or unreadable one.
std::optional<ProgressInfo> read_progress(const path& dir);

// "1023 B", "1.0 kB", "1024.0 kB", "1.0 MB"; the multiples are 1024 and 1024².
std::string format_byte_count(std::uint64_t bytes);
// Bytes for an empty unit or "B", else the count and the unit.
std::string format_quantity(std::uint64_t count, std::string_view unit);
// "label … 12 B" without a total, else the label, a 24-cell bar, the percent and both counts.
std::string progress_bar_line(std::string_view label, std::uint64_t done, std::optional<std::uint64_t> total,
                              std::string_view unit);

}  // namespace infra
