#pragma once
// Leaf nodes: in-memory values with a content revision, links, verbs and script values.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "infra/node.hpp"

namespace infra {

struct Verb;

// A text with a content revision; every successful change raises it by one.
class MemValue : public Node {
public:
    MemValue() = default;
    explicit MemValue(std::string text) : text_(std::move(text)) {}

    std::optional<std::uint64_t> revision() const override;
    Result<ValueSnapshot> read_snapshot() override;
    Result<void> write_if(std::uint64_t expected_revision, std::string_view text) override;
    NodeKind kind() const override { return NodeKind::value; }
    Result<std::string> read() override;
    Result<std::size_t> read_into(std::span<std::byte> buffer, std::uint64_t offset) override;
    Result<void> write(std::string_view text) override;
    Result<void> append(std::string_view text) override;
    std::optional<std::uint64_t> size() const override;

    void set_revision_for_testing(std::uint64_t revision);

private:
    Result<void> change(std::string_view text, bool append, const std::uint64_t* expected);

    std::uint64_t revision_ = 0;
    mutable std::mutex mutex_;
    std::string text_;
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

using VerbRun = std::function<std::expected<int, std::string>(ExecContext&, const std::vector<std::string>&)>;

// A command: a native handler, or a script given as text or by the address of a script node.
class VerbNode : public Node {
public:
    explicit VerbNode(const Verb& declaration);
    VerbNode(std::string usage, VerbRun run);
    // A verb whose body is script text; usage defaults to a script verb's.
    static std::shared_ptr<VerbNode> script_verb(std::string body,
                                                 std::string usage = "— a verb published by a script");

    NodeKind kind() const override { return NodeKind::value; }
    bool executable() const override { return true; }
    int exec_kind() const override;
    Result<int> invoke(ExecContext& context, const std::vector<std::string>& words) override;
    Result<std::string> read() override;
    Meta meta() const override;

    const std::string& usage() const noexcept { return usage_; }
    const std::string& body() const noexcept { return body_; }
    const std::string& script() const noexcept { return script_; }

private:
    VerbNode() = default;

    std::string usage_;
    std::string body_;
    std::string script_;
    VerbRun run_;
};

// A value whose text is a script; readable and writable like a value, runnable like a command.
class ScriptValue : public Node {
public:
    ScriptValue() = default;
    explicit ScriptValue(std::string text) : text_(std::move(text)) {}

    NodeKind kind() const override { return NodeKind::value; }
    bool executable() const override { return true; }
    int exec_kind() const override { return 2; }
    Result<int> invoke(ExecContext& context, const std::vector<std::string>& words) override;
    Result<std::string> read() override;
    Result<void> write(std::string_view text) override;
    Result<void> append(std::string_view text) override;

private:
    mutable std::mutex mutex_;
    std::string text_;
};

}  // namespace infra
