/*
 * Turns progress readings into a line of text and squeezes such a line into a given width.
 * ProgressMeter::line() keeps a baseline, the first count and time seen for the current label, and
 * works out the average rate and the time left from the distance to it. fit_progress_line() uses
 * none of that state: it finds the bar in the finished text by its block characters. Widths there
 * are display columns, while positions are byte offsets.
 */
#include "plugins/console/cpp/progress_meter.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "plugins/console/cpp/repl/menu.hpp"

namespace console {

namespace {

// A rate measured over less than this jumps about too much to promise a time.
constexpr auto settle = std::chrono::milliseconds(500);

constexpr std::string_view full_cell = "█";
constexpr std::string_view empty_cell = "░";
constexpr std::size_t fewest_cells = 4;

}  // namespace

// Drops one cell per column in excess. A line of 60 columns with 20 cells, 10 of them full, cut to
// 50 columns has over = 10, keeps 10 cells and fills 10 * 10 / 20 = 5.
std::string fit_progress_line(std::string_view line, std::size_t columns) {
    const std::size_t wide = menu::width(line);
    if (wide <= columns) return std::string(line);
    // The bar is the first run of cells.
    std::size_t begin = std::min(line.find(full_cell), line.find(empty_cell));
    // npos is the largest size_t, so min() yields it only if neither cell occurs.
    if (begin == std::string_view::npos) return menu::fit(line, columns);
    std::size_t end = begin, full = 0, cells = 0;
    // A cell is one column but several bytes, hence the separate counts for cells and end.
    for (;; ++cells) {
        if (line.substr(end).starts_with(full_cell)) {
            ++full;
            end += full_cell.size();
        } else if (line.substr(end).starts_with(empty_cell)) {
            end += empty_cell.size();
        } else {
            break;
        }
    }
    const std::size_t over = wide - columns;
    // With 20 cells the bar survives up to 16 columns in excess. The test also keeps cells - over
    // from wrapping below zero.
    if (over + fewest_cells > cells) {
        // Too narrow for a bar worth the name: the words alone, the label cut before the numbers.
        const std::string_view label = line.substr(0, begin);
        const std::string_view numbers = line.substr(end);
        const std::size_t numbers_wide = menu::width(numbers);
        if (menu::width(label) + numbers_wide <= columns) return std::string(label) + std::string(numbers);
        // With fewer than two columns left for the label, both parts are cut as one text.
        if (numbers_wide + 2 > columns) return menu::fit(std::string(label) + std::string(numbers), columns);
        return menu::fit(label, columns - numbers_wide) + std::string(numbers);
    }
    const std::size_t kept = cells - over;
    // Rounds down, so an unfinished bar does not look full: 19 of 20 cells cut to 10 shows 9.
    const std::size_t kept_full = full == cells ? kept : full * kept / cells;
    std::string out(line.substr(0, begin));
    for (std::size_t i = 0; i < kept; ++i) out += i < kept_full ? full_cell : empty_cell;
    out += line.substr(end);
    return out;
}

// Negative time counts as zero. Minutes are padded only behind hours: 3599 gives 59:59 and 3605
// gives 1:00:05.
std::string duration_text(std::chrono::seconds left) {
    const auto total = left.count() < 0 ? 0 : left.count();
    const auto hours = total / 3600;
    const auto minutes = total / 60 % 60;
    const auto seconds = total % 60;
    if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds);
    return fmt::format("{}:{:02}", minutes, seconds);
}

std::optional<std::string> ProgressMeter::line(const std::optional<infra::ProgressInfo>& info, Clock::time_point now) {
    // Forgetting the label here gives the next job a fresh baseline even if it has the same name.
    if (!info) {
        what_.clear();
        first_done_ = -1;
        return std::nullopt;
    }
    // A new label is a new job: its rate starts again.
    if (info->what != what_ || (info->done >= 0 && info->done < first_done_)) {
        // A count below the baseline is taken as a restart under the same label.
        what_ = info->what;
        first_done_ = -1;
    }
    // No baseline is set while the count or total is unknown, so that time does not dilute the
    // rate.
    if (info->done < 0 || info->total < 0) return info->text;
    if (first_done_ < 0) {
        first_done_ = info->done;
        first_at_ = now;
    }
    const auto done = static_cast<std::uint64_t>(info->done);
    std::string text = infra::progress_bar_line(info->what, done, static_cast<std::uint64_t>(info->total), info->unit);
    const auto elapsed = now - first_at_;
    const auto moved = info->done - first_done_;
    // Requiring movement also keeps the rate above zero for the division below.
    if (elapsed < settle || moved <= 0) return text;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate = static_cast<double>(moved) / seconds;
    const auto rest = static_cast<double>(info->total > info->done ? info->total - info->done : 0);
    // A slow count (addresses probed one by one) keeps its first decimal, not a rate of 0.
    const bool slow_count = rate < 10 && !info->unit.empty() && info->unit != "B";
    const std::string per_second = slow_count ? fmt::format("{:.1f} {}", rate, info->unit)
                                              : infra::format_quantity(static_cast<std::uint64_t>(rate), info->unit);
    // Adding 0.5 rounds to the nearest second: 30 units in 4 s are 7.5/s, so 100 remaining take
    // 13.3 s, shown as 0:13.
    text += fmt::format("  {}/s, {} left", per_second,
                        duration_text(std::chrono::seconds(static_cast<std::int64_t>(rest / rate + 0.5))));
    return text;
}

}  // namespace console
