/*
 * Drives a libarchive ZIP parser over a region view and frees it with the object. One constructor
 * reads a whole archive with seeking, the other reads forward from one local header; both choose
 * between bytes already in memory and callbacks that fill a buffer. The callbacks receive the
 * Reader as their context and share its position, so it must stay at one address while the parser
 * lives. Callers then step with next and skip_data, and library failures surface as exceptions
 * through check.
 */
#include "zipfs/reader.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "zipfs/error.hpp"
#include "zipfs/libarchive.hpp"

namespace zipfs {

namespace {

// The library keeps an errno beside its text; ours have none.
constexpr int no_errno = -1;

// The text is passed as an argument to "%s", not as the format, so a percent sign in a message is
// printed as it stands.
void set_library_error(archive* a, const std::string& text) {
    libarchive().archive_set_error(a, no_errno, "%s", text.c_str());
}

}  // namespace

// locale_ is the first member, so the thread's locale is switched before the parser exists and
// restored after it is freed. Since uselocale acts on the calling thread, a Reader has to be
// destroyed on the thread that made it.
Reader::Reader(infra::RegionView source) : source_(std::move(source)) {
    archive_ = libarchive().archive_read_new();
    if (archive_ == nullptr) fail("cannot allocate parser");
    int status = libarchive().archive_read_support_format_zip(archive_);
    if (status == ARCHIVE_OK) {
        const auto bytes = source_.bytes();
        // Without a pinned source the library is given a zero-length buffer.
        if (!source_.pinned()) {
            status = libarchive().archive_read_open_memory(archive_, "", 0);
        } else if (!bytes.empty() && source_.length() < memory_parse_limit) {
            memory_ = bytes;
            status = libarchive().archive_read_open_memory(archive_, bytes.data(), bytes.size());
        } else {
            // Taken when the bytes are not directly in memory or reach the limit; the comparison
            // is strict, so a source of exactly 64 MiB comes here.
            buffer_.resize(block_size);
            libarchive().archive_read_set_read_callback(archive_, &Reader::read);
            libarchive().archive_read_set_seek_callback(archive_, &Reader::seek);
            libarchive().archive_read_set_callback_data(archive_, this);
            status = libarchive().archive_read_open1(archive_);
        }
    }
    if (status != ARCHIVE_OK) {
        const char* text = libarchive().archive_error_string(archive_);
        // Copied into a string before the parser is freed, because the library's text belongs to
        // it.
        std::string message = text != nullptr && *text != '\0' ? text : "cannot open ZIP";
        // The destructor does not run when this constructor throws, so the parser has to be freed
        // by hand.
        libarchive().archive_read_free(archive_);
        archive_ = nullptr;
        fail(message);
    }
}

Reader::Reader(infra::RegionView source, std::uint64_t offset) : source_(std::move(source)), position_(offset) {
    // Before the parser exists: a constructor that throws frees nothing.
    if (offset > source_.length()) fail("ZIP seek outside source");
    archive_ = libarchive().archive_read_new();
    if (archive_ == nullptr) fail("cannot allocate parser");
    // Without a seek callback the library's directory reader never bids, so only the
    // forward reader is set up.
    int status = libarchive().archive_read_support_format_zip_streamable(archive_);
    if (status == ARCHIVE_OK) {
        const auto bytes = source_.bytes();
        // No seek callback: the library reads this entry forward, without the directory.
        if (!bytes.empty() && source_.length() < memory_parse_limit) {
            // The span covers the whole source, not just the part from offset; position_ alone
            // says where reading starts.
            memory_ = bytes;
            libarchive().archive_read_set_read_callback(archive_, &Reader::read_in_place);
        } else {
            buffer_.resize(block_size);
            libarchive().archive_read_set_read_callback(archive_, &Reader::read);
        }
        libarchive().archive_read_set_callback_data(archive_, this);
        status = libarchive().archive_read_open1(archive_);
    }
    if (status != ARCHIVE_OK) {
        const char* text = libarchive().archive_error_string(archive_);
        std::string message = text != nullptr && *text != '\0' ? text : "cannot open ZIP";
        libarchive().archive_read_free(archive_);
        archive_ = nullptr;
        fail(message);
    }
}

Reader::~Reader() {
    if (archive_ != nullptr) libarchive().archive_read_free(archive_);
}

void Reader::check(int status) const {
    if (status == ARCHIVE_OK) return;
    const char* text = libarchive().archive_error_string(archive_);
    fail(text != nullptr && *text != '\0' ? text : "invalid ZIP structure");
}

bool Reader::next(archive_entry*& entry) const {
    const int status = libarchive().archive_read_next_header(archive_, &entry);
    // The end has to be caught before check, which throws on every status but ARCHIVE_OK, warnings
    // included.
    if (status == ARCHIVE_EOF) return false;
    check(status);
    return true;
}

void Reader::skip_data() const { check(libarchive().archive_read_data_skip(archive_)); }

// Failed results and exceptions both become an error text and -1, since an exception must not
// unwind through the library's C code. A return of 0 means the end of the source.
long Reader::read(archive* a, void* self, const void** block) {
    auto& reader = *static_cast<Reader*>(self);
    try {
        // Each call overwrites buffer_, so a block lasts only until the next one. With full reads,
        // a 150000-byte source arrives as 65536, 65536 and 18928 bytes, then 0.
        auto got = reader.source_.read_at(reader.buffer_, reader.position_);
        if (!got) {
            set_library_error(a, "zip: " + got.error());
            return -1;
        }
        reader.position_ += *got;
        *block = reader.buffer_.data();
        return static_cast<long>(*got);
    } catch (const std::exception& e) {
        set_library_error(a, e.what());
        return -1;
    }
}

// The rest of the source in one block, in place, so stored data stays where it lies.
long Reader::read_in_place(archive*, void* self, const void** block) {
    auto& reader = *static_cast<Reader*>(self);
    // The min keeps a position past the end from wrapping the unsigned subtraction; rest is then
    // 0.
    const std::uint64_t rest = reader.memory_.size() - std::min<std::uint64_t>(reader.position_, reader.memory_.size());
    // The 1 GiB cap keeps the length within a long, even a 32-bit one.
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(rest, std::uint64_t{1} << 30));
    *block = reader.memory_.data() + reader.position_;
    reader.position_ += length;
    return static_cast<long>(length);
}

std::int64_t Reader::seek(archive* a, void* self, std::int64_t offset, int whence) {
    auto& reader = *static_cast<Reader*>(self);
    // An unpinned source counts as empty, so only a target of 0 is accepted for it.
    const auto length = static_cast<std::int64_t>(reader.source_.pinned() ? reader.source_.length() : 0);
    std::int64_t base = 0;
    // SEEK_SET leaves base at 0. With a length of 1000, SEEK_END and offset -100 give 900.
    if (whence == SEEK_CUR) base = static_cast<std::int64_t>(reader.position_);
    if (whence == SEEK_END) base = length;
    // Both terms are within the source or near it, so the sum does not overflow in practice;
    // the checks refuse whatever lands outside.
    const std::int64_t target = (offset > 0 && base > INT64_MAX - offset) || (offset < 0 && base < INT64_MIN - offset)
                                    ? -1
                                    : base + offset;
    // A target equal to length is allowed, as it is the end of the source; the -1 from the
    // overflow tests is refused here too.
    if (target < 0 || target > length) {
        set_library_error(a, "ZIP seek outside source");
        return -1;
    }
    reader.position_ = static_cast<std::uint64_t>(target);
    return target;
}

}  // namespace zipfs
