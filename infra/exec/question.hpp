#pragma once
// A question put to whoever answers a session. It exists as an object shared
// with the context's question handler and as /tty/<session>/question/<id>/,
// so any party can read it and answer it by writing a node; both stay in step.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/exec/choice_heading.hpp"
#include "infra/tree/result.hpp"

namespace infra {

class ExecContext;
class MemDir;
struct InterruptFlag;

struct QuestionSpec {
    std::string text;
    std::vector<std::string> choices;  // empty for a free-text question
    std::string initial;               // taken for an empty answer
    std::string display;               // how to show it: "dialog", "cursor", "plain" or any hint
};

inline constexpr std::size_t max_answer_bytes = 65536;

class Question {
public:
    // The headings name the sections the choices fall in, in order (a sectioned block's).
    explicit Question(QuestionSpec spec, std::vector<ChoiceHeading> sections = {});
    Question(const Question&) = delete;
    Question& operator=(const Question&) = delete;

    const std::string text;
    const std::vector<std::string> choices;
    const std::string initial;
    const std::string display;
    const std::vector<ChoiceHeading> headings;

    bool is_open() const;
    // An empty text stands for the initial answer; a choice question takes
    // only a displayed number.
    Result<void> answer(std::string_view text);
    Result<void> cancel(std::string reason);
    // Blocks until answered or cancelled, or until the run is interrupted
    // (looked at every 20 ms); the answer, or the reason as the error.
    Result<std::string> wait(const InterruptFlag* run);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    std::string answer_;
    std::string reason_;
};

// Publishes the question under the context's session, hands it to the
// context's handler and waits; one question per session at a time.
Result<std::string> ask(ExecContext& context, QuestionSpec spec, std::vector<ChoiceHeading> headings = {});

// A displayed choice number (digits only, 1..count) as that number.
std::optional<std::size_t> parse_choice_number(std::string_view text, std::size_t count);

// Hangs a read-only value holding the text under the name.
Result<void> add_fixed_text(MemDir& dir, std::string_view name, std::string text);

}  // namespace infra
