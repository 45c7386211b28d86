#pragma once
// Runnable leaf nodes: verbs with a native handler or a script body, and script values.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/exec/exec_context.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/value.hpp"

namespace infra {

using VerbRun = std::function<Result<int>(ExecContext&, const std::vector<std::string>&)>;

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
    ExecKind exec_kind() const override;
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
    explicit ScriptValue(StaticText text) : static_text_(text.text) {}

    NodeKind kind() const override { return NodeKind::value; }
    bool executable() const override { return true; }
    ExecKind exec_kind() const override { return ExecKind::script; }
    Result<int> invoke(ExecContext& context, const std::vector<std::string>& words) override;
    Result<std::string> read() override;
    Result<void> write(std::string_view text) override;
    Result<void> append(std::string_view text) override;

private:
    std::string text_locked() const { return static_text_ ? std::string(*static_text_) : text_; }

    mutable std::mutex mutex_;
    std::string text_;
    std::optional<std::string_view> static_text_;  // the text while it is still the static one
};

}  // namespace infra
