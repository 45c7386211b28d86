/*
 * Shows how far an operation has come, in a directory of small entries and, on a task's thread, in
 * the task's own report. A reporter claims the directory by writing its label to `what`, and
 * remembers that node's id and the revision its write should leave; owns() compares both, so once
 * another reporter writes there the earlier one falls silent. update() publishes counts at a
 * limited rate, and finish(), which the destructor also runs, empties the entries and puts the
 * units back. read_progress() turns such a directory, or one whose `state` is running, into a line
 * of text.
 */
#include "infra/tasks/progress.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "infra/exec/exec_context.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"

namespace infra {

namespace {

// Shortest gap between two published updates, a tenth of a second in nanoseconds; completion may
// come sooner.
constexpr std::int64_t publish_interval_ns = 100'000'000;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ⌊done × 100 ÷ total⌋ below completion, at most 99; 100 once done reaches total.
std::int64_t percent_of(std::uint64_t done, std::uint64_t total) {
    // Also catches a total of 0, so the division below never sees it.
    if (done >= total) return 100;
    // Floating point, because done * 100 could overflow 64 bits. 999 of 1000 gives 99.9 and is cut
    // to 99; the cap covers a quotient of huge counts that rounds up to 100.
    const long double exact = static_cast<long double>(done) * 100.0L / static_cast<long double>(total);
    return std::min<std::int64_t>(static_cast<std::int64_t>(exact), 99);
}

bool thread_runs_task() { return tasks::current_owner() != nullptr; }

// What the task shows is a courtesy to its watchers; a refused report changes nothing here.
void report_to_task(std::optional<double> percent, const std::string& step) {
    (void)tasks::report_progress(percent, step);
}

std::string quantity_line(std::uint64_t done, std::optional<std::uint64_t> total, std::string_view unit) {
    if (total) return fmt::format("{} of {}", format_quantity(done, unit), format_quantity(*total, unit));
    return format_quantity(done, unit);
}

}  // namespace

Progress::Progress(ExecContext& context, std::string label, std::optional<std::uint64_t> total, path where,
                   std::string unit)
    : label_(std::move(label)), total_(total), unit_(std::move(unit)) {
    if (where.is_root()) {
        if (!context.session.empty()) dir_ = path(context.session) / "progress";
    } else {
        dir_ = std::move(where);
    }
    // Set before the early returns, so a reporter without a directory still reports to its task.
    in_task_ = thread_runs_task();
    if (dir_.is_root()) return;
    if (!exists(dir_ / "what")) {
        dir_ = path("/");
        return;
    }
    auto found = resolve(dir_);
    if (!found) {
        dir_ = path("/");
        return;
    }
    try {
        dir_ = bind(dir_, *found);
    } catch (const std::exception&) {
        dir_ = path("/");
        return;
    }
    auto what = resolve(dir_ / "what");
    if (!what) {
        dir_ = path("/");
        return;
    }
    auto snapshot = what->node->read_snapshot();
    if (!snapshot) {
        dir_ = path("/");
        return;
    }
    owner_ = true;
    what_id_ = what->node->id();
    // The revision that the write below should leave. With 7 read, this reporter expects 8; a
    // later one that writes its own label makes it 9, and owns() turns false here.
    what_revision_ = snapshot->revision + 1;
    // A refused write leaves the revision elsewhere, so the reporter is quiet from here.
    if (!what->node->write_if(snapshot->revision, label_)) return;
    if (!owns()) return;
    (void)unchecked::write(dir_ / "total", total_ ? fmt::format("{}", *total_) : std::string());
    if (!unit_.empty()) {
        swap_unit("done");
        swap_unit("total");
    }
}

Progress::~Progress() {
    try {
        finish();
    } catch (...) {
        // A watcher of the directory threw; the reporter is finished either way.
    }
}

bool Progress::owns() const {
    if (dir_.is_root() || !owner_) return false;
    auto what = resolve(dir_ / "what");
    if (!what || what->node->id() != what_id_) return false;
    auto snapshot = what->node->read_snapshot();
    return snapshot && snapshot->revision == what_revision_;
}

void Progress::swap_unit(std::string_view entry) {
    if (!owns()) return;
    path address = dir_ / entry;
    Meta about = unchecked::stat(address);
    saved_units_.insert_or_assign(std::string(entry), about.unit);
    about.unit = unit_;
    (void)unchecked::set_meta(address, std::move(about));
}

void Progress::restore_unit(std::string_view entry) {
    if (!owns()) return;
    path address = dir_ / entry;
    Meta about = unchecked::stat(address);
    if (about.unit != unit_) return;  // someone else changed it meanwhile
    auto saved = saved_units_.find(entry);
    about.unit = saved != saved_units_.end() ? saved->second : std::string("B");
    (void)unchecked::set_meta(address, std::move(about));
}

// The first call publishes; later ones are dropped within the interval and, with a total, also
// when nothing changed. With a total of 1000, 500 is published, 510 coming 40 ms later is dropped,
// and 1000 coming right after still goes out because 100 percent has not been published yet.
void Progress::update(std::uint64_t done) {
    if (finished_) return;
    const bool has_percent = total_ && *total_ > 0;
    const std::int64_t slot = has_percent ? percent_of(done, *total_) : last_percent_ + 1;
    const bool complete = has_percent && done >= *total_;
    const std::int64_t now = now_ns();
    const auto count = static_cast<std::int64_t>(std::min<std::uint64_t>(done, INT64_MAX));
    if (last_time_ != 0) {
        const bool recent = now - last_time_ < publish_interval_ns;
        if (!has_percent) {
            if (recent) return;
        } else if (complete) {
            if (last_percent_ == 100 && (recent || count == last_done_)) return;
        } else if (recent || (slot == last_percent_ && count == last_done_)) {
            return;
        }
    }
    last_percent_ = slot;
    last_done_ = count;
    last_time_ = now;

    if (in_task_) {
        std::optional<double> percent;
        if (has_percent) percent = static_cast<double>(slot);
        report_to_task(percent, quantity_line(done, total_, unit_));
    }
    if (!owns()) return;
    (void)unchecked::write(dir_ / "done", fmt::format("{}", done));
    // Ownership is tested again between the writes, since another reporter may take the directory
    // over in the meantime.
    if (!owns()) return;
    (void)unchecked::write(dir_ / "percent", has_percent ? fmt::format("{}", slot) : std::string());
}

void Progress::finish() {
    if (finished_) return;
    // Set first, so a later update() does nothing and the destructor does not repeat the clean-up.
    finished_ = true;
    if (!owns()) return;
    for (const char* entry : {"done", "total", "percent"}) {
        if (!owns()) return;
        (void)unchecked::write(dir_ / entry, "");
    }
    if (!unit_.empty()) {
        restore_unit("done");
        restore_unit("total");
    }
    // `what` is emptied last: that write moves the revision on, after which owns() is false and
    // the steps above would be skipped.
    if (!owns()) return;
    auto what = resolve(dir_ / "what");
    if (what && what->node->id() == what_id_) (void)what->node->write_if(what_revision_, "");
}

// A directory with `what` is read as a reporter's, and an empty `what`, as finish() leaves it,
// means there is nothing to show; `state` is tried only where `what` does not exist. A number that
// is not known is -1.
std::optional<ProgressInfo> read_progress(const path& dir) {
    if (dir.is_root()) return std::nullopt;
    auto clamp_percent = [](std::int64_t p) -> std::int32_t {
        if (p < 0) return -1;
        return static_cast<std::int32_t>(std::min<std::int64_t>(p, 100));
    };
    if (exists(dir / "what")) {
        ProgressInfo info;
        info.what = unchecked::text_or(dir / "what", "");
        if (info.what.empty()) return std::nullopt;
        info.done = unchecked::integer_or(dir / "done", -1);
        info.total = unchecked::integer_or(dir / "total", -1);
        info.percent = clamp_percent(unchecked::integer_or(dir / "percent", -1));
        const std::string unit = unchecked::stat(dir / "done").unit;
        info.unit = unit;
        auto quantity = [&](std::int64_t n) { return format_quantity(static_cast<std::uint64_t>(n), unit); };
        // The label "copy" with 512 of 2048 bytes done reads "copy 512 B of 2.0 kB"; without a
        // done count it reads "copy ? of 2.0 kB".
        if (info.total < 0)
            info.text = info.done < 0 ? info.what : fmt::format("{} {}", info.what, quantity(info.done));
        else
            info.text = fmt::format("{} {} of {}", info.what, info.done < 0 ? std::string("?") : quantity(info.done),
                                    quantity(info.total));
        return info;
    }
    if (exists(dir / "state") && unchecked::text_or(dir / "state", "") == "running") {
        std::string step = unchecked::text_or(dir / "step", "");
        std::int64_t progress = unchecked::integer_or(dir / "progress", -1);
        if (step.empty() && progress < 0) return std::nullopt;
        ProgressInfo info;
        info.what = std::string(dir.name());
        info.percent = clamp_percent(progress);
        info.text = step.empty() ? info.what : fmt::format("{} {}", info.what, step);
        return info;
    }
    return std::nullopt;
}

std::string format_byte_count(std::uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    if (bytes < 1048576) return fmt::format("{:.1f} kB", static_cast<double>(bytes) / 1024.0);
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

std::string format_quantity(std::uint64_t count, std::string_view unit) {
    if (unit.empty() || unit == "B") return format_byte_count(count);
    return fmt::format("{} {}", count, unit);
}

std::string progress_bar_line(std::string_view label, std::uint64_t done, std::optional<std::uint64_t> total,
                              std::string_view unit) {
    if (!total || *total == 0) return fmt::format("{} … {}", label, format_quantity(done, unit));
    constexpr int cells = 24;
    const std::int64_t percent = percent_of(done, *total);
    // Rounded down: 50 percent fills 12 of the 24 cells and 99 percent fills 23, so a full bar
    // appears only at completion.
    const int filled = done >= *total ? cells : static_cast<int>(percent * cells / 100);
    std::string bar;
    // Each block character takes three bytes in UTF-8.
    bar.reserve(cells * 3);
    for (int i = 0; i < cells; ++i) bar += i < filled ? "█" : "░";
    return fmt::format("{} {}{}{} {:>3}%  {} of {}", label, sgr::grey, bar, sgr::reset, percent,
                       format_quantity(done, unit), format_quantity(*total, unit));
}

}  // namespace infra
