#include "plugins/console/cpp/progress_meter.hpp"

#include <fmt/format.h>

namespace console {

namespace {

// A rate measured over less than this jumps about too much to promise a time.
constexpr auto settle = std::chrono::milliseconds(500);

}  // namespace

std::string duration_text(std::chrono::seconds left) {
    const auto total = left.count() < 0 ? 0 : left.count();
    const auto hours = total / 3600;
    const auto minutes = total / 60 % 60;
    const auto seconds = total % 60;
    if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds);
    return fmt::format("{}:{:02}", minutes, seconds);
}

std::optional<std::string> ProgressMeter::line(std::optional<infra::ProgressInfo> const& info, Clock::time_point now) {
    if (!info) {
        what_.clear();
        first_done_ = -1;
        return std::nullopt;
    }
    // A new label is a new job: its rate starts again.
    if (info->what != what_ || (info->done >= 0 && info->done < first_done_)) {
        what_ = info->what;
        first_done_ = -1;
    }
    if (info->done < 0 || info->total < 0) return info->text;
    if (first_done_ < 0) {
        first_done_ = info->done;
        first_at_ = now;
    }
    const auto done = static_cast<std::uint64_t>(info->done);
    std::string text = infra::progress_bar_line(info->what, done, static_cast<std::uint64_t>(info->total), info->unit);
    const auto elapsed = now - first_at_;
    const auto moved = info->done - first_done_;
    if (elapsed < settle || moved <= 0) return text;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate = static_cast<double>(moved) / seconds;
    const auto rest = static_cast<double>(info->total > info->done ? info->total - info->done : 0);
    text += fmt::format("  {}/s, {} left", infra::format_quantity(static_cast<std::uint64_t>(rate), info->unit),
                        duration_text(std::chrono::seconds(static_cast<std::int64_t>(rest / rate + 0.5))));
    return text;
}

}  // namespace console
