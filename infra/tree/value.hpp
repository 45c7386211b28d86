#pragma once
// Leaf nodes: in-memory values with a content revision and links.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/node.hpp"

namespace infra {

// Text that lives for the rest of the process (the program's embedded files): a value
// made of it reads it where it lies, with no copy, until a change replaces it.
struct StaticText {
    std::string_view text;
};

// A text with a content revision; every successful change raises it by one.
class MemValue : public Node {
public:
    MemValue() = default;
    explicit MemValue(std::string text) : text_(std::move(text)) {}
    explicit MemValue(StaticText text) : static_text_(text.text) {}

    std::optional<std::uint64_t> revision() const override;
    Result<ValueSnapshot> read_snapshot() override;
    Result<void> write_if(std::uint64_t expected_revision, std::string_view text) override;
    NodeKind kind() const override { return NodeKind::value; }
    Result<std::string> read() override;
    Result<std::size_t> read_into(std::span<std::byte> buffer, std::uint64_t offset) override;
    Result<void> write(std::string_view text) override;
    Result<void> append(std::string_view text) override;
    std::optional<std::uint64_t> size() const override;
    // The text while it is still the static one it was made with, which outlives the node:
    // a reader of a shipped file needs no copy of it.
    std::optional<std::string_view> static_text() const;

    void set_revision_for_testing(std::uint64_t revision);

private:
    Result<void> change(std::string_view text, bool append, const std::uint64_t* expected);
    std::string_view text_locked() const { return static_text_ ? *static_text_ : std::string_view(text_); }

    std::uint64_t revision_ = 0;
    mutable std::mutex mutex_;
    std::string text_;
    std::optional<std::string_view> static_text_;  // the text while it is still the static one
};

// A symbolic link: the target text exactly as given, resolved by whoever follows it.
class LinkNode : public Node {
public:
    LinkNode() = default;
    explicit LinkNode(std::string target) : target_(std::move(target)) {}

    std::optional<std::uint64_t> revision() const override;
    Result<ValueSnapshot> read_snapshot() override;
    Result<void> write_if(std::uint64_t expected_revision, std::string_view target) override;
    NodeKind kind() const override { return NodeKind::link; }
    Result<std::string> read() override;
    Result<void> write(std::string_view target) override;

    // The target text without the Result wrapper.
    std::string target() const;

    void set_revision_for_testing(std::uint64_t revision);

private:
    Result<void> change(std::string_view target, const std::uint64_t* expected);

    std::uint64_t revision_ = 0;
    mutable std::mutex mutex_;
    std::string target_;
};

// Tells the node's watchers of a write: the written text, and the revision when it has one.
void raise_written(Node& node, std::string_view data, std::optional<std::uint64_t> revision);

}  // namespace infra
