/*
 * Holds a byte range of fixed size whose pieces may arrive in any order, either in anonymous
 * memory or in a file. A region is sized once, filled by writes that record which intervals
 * arrived, and then sealed as complete or torn; acquire starts a new generation in the same
 * storage. Complete regions hand out views that share a pin, and the pins are counted in the
 * region so that it stays unchanged under its readers. A region can also stand on another region's
 * view or on a window of an existing host file, both complete from the start. The mutex guards
 * this state, and methods ending in _locked expect it to be held.
 */
#include "infra/host/region.hpp"

#include "infra/host/os_file_io.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/path.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace infra {

const Setting region_scratch_setting{
    .path = "region/scratch",
    .default_value = "",
    .title = "Where big captures are kept",
    .description =
        "empty means the system's temporary directory; a region over 64 MB is a FILE there, so it never "
        "has to fit in memory",
};

namespace {

// Serves as the overflow bound in parsing, as the length meaning "the rest" in subview, and as the
// last generation a region can reach.
constexpr std::uint64_t all_bits = std::numeric_limits<std::uint64_t>::max();
// A single-call read asks for no more than this, so a larger request comes back short and the
// caller continues from there.
constexpr std::size_t max_read_call = std::size_t{1} << 30;

// Shared by the whole process, so no two regions have the same id; with the generation it tells
// one capture from another.
std::atomic<std::uint64_t> next_region_id{1};
std::atomic<std::uint64_t> next_scratch_number{0};

const char* const refused_read_only = "this region is read-only or pinned by a reader; create another region";

std::string path_error(const std::filesystem::path& p, const std::error_code& ec) {
    return fmt::format("{}: {}", path_utf8(p), ec.message());
}

std::string cut_short(const std::filesystem::path& p) {
    return fmt::format("{}: the file is shorter than the region now — import it again", path_utf8(p));
}

// The folder named by the setting; empty when unset or unreadable (no live tree, for one).
std::string scratch_setting() { return setting_text(region_scratch_setting); }

}  // namespace

// The question mark answers a value outside the enum, which a cast can produce.
std::string_view region_backing_name(RegionBacking backing) noexcept {
    switch (backing) {
    case RegionBacking::automatic: return "auto";
    case RegionBacking::file: return "file";
    case RegionBacking::memory: return "memory";
    }
    return "?";
}

std::string_view region_state_name(RegionState state) noexcept {
    switch (state) {
    case RegionState::empty: return "empty";
    case RegionState::filling: return "filling";
    case RegionState::complete: return "complete";
    case RegionState::torn: return "torn";
    }
    return "?";
}

// Reads digits with an optional unit of 1024, 1024² or 1024³: "64M" followed by a newline gives
// 67108864. "auto" gives 0, the same as a plain "0", and a leading space, a sign or a unit without
// digits gives nothing. Both overflow checks divide instead of multiplying, so they cannot
// overflow themselves.
std::optional<std::uint64_t> parse_byte_size(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    if (text == "auto") return 0;
    std::uint64_t multiplier = 1;
    switch (text.back()) {
    case 'K':
    case 'k': multiplier = std::uint64_t{1} << 10; break;
    case 'M':
    case 'm': multiplier = std::uint64_t{1} << 20; break;
    case 'G':
    case 'g': multiplier = std::uint64_t{1} << 30; break;
    default: break;
    }
    if (multiplier != 1) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // For 18446744073709551615 the last step has value 1844674407370955161 and digit 5, which
        // just fits; with digit 6 the bound drops by one and the text is refused.
        if (value > (all_bits - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // 17179869184G would be 2^64; the bound for G is 17179869183, so it is refused rather than
    // wrapped to 0.
    if (value > all_bits / multiplier) return std::nullopt;
    return value * multiplier;
}

// Only picks a name and makes the folder; the file itself is made by the caller. Process id and
// counter keep names apart among running processes, and a leftover file of the same name is
// refused at creation instead of being overwritten.
std::filesystem::path scratch_path() {
    const auto n = next_scratch_number.fetch_add(1);
    const auto name = fmt::format("region-{}-{}.bin", os::process_id(), n);
    std::filesystem::path folder = scratch_setting();
    if (folder.empty()) {
        std::error_code ec;
        auto temp = std::filesystem::temp_directory_path(ec);
        if (ec) temp = "/tmp";
        folder = temp / "tavrin-console-regions";
    }
    std::error_code ignored;  // a failure shows when the file is opened
    std::filesystem::create_directories(folder, ignored);
    return folder / name;
}

std::expected<void, std::error_code> set_sparse_length(int fd, std::int64_t length) {
    // Linux files are sparse by nature: a length change allocates nothing.
    if (auto ec = os::set_length(fd, length)) return std::unexpected(ec);
    return {};
}

// ---- pins and views -------------------------------------------------------

RegionRead::Pin::~Pin() {
    // The lock ends with this body, before the members are destroyed. When this pin is the
    // region's last owner, the region is therefore not destroyed while its mutex is held.
    std::lock_guard lock(region_->mutex_);
    --region_->readers_;
}

// The copy shares the pin, so the region's reader count does not rise; the count drops when the
// last copy is gone. Offsets are relative to this view, so a subview of a subview adds them up.
Result<RegionView> RegionView::subview(std::uint64_t offset, std::uint64_t length) const {
    if (!pin_) return fail("this region view has no owner");
    // In a view of 100 bytes, offset 30 with this length gives the remaining 70.
    if (length == all_bits && offset <= length_) length = length_ - offset;
    // The first test keeps the subtraction in the second from wrapping, and subtracting avoids an
    // overflow of offset + length.
    if (offset > length_ || length_ - offset < length) return fail("the requested subview is outside the region view");
    RegionView out = *this;
    out.offset_ = offset_ + offset;
    out.length_ = length;
    return out;
}

// Reads at most up to the view's end, and reading exactly at the end gives 0. A file-backed region
// answers with one host read, which may be short, so a caller that needs all the bytes repeats
// from where it got to.
Result<std::size_t> RegionView::read_at(std::span<std::byte> buffer, std::uint64_t offset) const {
    if (!pin_) return fail("this region view has no owner");
    if (offset > length_) return fail("read offset is outside the region view");
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length_ - offset));
    if (n == 0) return 0;
    const Region& region = pin_->region();
    std::lock_guard lock(region.mutex_);
    return region.copy_locked(offset_ + offset, buffer.first(n), Region::ReadCalls::one);
}

// Empty for a file-backed region as well as for an empty view, so callers fall back to read_at.
// The span may be used only as long as this view or a copy of it holds the pin.
std::span<const std::byte> RegionView::bytes() const {
    if (!pin_ || length_ == 0) return {};
    const Region& region = pin_->region();
    std::lock_guard lock(region.mutex_);
    return region.memory_locked(offset_, length_);
}

// Builds a region without storage of its own: reads are passed on to the view's region. The view
// keeps that region pinned, and keep_alive is held for as long as the new region lives.
Result<std::shared_ptr<Region>> view_from_pin(RegionView view, std::shared_ptr<Node> keep_alive) {
    if (!view.pin_) return fail("a region view needs a valid complete pin");
    auto region = std::make_shared<Region>();
    std::lock_guard lock(region->mutex_);
    region->read_only_ = true;
    region->keep_alive_ = std::move(keep_alive);
    region->size_ = region->expected_ = view.length_;
    // An empty view gets no interval, since the list holds only non-empty ranges.
    if (view.length_ > 0) region->intervals_.push_back({0, view.length_});
    region->source_view_ = std::move(view);
    // Set directly, because seal would call a region of size 0 torn.
    region->state_ = RegionState::complete;
    return region;
}

// ---- the region -----------------------------------------------------------

Region::Region(std::uint64_t size, std::filesystem::path backing_path, RegionBacking backing)
    : id_(next_region_id.fetch_add(1)), backing_path_(std::move(backing_path)), backing_(backing) {
    // Without a size the region has no storage yet and refuses writes until set_size gives it one.
    if (size == 0) return;
    std::lock_guard lock(mutex_);
    must(set_size_locked(size));
}

Region::~Region() { release_storage(); }

// Each field is reset once its resource is gone, so a second call finds nothing to do. The file is
// removed only while owns_file_ is set; export_to clears that, so a saved file outlives the
// region.
void Region::release_storage() noexcept {
    os::unmap(mapping_base_, static_cast<std::size_t>(mapping_length_));
    mapping_base_ = nullptr;
    mapping_length_ = 0;
    data_ = nullptr;
    if (fd_ >= 0) (void)os::File(fd_).close();
    fd_ = -1;
    if (owns_file_) {
        std::error_code ignored;
        std::filesystem::remove(backing_path_, ignored);
        owns_file_ = false;
    }
}

Result<void> Region::set_size(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    return set_size_locked(bytes);
}

// Chooses the storage and reserves it. size_ is set last, so after a failure the region still
// counts as unsized and can be sized again.
Result<void> Region::set_size_locked(std::uint64_t bytes) {
    if (refuses_changes()) return fail(refused_read_only);
    if (size_ > 0) return fail("this region is already {} byte(s) — a region is sized once", size_);
    if (bytes == 0) return fail("a region of nought bytes cannot hold anything");
    // A region sealed before it had a size is torn with size 0, and acquire has to return it to
    // empty first.
    if (state_ != RegionState::empty || exported_) return fail("clear the unfinished region before sizing it");

    // A path that is already set decides for a file, even when the backing asks for memory.
    bool use_file = !backing_path_.empty();
    if (!use_file &&
        (backing_ == RegionBacking::file || (backing_ == RegionBacking::automatic && bytes >= region_file_threshold))) {
        backing_path_ = scratch_path();
        owns_file_ = true;
        use_file = true;
    }

    if (!use_file) {
        if (bytes > std::numeric_limits<std::size_t>::max())
            return fail("{} byte(s) could not be reserved: mapping failed ({})", bytes, EFBIG);
        auto base = os::map_anonymous(static_cast<std::size_t>(bytes));
        if (!base)
            return fail(
                fmt::format("{} byte(s) could not be reserved: mapping failed ({})", bytes, base.error().value()));
        // The requested length is kept, not the rounded one, because unmap does the same rounding
        // again.
        mapping_base_ = *base;
        mapping_length_ = bytes;
        data_ = static_cast<std::byte*>(*base);
    } else {
        // After a failure the scratch name is dropped, so the next attempt picks a fresh one and
        // the destructor does not remove a file this region never made. A path given by the caller
        // stays.
        auto forget_owned = [this] {
            if (owns_file_) {
                backing_path_.clear();
                owns_file_ = false;
            }
        };
        // An existing file refuses the region, so sizing cannot overwrite someone's data. The file
        // is readable and writable by its owner alone.
        auto file = os::create_exclusive(backing_path_, os::Access::read_write, 0600);
        if (!file) {
            auto message = path_error(backing_path_, file.error());
            forget_owned();
            return fail(message);
        }
        // A size beyond the signed range is passed on as -1, which set_length refuses, so it takes
        // the same cleanup path as a host error.
        const bool fits = bytes <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        auto sized = fits ? set_sparse_length(file->fd(), static_cast<std::int64_t>(bytes))
                          : set_sparse_length(file->fd(), -1);
        if (!sized) {
            // Built before forget_owned, which may clear the path the message names. The file can
            // be removed whoever chose the path, since it was created a few steps above.
            auto message = path_error(backing_path_, sized.error());
            file->close();
            std::error_code ignored;
            std::filesystem::remove(backing_path_, ignored);
            forget_owned();
            return fail(message);
        }
        // The bytes are moved with positioned reads and writes, never through a
        // shared mapping: a full disk or a file cut short by someone else then
        // gives an error instead of a SIGBUS.
        fd_ = file->release();
    }
    // Both start equal; export_to may later lower size_ to what arrived, while expected_ still
    // tells what was wanted.
    size_ = expected_ = bytes;
    return {};
}

std::uint64_t Region::size() const {
    std::lock_guard lock(mutex_);
    return size_;
}

std::uint64_t Region::filled() const {
    std::lock_guard lock(mutex_);
    return filled_locked();
}

std::uint64_t Region::holes() const {
    std::lock_guard lock(mutex_);
    return holes_locked();
}

std::uint64_t Region::received_prefix() const {
    std::lock_guard lock(mutex_);
    return prefix_locked();
}

RegionState Region::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::filesystem::path Region::backing_path() const {
    std::lock_guard lock(mutex_);
    return backing_path_;
}

// Everything is collected under one lock, so the numbers describe the same moment, which separate
// getter calls would not ensure.
RegionStatus Region::status() const {
    std::lock_guard lock(mutex_);
    RegionStatus s;
    s.size = size_;
    s.expected = expected_;
    s.filled = filled_locked();
    s.holes = holes_locked();
    s.state = state_;
    s.backing_path = backing_path_;
    s.region_id = id_;
    s.generation = generation_;
    s.readers = readers_;
    s.is_view = source_view_.pinned();
    s.read_only = read_only_;
    s.file_offset = file_offset_;
    s.received_prefix = prefix_locked();
    return s;
}

// A plain sum is right because the intervals do not overlap.
std::uint64_t Region::filled_locked() const noexcept {
    std::uint64_t sum = 0;
    for (const auto& i : intervals_) sum += i.end - i.begin;
    return sum;
}

// Starts with one gap before each interval, takes one off if the first begins at 0 and adds one if
// the last stops short of expected_. With 100 expected, [10,20) and [30,100) give 2. Nothing
// received is one hole.
std::uint64_t Region::holes_locked() const noexcept {
    if (intervals_.empty()) return expected_ > 0 ? 1 : 0;
    std::uint64_t n = intervals_.size();
    if (intervals_.front().begin == 0) --n;
    if (intervals_.back().end < expected_) ++n;
    return n;
}

std::uint64_t Region::prefix_locked() const noexcept {
    if (intervals_.empty() || intervals_.front().begin != 0) return 0;
    return intervals_.front().end;
}

// Keeps the list sorted, with no two intervals overlapping or touching; the counting and the
// completeness test rely on that. The range must not be empty. In-order arrival takes the first
// branch and just moves the last end, with no search.
void Region::mark_received(std::uint64_t begin, std::uint64_t end) {
    if (!intervals_.empty() && intervals_.back().end == begin) {
        intervals_.back().end = end;
        return;
    }
    // Only the neighbours of the new range can merge with it, so the list is
    // mended in place around the insertion point.
    auto at = std::lower_bound(intervals_.begin(), intervals_.end(), begin,
                               [](const Interval& i, std::uint64_t b) { return i.begin < b; });
    // Touching counts as overlapping. With [0,10) and [20,30), a new [10,20) extends the first to
    // 20, and the loop below then takes in the second, leaving [0,30).
    if (at != intervals_.begin() && std::prev(at)->end >= begin) {
        --at;
        at->end = std::max(at->end, end);
    } else {
        at = intervals_.insert(at, Interval{begin, end});
    }
    auto next = std::next(at);
    auto last = next;
    // A wide range can swallow several followers. The maximum keeps the longer end, since a
    // follower may end before or after the new range.
    while (last != intervals_.end() && last->begin <= at->end) {
        at->end = std::max(at->end, last->end);
        ++last;
    }
    intervals_.erase(next, last);
}

Result<void> Region::write(std::uint64_t offset, std::span<const std::byte> bytes) {
    std::lock_guard lock(mutex_);
    return write_locked(offset, bytes);
}

// Bytes already received may be written again while the region is filling. A failed file write
// records nothing, though part of the bytes may have reached the file.
Result<void> Region::write_locked(std::uint64_t offset, std::span<const std::byte> bytes) {
    if (refuses_changes()) return fail(refused_read_only);
    if (exported_) return fail("this region was saved as {} — it takes no more bytes", path_utf8(backing_path_));
    if (data_ == nullptr && fd_ < 0) return fail("this region has no size yet");
    if (state_ == RegionState::complete || state_ == RegionState::torn)
        return fail("this region has been sealed — clear it to use it again");
    // An empty write succeeds without a look at the offset, and an empty region stays empty rather
    // than filling.
    if (bytes.empty()) return {};
    if (offset > size_ || size_ - offset < bytes.size())
        return fail("{} byte(s) at {} would run past the end of {} byte(s)", bytes.size(), offset, size_);
    if (data_ != nullptr) {
        std::memcpy(data_ + offset, bytes.data(), bytes.size());
    } else if (auto ec = os::pwrite_all(fd_, bytes, file_offset_ + offset)) {
        return fail(path_error(backing_path_, ec));
    }
    // Recorded only after the bytes are stored, so an interval never covers bytes whose write
    // failed.
    mark_received(offset, offset + bytes.size());
    state_ = RegionState::filling;
    return {};
}

Result<std::size_t> Region::write_from(std::uint64_t offset, std::size_t length,
                                       const std::function<Result<std::size_t>(std::span<std::byte>)>& fill) {
    // The lock is held while fill runs, so other users of the region wait for it and fill must not
    // call back into the region. The result may be below length, for a file at most 1 MiB a call;
    // the caller goes on at offset plus the count.
    std::lock_guard lock(mutex_);
    // The same refusals as a write of length bytes, before fill is called.
    if (refuses_changes()) return fail(refused_read_only);
    if (exported_) return fail("this region was saved as {} — it takes no more bytes", path_utf8(backing_path_));
    if (data_ == nullptr && fd_ < 0) return fail("this region has no size yet");
    if (state_ == RegionState::complete || state_ == RegionState::torn)
        return fail("this region has been sealed — clear it to use it again");
    if (offset > size_ || size_ - offset < length)
        return fail("{} byte(s) at {} would run past the end of {} byte(s)", length, offset, size_);
    if (length == 0) return std::size_t{0};
    if (data_ == nullptr) {
        // A file-backed region takes the bytes through a buffer of at most 1 MiB, left
        // unfilled: the fill writes it.
        const std::size_t room = std::min(length, std::size_t{1} << 20);
        const auto buffer = std::make_unique_for_overwrite<std::byte[]>(room);
        const std::size_t got = INFRA_TRY(fill(std::span(buffer.get(), room)));
        // Checked before the bytes are used, as a larger count would read past the buffer. A count
        // of 0 passes and records nothing.
        if (got > room) return fail("a fill gave {} byte(s) into room for {}", got, room);
        INFRA_TRY(write_locked(offset, std::span<const std::byte>(buffer.get(), got)));
        return got;
    }
    // In memory the fill writes straight into the region without a copy. Bytes it touches beyond
    // the count it returns are not recorded as received.
    const std::size_t got = INFRA_TRY(fill(std::span(data_ + offset, length)));
    if (got > length) return fail("a fill gave {} byte(s) into room for {}", got, length);
    if (got > 0) {
        mark_received(offset, offset + got);
        state_ = RegionState::filling;
    }
    return got;
}

Result<std::uint64_t> Region::append(std::span<const std::byte> bytes) {
    std::lock_guard lock(mutex_);
    // Continues after the furthest byte received, not after the first gap: with [0,10) and [50,60)
    // the bytes go to 60.
    const std::uint64_t offset = intervals_.empty() ? 0 : intervals_.back().end;
    INFRA_TRY(write_locked(offset, bytes));
    return offset;
}

// Complete needs one interval covering the whole size, so a single missing byte, or no size at
// all, makes the region torn. Sealing again returns the earlier verdict, and writes are refused
// until acquire.
RegionState Region::seal() {
    std::lock_guard lock(mutex_);
    if (state_ == RegionState::complete || state_ == RegionState::torn) return state_;
    const bool whole = size_ > 0 && intervals_.size() == 1 && intervals_.front().begin == 0 &&
                       intervals_.front().end == size_;
    state_ = whole ? RegionState::complete : RegionState::torn;
    return state_;
}

// Starts over in the same storage and size. The old bytes are still there but no longer count as
// received, and the new generation makes view refuse captures of the old one.
Result<void> Region::acquire() {
    std::lock_guard lock(mutex_);
    if (refuses_changes()) return fail(refused_read_only);
    // Wrapping round to an earlier number would let a stale capture match again.
    if (generation_ == all_bits) return fail("this region has exhausted its generations; create another region");
    if (exported_) return fail("the region was exported; create another region to acquire again");
    ++generation_;
    intervals_.clear();
    state_ = RegionState::empty;
    return {};
}

// The caller holds the lock and has checked the range. A view region passes the read on and locks
// its source while keeping its own lock, so locks are taken from the view towards the source.
// Until_full gives all the bytes or an error, while one may give fewer.
Result<std::size_t> Region::copy_locked(std::uint64_t offset, std::span<std::byte> out, ReadCalls calls) const {
    if (out.empty()) return 0;
    if (source_view_.pinned()) {
        const Region& source = source_view_.pin_->region();
        std::lock_guard lock(source.mutex_);
        // Offsets add up along the way: byte 5 of a view starting at 100 is byte 105 of the
        // source, which then adds its own file_offset_ if it reads from a file.
        return source.copy_locked(source_view_.offset_ + offset, out, calls);
    }
    if (fd_ >= 0) {
        const auto at = file_offset_ + offset;
        if (calls == ReadCalls::one) {
            auto n = os::pread_some(fd_, out.first(std::min(out.size(), max_read_call)), at);
            if (!n) return fail(n.error().message());
            return *n;
        }
        auto n = os::pread_full(fd_, out, at);
        if (!n) return fail(path_error(backing_path_, n.error()));
        // The file lost bytes after the region took its size, so this is an error and not a short
        // answer.
        if (*n < out.size()) return fail(cut_short(backing_path_));
        return *n;
    }
    if (data_ == nullptr) return fail("this region has no size yet");
    std::memcpy(out.data(), data_ + offset, out.size());
    return out.size();
}

// A pinned region neither moves nor frees its storage, so the span outlives the lock.
std::span<const std::byte> Region::memory_locked(std::uint64_t offset, std::uint64_t length) const {
    if (source_view_.pinned()) {
        const Region& source = source_view_.pin_->region();
        std::lock_guard lock(source.mutex_);
        return source.memory_locked(source_view_.offset_ + offset, length);
    }
    // A file-backed region has no memory to point to; its readers copy the bytes out instead.
    if (data_ == nullptr) return {};
    return {data_ + offset, static_cast<std::size_t>(length)};
}

namespace {

std::span<std::byte> writable_bytes(std::string& s) { return std::as_writable_bytes(std::span(s.data(), s.size())); }

}  // namespace

// The limit is held against the full size, but only the bytes before the first gap are returned: a
// region of 100 with [0,40) received gives 40. An unsized region gives an empty string.
Result<std::string> Region::read_value(std::uint64_t limit) const {
    std::lock_guard lock(mutex_);
    if (size_ > limit)
        return fail("{} byte(s) — too big to read as a value; use a window, or `cp` it to a file", size_);
    std::string out(static_cast<std::size_t>(prefix_locked()), '\0');
    INFRA_TRY(copy_locked(0, writable_bytes(out), ReadCalls::until_full));
    return out;
}

Result<std::size_t> Region::read_prefix_into(std::span<std::byte> buffer, std::uint64_t offset) const {
    std::lock_guard lock(mutex_);
    const auto prefix = prefix_locked();
    // At or past the first gap the answer is 0 bytes, not an error, even if later bytes have
    // arrived.
    if (prefix == 0 || offset >= prefix) return 0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), prefix - offset));
    return copy_locked(offset, buffer.first(n), ReadCalls::until_full);
}

Result<std::string> Region::read_window(std::uint64_t offset, std::uint64_t length) const {
    std::lock_guard lock(mutex_);
    if (offset > size_ || size_ - offset < length) return fail("the requested window is outside the region");
    if (length == 0) return std::string();
    // One interval has to cover the window. That is enough, because touching intervals are merged,
    // and the sum cannot overflow after the range check above.
    const bool arrived = std::any_of(intervals_.begin(), intervals_.end(),
                                     [&](const Interval& i) { return i.begin <= offset && offset + length <= i.end; });
    if (!arrived) return fail("the requested window contains bytes that never arrived");
    std::string out(static_cast<std::size_t>(length), '\0');
    INFRA_TRY(copy_locked(offset, writable_bytes(out), ReadCalls::until_full));
    return out;
}

Result<std::string> Region::measurement_snapshot(std::uint64_t limit) const {
    std::lock_guard lock(mutex_);
    // Unlike read_value, which returns what has arrived so far, this gives the whole content or
    // nothing.
    if (state_ != RegionState::complete) return fail("seal a complete region before reading a measurement snapshot");
    if (size_ > limit) return fail("the complete capture exceeds the snapshot byte limit");
    std::string out(static_cast<std::size_t>(size_), '\0');
    INFRA_TRY(copy_locked(0, writable_bytes(out), ReadCalls::until_full));
    return out;
}

// Moves the backing file to target instead of copying it, so both must be on one file system. The
// open descriptor stays valid across the rename and the region can still be read, but takes no
// more writes.
Result<void> Region::export_to(const std::filesystem::path& target) {
    std::lock_guard lock(mutex_);
    if (refuses_changes()) return fail("this region is read-only or pinned by a reader; release readers or copy it");
    if (backing_path_.empty()) return fail("this region is in memory — copy it with `cp` instead");
    if (exported_) return fail("this region was already saved as {} — it is that file now", path_utf8(backing_path_));
    // A missing tail is allowed, a gap before or between received bytes is not, since the saved
    // file could not show it.
    if (intervals_.size() != 1 || intervals_.front().begin != 0)
        return fail("the capture has gaps; export its received intervals explicitly");
    const auto prefix = intervals_.front().end;
    const auto final_state = prefix == expected_ ? RegionState::complete : RegionState::torn;

    std::error_code ec;
    std::filesystem::rename(backing_path_, target, ec);
    if (ec) return fail("{} → {}: {}", path_utf8(backing_path_), path_utf8(target), ec.message());
    backing_path_ = target;
    // From here on the file belongs to whoever asked for it, and destroying the region leaves it
    // in place.
    owns_file_ = false;
    // Cuts off the part that never arrived. With 60 of 100 bytes received, the file and size_
    // become 60, while the state is torn because expected_ is still 100.
    if (fd_ >= 0 && prefix < size_) {
        if (auto cut = set_sparse_length(fd_, static_cast<std::int64_t>(prefix)); !cut) {
            // The file has already moved, so the region is marked as saved even though the call
            // reports an error; size_ keeps matching the uncut file.
            exported_ = true;
            state_ = final_state;
            return fail("saved at {}, but shortening the file failed: {}", path_utf8(target), cut.error().message());
        }
        size_ = prefix;
    }
    exported_ = true;
    state_ = final_state;
    return {};
}

Result<RegionView> Region::view(RegionCapture capture, std::uint64_t offset, std::optional<std::uint64_t> length) {
    // Taken before the lock, so on an early return the lock is released before this reference,
    // which might be the last one. A region not held by a shared pointer has none to give and is
    // refused.
    auto self = weak_from_this().lock();
    if (!self) return fail("a region view needs shared ownership; use region_at, Region::open or make_shared");
    std::lock_guard lock(mutex_);
    // The caller names the capture it saw; if acquire has run since, the generation differs and
    // the view is refused instead of showing other bytes.
    if (capture.region_id != id_ || capture.generation != generation_)
        return fail("the region contents were replaced; acquire the current capture explicitly");
    if (state_ != RegionState::complete) return fail("seal a complete region before acquiring a region view");
    if (offset > size_ || (length && size_ - offset < *length)) return fail("the requested view is outside the region");
    // Counted under the same lock as the checks, so no change can slip in between; the pin's
    // destructor takes the count back.
    ++readers_;
    RegionView out;
    out.pin_ = std::shared_ptr<RegionRead::Pin>(new RegionRead::Pin(std::move(self)));
    out.region_id_ = id_;
    out.generation_ = generation_;
    out.offset_ = offset;
    out.length_ = length ? *length : size_ - offset;
    return out;
}

// ---- imported host files --------------------------------------------------

Result<std::shared_ptr<Region>> import_file_window(const std::filesystem::path& path, std::uint64_t offset,
                                                   std::optional<std::uint64_t> length) {
    // Opens a window of an existing file as a complete, read-only region. On the failure paths the
    // local File closes the descriptor, and the region does not own the file, so the file stays.
    auto region = std::make_shared<Region>();
    std::lock_guard lock(region->mutex_);
    region->backing_path_ = path;
    region->read_only_ = true;
    region->file_offset_ = offset;
    auto file = os::open_existing(path, os::Access::read_only);
    if (!file) return fail(path_error(path, file.error()));
    auto st = os::status(file->fd());
    if (!st) return fail(path_error(path, st.error()));
    // Opening does not wait on a FIFO, so one can get this far and is turned away here, like a
    // device or a directory.
    if (!st->regular) return fail("region import needs a regular file with a known size");
    if (offset > st->size) return fail("the requested region window is outside the file");
    // With a file of 1000 bytes and offset 200, no length gives 800 and a length of 900 is
    // refused. An offset at the very end gives an empty region.
    auto rest = st->size - offset;
    if (length) {
        if (rest < *length) return fail("the requested region window is outside the file");
        rest = *length;
    }
    // The file is read in place with positioned reads rather than mapped, so a
    // file cut short by another program gives an error instead of a SIGBUS.
    region->fd_ = file->release();
    // The size is fixed at this moment; bytes added to the file later are not seen.
    region->size_ = region->expected_ = rest;
    if (rest > 0) region->intervals_.push_back({0, rest});
    region->state_ = RegionState::complete;
    return region;
}

// Writes the content to a new scratch file first and then imports it whole, so the region returned
// is complete and read-only.
Result<std::shared_ptr<Region>> write_scratch_file(const HostFileWriter& writer) {
    const auto path = scratch_path();
    INFRA_TRY(write_host_file(path, writer, ReplaceExisting::no, NewFileAccess::owner_only));
    auto region = import_file_window(path, 0, std::nullopt);
    if (!region) {
        std::error_code ignored;
        // The region does not own the file until the import has succeeded, so here it has to be
        // removed by hand.
        std::filesystem::remove(path, ignored);
        return fail(region.error());
    }
    // From now on destroying the region also deletes the scratch file.
    std::lock_guard lock((*region)->mutex_);
    (*region)->owns_file_ = true;
    return region;
}

}  // namespace infra
