#pragma once
// The nodes that show a session's live state under /tty/<name> as words:
// ctrl/dialog, ctrl/ui, asking, ctrl/privilege and ctrl/interrupt.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "infra/exec/presentation.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/result.hpp"

namespace infra {

class ExecContext;
struct InterruptFlag;

std::string_view session_mode_name(Dialog dialog) noexcept;
std::optional<Dialog> parse_session_mode(std::string_view word) noexcept;
std::string_view prompt_style_name(Draw draw) noexcept;
std::optional<Draw> parse_prompt_style(std::string_view word) noexcept;

struct PresentationWord {
    PresentationOverride set;
    bool recognised = false;
};
// "ui", "cli", "cursor" or "plain", exactly.
PresentationWord parse_presentation_word(std::string_view word) noexcept;

// Each node keeps the session's shared state alive through `keep`, so a node
// that outlives its session still reads valid cells.

// A presentation cell shown as its word; a write takes exactly one of the words.
template <typename T>
class WordCellNode : public Node {
public:
    struct Words {
        std::string_view (*name)(T) noexcept;
        std::optional<T> (*parse)(std::string_view) noexcept;
        const char* refusal;
        const char* caption;
        const char* hint;
        const char* values;  // the words, for panels
    };

    WordCellNode(const Words& words, std::shared_ptr<std::atomic<T>> cell, std::shared_ptr<const void> keep)
        : words_(words), cell_(std::move(cell)), keep_(std::move(keep)) {}
    NodeKind kind() const override { return NodeKind::value; }
    Result<std::string> read() override;
    Result<void> write(std::string_view text) override;
    Meta meta() const override;

private:
    const Words& words_;
    std::shared_ptr<std::atomic<T>> cell_;
    std::shared_ptr<const void> keep_;
};

class DialogNode : public WordCellNode<Dialog> {
public:
    DialogNode(std::shared_ptr<std::atomic<Dialog>> cell, std::shared_ptr<const void> keep);
};

class DrawNode : public WordCellNode<Draw> {
public:
    DrawNode(std::shared_ptr<std::atomic<Draw>> cell, std::shared_ptr<const void> keep);
};

extern template class WordCellNode<Dialog>;
extern template class WordCellNode<Draw>;

class AskingNode : public Node {
public:
    AskingNode(const ExecContext* context, std::shared_ptr<const void> keep)
        : context_(context), keep_(std::move(keep)) {}
    NodeKind kind() const override { return NodeKind::value; }
    Result<std::string> read() override;
    Result<void> write(std::string_view text) override;
    Meta meta() const override;

private:
    const ExecContext* context_;
    std::shared_ptr<const void> keep_;
};

// Writes are judged by the level of the session the writing thread acts for:
// lowering or keeping always works, raising only up to the writer's own level,
// and another session's level only from root. Raising further is `su`'s work.
class PrivilegeNode : public Node {
public:
    PrivilegeNode(std::shared_ptr<std::atomic<Privilege>> cell, std::string session, std::shared_ptr<const void> keep)
        : cell_(std::move(cell)), session_(std::move(session)), keep_(std::move(keep)) {}
    NodeKind kind() const override { return NodeKind::value; }
    Result<std::string> read() override;
    Result<void> write(std::string_view text) override;

private:
    std::shared_ptr<std::atomic<Privilege>> cell_;
    std::string session_;
    std::shared_ptr<const void> keep_;
};

class InterruptNode : public Node {
public:
    InterruptNode(std::shared_ptr<InterruptFlag> flag, std::shared_ptr<const void> keep)
        : flag_(std::move(flag)), keep_(std::move(keep)) {}
    NodeKind kind() const override { return NodeKind::value; }
    Result<std::string> read() override;
    Result<void> write(std::string_view text) override;

private:
    std::shared_ptr<InterruptFlag> flag_;
    std::shared_ptr<const void> keep_;
};

}  // namespace infra
