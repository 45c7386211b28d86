#include "infra/tree/path.hpp"

#include <mutex>
#include <set>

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

// One pass straight into the result: a ".." takes back the last segment written, and
// only a relative address keeps the ".." that has nothing left to take back.
std::string normalize_path_text(std::string_view text) {
    const bool absolute = !text.empty() && text[0] == '/';
    std::string out;
    out.reserve(text.size() + 1);
    std::size_t ups = 0;  // length of the leading "../.." of a relative result
    for_each_segment(text, [&](std::string_view s) {
        if (s == ".") return;
        if (s == ".." && out.size() > ups) {
            const std::size_t slash = out.rfind('/');
            out.resize(slash == std::string::npos || slash < ups ? ups : slash);
            return;
        }
        if (s == "..") {
            if (absolute) return;
            if (!out.empty()) out.push_back('/');
            out.append(s);
            ups = out.size();
            return;
        }
        if (absolute || !out.empty()) out.push_back('/');
        out.append(s);
    });
    if (!absolute) return out;
    if (out.empty()) return "/";
    constexpr std::string_view self = "/tty/self";
    if (out.starts_with(self) && (out.size() == self.size() || out[self.size()] == '/') && !thread_session.empty()) {
        std::string_view session = trim_slashes(thread_session);
        std::string mapped;
        mapped.reserve(out.size() + session.size());
        mapped.push_back('/');
        mapped.append(session);
        mapped.append(std::string_view(out).substr(self.size()));
        return mapped;
    }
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
