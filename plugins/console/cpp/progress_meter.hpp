#pragma once
// The bar a front end shows while a line runs: the session's progress as one line, with
// the rate and the time left once the total is known and the count has moved for a while.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/tasks/progress.hpp"

namespace console {

class ProgressMeter {
public:
    using Clock = std::chrono::steady_clock;

    // The line to show for this reading; nothing when there is no progress to show.
    std::optional<std::string> line(const std::optional<infra::ProgressInfo>& info, Clock::time_point now);

private:
    std::string what_;
    std::int64_t first_done_ = -1;
    Clock::time_point first_at_{};
};

// The line in at most `columns` columns: the bar's cells give way first, so the count,
// the percentage and the time left stay in view on a narrow terminal.
std::string fit_progress_line(std::string_view line, std::size_t columns);

// "0:07", "12:30", "1:02:03".
std::string duration_text(std::chrono::seconds left);

}  // namespace console
