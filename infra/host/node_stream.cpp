/*
 * Bridges the standard streams to nodes found by address. Reading resolves the address once at
 * open and then refills a window from a snapshot or from the node at a running offset, until a
 * read of zero bytes ends the input. Writing only gathers text in memory; a flush stores the whole
 * of it as the node's value, and the destructor does so for text not yet stored. A failed open,
 * read or flush leaves its message in error().
 */
#include "infra/host/node_stream.hpp"

#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"

#include <algorithm>
#include <cstring>
#include <ios>

namespace infra {

// ---- input ----------------------------------------------------------------

ifstream::Buf::~Buf() { release_source(); }

void ifstream::Buf::release_source() noexcept {
    release_pins(source_.pins);
    source_.node.reset();
}

void ifstream::Buf::attach(NodeRef source) {
    release_source();
    source_ = std::move(source);
    attached_ = static_cast<bool>(source_);
    snapshot_.reset();
    if (attached_) {
        if (auto snap = source_->read_snapshot()) snapshot_ = std::move(snap->text);
    }
    offset_ = 0;
    ended_ = false;
    error_.clear();
    setg(nullptr, nullptr, nullptr);
}

void ifstream::Buf::fail(std::string error) {
    release_source();
    attached_ = false;
    snapshot_.reset();
    offset_ = 0;
    ended_ = true;
    error_ = std::move(error);
    setg(nullptr, nullptr, nullptr);
}

// Thrown rather than answered as end of file, so the stream's read functions set badbit and a
// failed read is not taken for a finished one; error_ keeps the message.
void ifstream::Buf::fail_read(std::string error) {
    error_ = std::move(error);
    ended_ = true;
    setg(nullptr, nullptr, nullptr);
    throw std::ios_base::failure(error_);
}

ifstream::Buf::int_type ifstream::Buf::underflow() {
    if (gptr() != nullptr && gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (ended_) return traits_type::eof();
    if (window_.size() < window_size) window_.resize(window_size);

    std::size_t count = 0;
    if (snapshot_) {
        if (offset_ < snapshot_->size()) {
            // A snapshot of 100000 bytes comes in windows of 65536 and 34464; the next call copies
            // nothing and ends the input.
            count = std::min<std::size_t>(window_size, snapshot_->size() - static_cast<std::size_t>(offset_));
            std::memcpy(window_.data(), snapshot_->data() + offset_, count);
        }
    } else {
        if (!attached_) fail_read("open a source before reading");
        auto n = source_->read_into(std::as_writable_bytes(std::span(window_.data(), window_.size())), offset_);
        if (!n) fail_read(n.error());
        // A larger count would set the get area past the end of the window.
        if (*n > window_.size()) fail_read("the provider returned more bytes than requested");
        count = *n;
    }
    if (count == 0) {
        ended_ = true;
        setg(nullptr, nullptr, nullptr);
        return traits_type::eof();
    }
    offset_ += count;
    setg(window_.data(), window_.data(), window_.data() + count);
    return traits_type::to_int_type(window_[0]);
}

// The base is built before buf_ exists, so it starts with no buffer and gets it in the body; rdbuf
// also clears the badbit that a null buffer sets.
ifstream::ifstream() : std::istream(nullptr) { rdbuf(&buf_); }

ifstream::ifstream(const path& address) : ifstream() { open(address); }

void ifstream::open(const path& address) {
    clear();
    open_ = false;
    auto resolved = resolve(address);
    if (!resolved) {
        buf_.fail(resolved.error());
        setstate(std::ios_base::failbit);
        return;
    }
    buf_.attach(std::move(*resolved));
    open_ = true;
}

// ---- output ---------------------------------------------------------------

ofstream::Buf::~Buf() = default;

void ofstream::Buf::reset(const path& target) {
    target_ = target;
    text_.clear();
    error_.clear();
    dirty_ = false;
    stored_ = false;
}

std::streamsize ofstream::Buf::xsputn(const char* s, std::streamsize n) {
    if (n <= 0) return 0;
    text_.append(s, static_cast<std::size_t>(n));
    dirty_ = true;
    return n;
}

ofstream::Buf::int_type ofstream::Buf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    text_.push_back(traits_type::to_char_type(c));
    dirty_ = true;
    return c;
}

int ofstream::Buf::sync() {
    // A stream not yet stored goes on even with no text, so an explicit flush right after open
    // stores an empty value.
    if (!dirty_ && stored_) return 0;
    error_.clear();
    if (!infra::exists(target_)) {
        if (auto made = infra::unchecked::mkvalue(target_, "", nullptr); !made) {
            error_ = made.error();
            return -1;
        }
    }
    // text_ is kept after storing: "ab", a flush, "c" and a flush store "ab" and then "abc".
    if (auto written = infra::unchecked::write(target_, text_); !written) {
        error_ = written.error();
        return -1;
    }
    dirty_ = false;
    stored_ = true;
    return 0;
}

ofstream::ofstream() : std::ostream(nullptr) { rdbuf(&buf_); }

ofstream::ofstream(const path& address) : ofstream() { open(address); }

ofstream::~ofstream() {
    if (!open_ || !buf_.unstored()) return;
    try {
        buf_.pubsync();
    } catch (...) {}
}

void ofstream::open(const path& address) {
    clear();
    buf_.reset(address);
    open_ = true;
}

}  // namespace infra
