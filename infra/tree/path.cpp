#include "infra/tree/path.hpp"

#include <mutex>
#include <set>

namespace infra {

namespace {

thread_local std::string_view thread_session;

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

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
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

// The normaliser's stack of segment views: inline for ordinary depths, so that building an
// address allocates only its result.
class SegmentStack {
public:
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    std::string_view back() const noexcept { return (*this)[size_ - 1]; }
    std::string_view operator[](std::size_t i) const noexcept {
        return i < inline_capacity ? inline_[i] : more_[i - inline_capacity];
    }
    void push_back(std::string_view s) {
        if (size_ < inline_capacity)
            inline_[size_] = s;
        else
            more_.push_back(s);
        ++size_;
    }
    void pop_back() noexcept {
        --size_;
        if (size_ >= inline_capacity) more_.pop_back();
    }
    template <typename F>
    void each_from(std::size_t first, F&& f) const {
        for (std::size_t i = first; i < size_; ++i) f(i, (*this)[i]);
    }

private:
    static constexpr std::size_t inline_capacity = 24;
    std::string_view inline_[inline_capacity];
    std::vector<std::string_view> more_;
    std::size_t size_ = 0;
};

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

std::string normalize_path_text(std::string_view text) {
    const bool absolute = !text.empty() && text[0] == '/';
    SegmentStack stack;
    for_each_segment(text, [&](std::string_view s) {
        if (s == ".") return;
        if (s == "..") {
            if (stack.empty()) {
                if (!absolute) stack.push_back(s);
            } else if (stack.back() == "..") {
                stack.push_back(s);
            } else {
                stack.pop_back();
            }
            return;
        }
        stack.push_back(s);
    });

    std::string out;
    if (absolute && stack.size() >= 2 && stack[0] == "tty" && stack[1] == "self" && !thread_session.empty()) {
        std::string_view session = trim_slashes(thread_session);
        out.reserve(text.size() + session.size() + 1);
        out.push_back('/');
        out.append(session);
        stack.each_from(2, [&](std::size_t, std::string_view seg) {
            out.push_back('/');
            out.append(seg);
        });
        return out;
    }
    if (absolute) {
        if (stack.empty()) return "/";
        out.reserve(text.size());
        stack.each_from(0, [&](std::size_t, std::string_view seg) {
            out.push_back('/');
            out.append(seg);
        });
        return out;
    }
    out.reserve(text.size());
    stack.each_from(0, [&](std::size_t i, std::string_view seg) {
        if (i) out.push_back('/');
        out.append(seg);
    });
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

path::path() : text("/") {}
path::path(std::string_view t) : text(normalize_path_text(t)) {}
path::path(const char* t) : path(std::string_view(t)) {}

path& path::operator/=(std::string_view more) {
    if (more.empty()) return *this;  // joining nothing leaves any normal text unchanged
    // The common case, one plain name, needs no normalising pass. Addresses under /tty
    // take the full road, which settles the current session.
    const bool plain = more != "." && more != ".." && more.find('/') == std::string_view::npos;
    if (plain && !text.starts_with("/tty")) {
        if (text.size() == 1 && text[0] == '/') text.clear();
        text.reserve(text.size() + 1 + more.size());
        text.push_back('/');
        text.append(more);
        return *this;
    }
    text = normalize_path_text(join_path_text(text, more));
    return *this;
}

path operator/(const path& base, std::string_view text) {
    path out = base;
    out /= text;
    return out;
}

std::string_view path::name() const noexcept {
    std::string_view t = text;
    std::size_t slash = t.rfind('/');
    if (slash == std::string_view::npos) return t;
    return t.substr(slash + 1);
}

path path::parent() const {
    path out;
    out.binding = binding;
    std::size_t slash = text.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        out.text = "/";
    } else {
        out.text.assign(text.data(), slash);
    }
    return out;
}

std::vector<std::string_view> path::segments() const { return split_path(text); }

std::optional<std::pair<path, std::string>> split_parent(const path& p) {
    if (p.is_root()) return std::nullopt;
    return std::pair<path, std::string>{p.parent(), std::string(p.name())};
}

path resolve_against(const path& address, const path& base) {
    path out;
    out.text = resolve_path_text(base.text, address.text);
    out.binding = address.binding;
    if (!out.binding && base.binding) {
        const std::string& bound = base.binding->address;
        const std::string& t = out.text;
        bool inside = (bound == "/" && !t.empty() && t[0] == '/') || t == bound ||
                      (t.size() > bound.size() && t.compare(0, bound.size(), bound) == 0 && t[bound.size()] == '/');
        if (inside) out.binding = base.binding;
    }
    return out;
}

path binding_base(const path& p) {
    if (!p.binding) return path();
    path out(p.binding->address);
    out.binding = p.binding;
    return out;
}

std::string_view current_session() noexcept { return thread_session; }

std::string_view swap_current_session(std::string_view address) {
    std::string_view previous = thread_session;
    thread_session = address.empty() ? std::string_view{} : intern(address);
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
