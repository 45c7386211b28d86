#pragma once
// Node addresses: an immutable-looking value type holding a normalised slash path,
// plus the pure text operations behind it and the per-thread current session.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace infra {

class Node;
class OwnerState;

class path {
public:
    // What `infra::bind` attaches to a path: the directory it stands for.
    struct Binding {
        std::weak_ptr<Node> directory;
        std::string address;
        std::uint64_t tree = 0;
        std::vector<std::shared_ptr<OwnerState>> owners;
    };

    path();  // the root "/"
    path(std::string_view text);
    path(const char* text);
    path(const std::string& text) : path(std::string_view(text)) {}

    path& operator/=(std::string_view text);

    std::string_view name() const noexcept;
    path parent() const;
    bool is_root() const noexcept { return text.size() == 1 && text[0] == '/'; }
    bool is_absolute() const noexcept { return !text.empty() && text[0] == '/'; }
    std::vector<std::string_view> segments() const;

    const std::string& str() const noexcept { return text; }

    friend bool operator==(const path& a, const path& b) noexcept { return a.text == b.text; }
    friend auto operator<=>(const path& a, const path& b) noexcept { return a.text <=> b.text; }

    std::shared_ptr<Binding> binding;  // null for an ordinary address
    std::string text;                  // always in normal form
};

path operator/(const path& base, std::string_view text);

std::optional<std::pair<path, std::string>> split_parent(const path& p);
path resolve_against(const path& address, const path& base);
path binding_base(const path& p);

std::vector<std::string_view> split_path(std::string_view text);
std::string normalize_path_text(std::string_view text);
std::string join_path_text(std::string_view left, std::string_view right);
std::string resolve_path_text(std::string_view base, std::string_view text);
std::string relative_text(std::string_view base, std::string_view target);

// The session directory the calling thread acts for ("/tty/self" stands for it).
std::string_view current_session() noexcept;
std::string_view swap_current_session(std::string_view address);
void set_current_session(std::string_view address);
void restore_current_session(std::string_view previous) noexcept;

// Readers of "key: value" description blocks.
std::string_view line_field(const std::string& text, std::string_view key);
bool has_line_field(const std::string& text, std::string_view key);
std::vector<std::string_view> line_field_keys(const std::string& text);

}  // namespace infra

template <>
struct std::hash<infra::path> {
    std::size_t operator()(const infra::path& p) const noexcept { return std::hash<std::string>{}(p.text); }
};
