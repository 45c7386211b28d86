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
    bool is_root() const noexcept { return text_.size() == 1 && text_[0] == '/'; }
    bool is_absolute() const noexcept { return !text_.empty() && text_[0] == '/'; }
    std::vector<std::string_view> segments() const;

    // Always in normal form.
    const std::string& str() const noexcept { return text_; }
    // The directory the address stands for; null for an ordinary address.
    const std::shared_ptr<Binding>& binding() const noexcept { return binding_; }
    // The same text standing for `binding`'s directory (null: an ordinary address).
    path with_binding(std::shared_ptr<Binding> binding) const& {
        path out = *this;
        out.binding_ = std::move(binding);
        return out;
    }
    path with_binding(std::shared_ptr<Binding> binding) && {
        binding_ = std::move(binding);
        return std::move(*this);
    }

    friend bool operator==(const path& a, const path& b) noexcept { return a.text_ == b.text_; }
    friend auto operator<=>(const path& a, const path& b) noexcept { return a.text_ <=> b.text_; }

private:
    friend path resolve_against(const path& address, const path& base);
    friend path binding_base(const path& p);

    std::shared_ptr<Binding> binding_;
    std::string text_;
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
    std::size_t operator()(const infra::path& p) const noexcept { return std::hash<std::string>{}(p.str()); }
};
