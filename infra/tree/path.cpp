#include "infra/tree/path.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "infra/tree/value_text.hpp"

namespace infra {

namespace {

// Initial-exec, as every line reads it: the library is loaded with the program, so the
// variable sits at a fixed offset from the thread pointer and needs no call into the loader.
[[gnu::tls_model("initial-exec")]] thread_local std::string_view thread_session;

struct InternSet {
    std::mutex mutex;
    std::set<std::string, std::less<>> texts;
};

InternSet& intern_set() {
    static InternSet* set = new InternSet;  // views into it must outlive every static destructor
    return *set;
}

std::string_view intern(std::string_view text) {
    InternSet& set = intern_set();
    std::lock_guard lock(set.mutex);
    auto it = set.texts.find(text);
    if (it == set.texts.end()) it = set.texts.emplace(text).first;
    return *it;
}

// Calls f(key, value) for every line holding a colon; stops when f returns true.
template <typename F>
void for_each_field(std::string_view text, F&& f) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (f(trim(line.substr(0, colon)), trim(line.substr(colon + 1)))) return;
    }
}

template <typename F>
void for_each_segment(std::string_view text, F&& f) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        while (i < n && text[i] == '/') ++i;
        if (i == n) break;
        std::size_t start = i;
        while (i < n && text[i] != '/') ++i;
        f(text.substr(start, i - start));
    }
}

std::string_view trim_slashes(std::string_view s) noexcept {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

}  // namespace

std::vector<std::string_view> split_path(std::string_view text) {
    std::vector<std::string_view> out;
    for_each_segment(text, [&](std::string_view s) { out.push_back(s); });
    return out;
}

namespace {

// Whether text is already in normal form: no empty, "." or ".." segment and no trailing
// slash ("/" alone excepted). Most addresses arrive so and are only copied.
bool normal_segments(std::string_view text) noexcept {
    const char* p = text.data();
    const char* const end = p + text.size();
    if (p == end) return true;
    if (*p == '/' && ++p == end) return true;
    for (const char* segment = p;; ++p) {
        if (p != end && *p != '/') continue;
        const auto size = static_cast<std::size_t>(p - segment);
        if (size == 0) return false;
        if (segment[0] == '.' && (size == 1 || (size == 2 && segment[1] == '.'))) return false;
        if (p == end) return true;
        segment = p + 1;
    }
}

constexpr std::uint64_t lane_ones = 0x0101010101010101;
constexpr std::uint64_t lane_highs = 0x8080808080808080;

// The high bit of each byte of x that is zero, and possibly of bytes above one that is.
constexpr std::uint64_t zero_lanes(std::uint64_t x) noexcept { return (x - lane_ones) & ~x & lane_highs; }

std::uint64_t load_word(const char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// Whether a slash is followed by a dot or a slash somewhere (or may be: the test of eight
// bytes at a time can also fire just after such a pair). Only then are segments looked at.
bool slash_then_dot_or_slash(const char* p, std::size_t n) noexcept {
    if (n < 9) {
        for (std::size_t k = 0; k + 1 < n; ++k)
            if (p[k] == '/' && (p[k + 1] == '.' || p[k + 1] == '/')) return true;
        return false;
    }
    for (std::size_t i = 0;; i += 8) {
        if (i + 9 > n) i = n - 9;  // the last block overlaps the one before
        const std::uint64_t here = load_word(p + i);
        const std::uint64_t next = load_word(p + i + 1);
        const std::uint64_t slash = zero_lanes(here ^ (lane_ones * '/'));
        const std::uint64_t follows = zero_lanes(next ^ (lane_ones * '.')) | zero_lanes(next ^ (lane_ones * '/'));
        if ((slash & follows) != 0) return true;
        if (i + 9 == n) return false;
    }
}

bool already_normal(std::string_view text) noexcept {
    const std::size_t n = text.size();
    if (n <= 1) return n == 0 || text[0] != '.';
    if (text[n - 1] == '/') return false;
    if (text[0] == '.' && (text[1] == '/' || (text[1] == '.' && (n == 2 || text[2] == '/')))) return false;
    return !slash_then_dot_or_slash(text.data(), n) || normal_segments(text);
}

// An absolute address under /tty/self, which names the thread's own session.
bool names_own_session(std::string_view out) noexcept {
    constexpr std::string_view self = "/tty/self";
    return out.starts_with(self) && (out.size() == self.size() || out[self.size()] == '/') && !thread_session.empty();
}

std::string own_session(std::string_view out) {
    std::string_view session = trim_slashes(thread_session);
    constexpr std::size_t self = std::string_view("/tty/self").size();
    std::string mapped;
    mapped.reserve(out.size() + session.size());
    mapped.push_back('/');
    mapped.append(session);
    mapped.append(out.substr(self));
    return mapped;
}

// A relative text, in one pass into a buffer of the input's size, which the result never
// exceeds: every segment written follows a separator of the input. A ".." takes back the last segment
// written, and only a relative address keeps the ".." that has nothing left to take back.
std::size_t normalise_into(char* out, std::string_view text) noexcept {
    const char* p = text.data();
    const char* const end = p + text.size();
    const bool absolute = p != end && *p == '/';
    std::size_t size = 0;
    std::size_t ups = 0;  // length of the leading "../.." of a relative result
    while (p != end) {
        while (p != end && *p == '/') ++p;
        if (p == end) break;
        // Written first and judged after: most segments stay.
        const std::size_t before = size;
        if (absolute || size != 0) out[size++] = '/';
        const std::size_t start = size;
        // Eight bytes at a time while no slash is among them: the result is never longer
        // than what was read, so a whole word always fits.
        while (end - p >= 8) {
            const std::uint64_t word = load_word(p);
            if (zero_lanes(word ^ (lane_ones * '/')) != 0) break;
            std::memcpy(out + size, &word, 8);
            size += 8;
            p += 8;
        }
        while (p != end && *p != '/') out[size++] = *p++;
        const std::size_t length = size - start;
        if (out[start] != '.' || length > 2 || (length == 2 && out[start + 1] != '.')) continue;
        size = before;
        if (length == 1) continue;
        if (size > ups) {
            std::size_t slash = size;
            while (slash > 0 && out[slash - 1] != '/') --slash;
            size = slash == 0 || slash - 1 < ups ? ups : slash - 1;
        } else if (!absolute) {
            if (size != 0) out[size++] = '/';
            out[size++] = '.';
            out[size++] = '.';
            ups = size;
        }
    }
    if (absolute && size == 0) out[size++] = '/';
    return size;
}

// Copies n bytes to `to` (a buffer apart from `from` with as much room after it as the input
// has after `from`), a word at a time while a whole word lies inside the input.
void copy_run(char* to, const char* from, std::size_t n, const char* end) noexcept {
    if (static_cast<std::size_t>(end - from) < ((n + 7) & ~std::size_t{7})) {
        std::memcpy(to, from, n);
        return;
    }
    for (std::size_t k = 0; k < n; k += 8) {
        const std::uint64_t word = load_word(from + k);
        std::memcpy(to + k, &word, 8);
    }
}

// An absolute text, normalised as the runs between its marks (a slash followed by a slash
// or a dot, or ending the text) copied as they stand: what a mark drops is an empty or "."
// segment, or a ".." with the segment written before it.
class AbsoluteRuns {
public:
    AbsoluteRuns(char* out, std::string_view text) noexcept : out_(out), in_(text.data()), n_(text.size()) {}

    // c: where a slash may be followed by a slash or a dot; the scans below may also name
    // a place that is not one, or one already dropped.
    [[gnu::always_inline]] void mark(std::size_t c) noexcept {
        if (c < run_ || in_[c] != '/') return;
        std::size_t drops = 1;
        if (c + 1 < n_ && in_[c + 1] != '/') {
            if (in_[c + 1] != '.') return;
            if (c + 2 == n_ || in_[c + 2] == '/') {
                drops = 2;
            } else if (in_[c + 2] == '.' && (c + 3 == n_ || in_[c + 3] == '/')) {
                drops = 3;
            } else {
                return;  // a name that starts with a dot
            }
        }
        copy_run(out_ + size_, in_ + run_, c - run_, in_ + n_);
        size_ += c - run_;
        run_ = c + drops;
        if (drops == 3) {
            while (size_ > 0 && out_[size_ - 1] != '/') --size_;
            if (size_ > 0) --size_;
        }
    }

    std::size_t finish() noexcept {
        if (n_ != 0 && in_[n_ - 1] == '/') mark(n_ - 1);
        copy_run(out_ + size_, in_ + run_, n_ - run_, in_ + n_);
        size_ += n_ - run_;
        if (size_ == 0) out_[size_++] = '/';
        return size_;
    }

private:
    char* out_;
    const char* in_;
    std::size_t n_;
    std::size_t size_ = 0;
    std::size_t run_ = 0;  // the first byte of the input neither copied nor dropped
};

// One pass that finds the marks sixteen bytes at a time (where the machine has it), then
// eight, then byte by byte for a text under nine bytes. The result is never longer than the
// input, and every byte written comes from a byte read at or after its place.
std::size_t normalise_absolute_into(char* out, std::string_view text) noexcept {
    AbsoluteRuns runs(out, text);
    const char* const in = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;  // every mark before i has been given to runs
#if defined(__SSE2__)
    for (; i + 17 <= n; i += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 1));
        const __m128i follows = _mm_or_si128(_mm_cmpeq_epi8(next, _mm_set1_epi8('.')),
                                             _mm_cmpeq_epi8(next, _mm_set1_epi8('/')));
        auto marks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, _mm_set1_epi8('/'))) &
                                           _mm_movemask_epi8(follows));
        for (; marks != 0; marks &= marks - 1) runs.mark(i + static_cast<std::size_t>(std::countr_zero(marks)));
    }
#endif
    if (n < 9) {
        for (std::size_t c = i; c + 1 < n; ++c)
            if (in[c] == '/' && (in[c + 1] == '/' || in[c + 1] == '.')) runs.mark(c);
    } else {
        for (; i + 1 < n; i += 8) {
            if (i + 9 > n) i = n - 9;  // the last block overlaps the one before
            const std::uint64_t here = load_word(in + i);
            const std::uint64_t next = load_word(in + i + 1);
            std::uint64_t marks = zero_lanes(here ^ (lane_ones * '/')) &
                                  (zero_lanes(next ^ (lane_ones * '.')) | zero_lanes(next ^ (lane_ones * '/')));
            for (; marks != 0; marks &= marks - 1) runs.mark(i + static_cast<std::size_t>(std::countr_zero(marks)) / 8);
        }
    }
    return runs.finish();
}

}  // namespace

std::string normalize_path_text(std::string_view text) {
    const bool absolute = !text.empty() && text[0] == '/';
    if (already_normal(text)) {
        if (absolute && names_own_session(text)) return own_session(text);
        return std::string(text);
    }
    std::string out;
    if (!absolute) {
        out.resize_and_overwrite(text.size(),
                                 [text](char* buffer, std::size_t) { return normalise_into(buffer, text); });
        return out;
    }
    out.resize_and_overwrite(text.size(),
                             [text](char* buffer, std::size_t) { return normalise_absolute_into(buffer, text); });
    if (names_own_session(out)) return own_session(out);
    return out;
}

std::string join_path_text(std::string_view left, std::string_view right) {
    std::string out;
    out.reserve(left.size() + right.size() + 1);
    out.append(left);
    if (!out.empty() && out.back() == '/') out.pop_back();
    if (right.empty() || right == "/") return out;
    if (right.front() == '/') right.remove_prefix(1);
    out.push_back('/');
    out.append(right);
    return out;
}

std::string resolve_path_text(std::string_view base, std::string_view text) {
    if (text.empty()) return normalize_path_text(base);
    if (text.front() == '/') return normalize_path_text(text);
    return normalize_path_text(join_path_text(base, text));
}

std::string relative_text(std::string_view base, std::string_view target) {
    const std::string from = resolve_path_text("/", base);
    const std::string to = resolve_path_text(from, target);
    const auto a = split_path(from);
    const auto b = split_path(to);
    std::size_t common = 0;
    while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
    std::string out;
    for (std::size_t i = common; i < a.size(); ++i) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
    }
    for (std::size_t i = common; i < b.size(); ++i) {
        if (!out.empty()) out.push_back('/');
        out.append(b[i]);
    }
    if (out.empty()) return ".";
    return out;
}

path::path() : text_("/") {}
path::path(std::string_view t) : text_(normalize_path_text(t)) {}
path::path(const char* t) : path(std::string_view(t)) {}

path& path::operator/=(std::string_view more) {
    if (more.empty()) return *this;  // joining nothing leaves any normal text unchanged
    // The common case, one plain name, needs no normalising pass. Addresses under /tty
    // take the full road, which settles the current session.
    const bool plain = more != "." && more != ".." && more.find('/') == std::string_view::npos;
    if (plain && !text_.starts_with("/tty")) {
        if (text_.size() == 1 && text_[0] == '/') text_.clear();
        text_.reserve(text_.size() + 1 + more.size());
        text_.push_back('/');
        text_.append(more);
        return *this;
    }
    text_ = normalize_path_text(join_path_text(text_, more));
    return *this;
}

path operator/(const path& base, std::string_view text) {
    path out = base;
    out /= text;
    return out;
}

std::string_view path::name() const noexcept {
    std::string_view t = text_;
    std::size_t slash = t.rfind('/');
    if (slash == std::string_view::npos) return t;
    return t.substr(slash + 1);
}

path path::parent() const {
    path out;
    out.binding_ = binding_;
    std::size_t slash = text_.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        out.text_ = "/";
    } else {
        out.text_.assign(text_.data(), slash);
    }
    return out;
}

std::vector<std::string_view> path::segments() const { return split_path(text_); }

std::optional<std::pair<path, std::string>> split_parent(const path& p) {
    if (p.is_root()) return std::nullopt;
    return std::pair<path, std::string>{p.parent(), std::string(p.name())};
}

path resolve_against(const path& address, const path& base) {
    path out;
    out.text_ = resolve_path_text(base.text_, address.text_);
    out.binding_ = address.binding_;
    if (!out.binding_ && base.binding_) {
        const std::string& bound = base.binding_->address;
        const std::string& t = out.text_;
        bool inside = (bound == "/" && !t.empty() && t[0] == '/') || t == bound ||
                      (t.size() > bound.size() && t.compare(0, bound.size(), bound) == 0 && t[bound.size()] == '/');
        if (inside) out.binding_ = base.binding_;
    }
    return out;
}

path binding_base(const path& p) {
    if (!p.binding_) return path();
    path out(p.binding_->address);
    out.binding_ = p.binding_;
    return out;
}

std::string_view current_session() noexcept { return thread_session; }

std::string_view swap_current_session(std::string_view address) {
    // Interned texts live as long as the process, so the last one this thread interned
    // can be handed out again without the intern set's lock.
    [[gnu::tls_model("initial-exec")]] thread_local std::string_view last_interned;
    std::string_view previous = thread_session;
    if (address.empty()) {
        thread_session = {};
    } else if (address == last_interned) {
        thread_session = last_interned;
    } else {
        thread_session = intern(address);
        last_interned = thread_session;
    }
    return previous;
}

void set_current_session(std::string_view address) { swap_current_session(address); }

void restore_current_session(std::string_view previous) noexcept { thread_session = previous; }

std::string_view line_field(const std::string& text, std::string_view key) {
    std::string_view found;
    for_each_field(text, [&](std::string_view k, std::string_view v) {
        if (k == key && !v.empty()) {
            found = v;
            return true;
        }
        return false;
    });
    return found;
}

bool has_line_field(const std::string& text, std::string_view key) {
    bool found = false;
    for_each_field(text, [&](std::string_view k, std::string_view) { return found = (k == key); });
    return found;
}

std::vector<std::string_view> line_field_keys(const std::string& text) {
    std::vector<std::string_view> keys;
    for_each_field(text, [&](std::string_view k, std::string_view) {
        keys.push_back(k);
        return false;
    });
    return keys;
}

}  // namespace infra
