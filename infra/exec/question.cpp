/*
 * Puts a question to whoever answers a session and blocks the asking thread until it is settled.
 * ask fills a directory, publishes it under the session, hands the same Question to the front
 * end's handler and waits. A write to `answer` or `cancel` reaches that Question through Reply, so
 * handler and node writers compete for one outcome and the first accepted one closes it. The mutex
 * guards the open flag, answer and reason; Closing withdraws the directory once ask leaves.
 */
#include "infra/exec/question.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "infra/exec/exec_context.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/instance_names.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"

namespace infra {

namespace {

// `answer` and `cancel` under a question's directory: written, never read.
class Reply : public Node {
public:
    Reply(std::shared_ptr<Question> question, bool cancels) : question_(std::move(question)), cancels_(cancels) {}
    ~Reply() override = default;

    NodeKind kind() const override { return NodeKind::value; }

    Result<void> write(std::string_view text) override {
        if (cancels_) {
            if (text != "1") return fail("write 1 to cancel this question");
            INFRA_TRY(question_->cancel("cancelled"));
        } else {
            INFRA_TRY(question_->answer(text));
        }
        // By now the asker has been woken, and its Closing may be retracting the directory; keep
        // holds this node alive until notify returns.
        auto keep = shared_from_this();
        Event event;
        event.kind = event_kind::written;
        event.data = text;
        notify(event);
        return {};
    }

private:
    std::shared_ptr<Question> question_;
    bool cancels_;
};

// Ends the question and takes its directory down on every way out of ask.
struct Closing {
    std::shared_ptr<Question> question;
    std::shared_ptr<Node> session;
    std::shared_ptr<Node> holder;
    // After an answer this cancel is refused and the refusal dropped; after an exception from the
    // handler it is what ends the question for late writers.
    ~Closing() {
        (void)question->cancel("question closed");
        try {
            session->retract("question", holder);
        } catch (...) {
            // A watcher of the session directory threw; the entry is gone either way.
        }
    }
};

}  // namespace

Question::Question(QuestionSpec spec, std::vector<ChoiceHeading> sections)
    : text(std::move(spec.text)),
      choices(std::move(spec.choices)),
      initial(std::move(spec.initial)),
      display(std::move(spec.display)),
      headings(std::move(sections)) {}

bool Question::is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

// A refusal leaves the question open, so the writer can try again. With three choices and initial
// "2", an empty text stores "2" and "4" is refused; with an empty initial, an empty text is
// refused as well.
Result<void> Question::answer(std::string_view given) {
    {
        std::lock_guard lock(mutex_);
        if (!open_) return fail("this question has already finished");
        std::string_view text = given.empty() ? std::string_view(initial) : given;
        if (!given.empty() && given.size() > max_answer_bytes) return fail("answer exceeds {} bytes", max_answer_bytes);
        if (!choices.empty() && !parse_choice_number(text, choices.size()))
            return fail("answer with a displayed choice number");
        answer_ = std::string(text);
        open_ = false;
    }
    changed_.notify_all();
    return {};
}

Result<void> Question::cancel(std::string reason) {
    {
        std::lock_guard lock(mutex_);
        if (!open_) return fail("this question has already finished");
        reason_ = std::move(reason);
        open_ = false;
    }
    changed_.notify_all();
    return {};
}

Result<std::string> Question::wait(const InterruptFlag* run) {
    std::unique_lock lock(mutex_);
    // open_ is tested before the flag, so an answer recorded before an interrupt is noticed still
    // wins.
    while (open_) {
        // An interrupt does not notify the question, so the wait looks for it.
        if (run != nullptr && run->is_raised()) {
            // Set directly because cancel would lock mutex_, which this thread already holds here.
            reason_ = "interrupted";
            open_ = false;
            break;
        }
        changed_.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    }
    if (!reason_.empty()) return fail(reason_);
    return answer_;
}

std::optional<std::size_t> parse_choice_number(std::string_view text, std::size_t count) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so value cannot wrap: after 1844674407370955161 a digit 5
        // still fits in UINT64_MAX and a 6 is refused. Leading zeros pass, so "03" reads as 3.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (value < 1 || value > count) return std::nullopt;
    return static_cast<std::size_t>(value);
}

Result<void> add_fixed_text(MemDir& dir, std::string_view name, std::string text) {
    auto value = std::make_shared<MemValue>(std::move(text));
    Meta about;
    about.readonly = true;
    value->set_meta(std::move(about));
    INFRA_TRY(dir.insert(name, std::move(value)));
    return {};
}

Result<std::string> ask(ExecContext& context, QuestionSpec spec, std::vector<ChoiceHeading> headings) {
    if (!context.can_ask()) return fail("no one can answer here");
    if (context.session.empty()) return fail("a question needs a live session");
    auto session = resolve(path(context.session));
    if (!session) return fail("a question needs a live session");

    auto question = std::make_shared<Question>(std::move(spec), std::move(headings));
    const std::string id = next_instance_name();
    auto dir = std::make_shared<FixedDir>();
    // Fills dir completely before it is published, so a reader that finds the question under the
    // session finds its texts, choices and reply nodes too.
    auto fill = [&]() -> Result<void> {
        auto choices = std::make_shared<FixedDir>();
        for (std::size_t i = 0; i < question->choices.size(); ++i) {
            INFRA_TRY(add_fixed_text(*choices, fmt::format("{}", i + 1), question->choices[i]));
        }
        // headings/<n>: the section that starts at choice n.
        if (!question->headings.empty()) {
            std::map<std::size_t, std::string_view> starts;
            // Headings at 0 and 3 over five choices become headings/1 and headings/4; one at 5 has
            // no choice after it and is dropped. Of two at the same position the later text
            // replaces the earlier.
            for (const ChoiceHeading& heading : question->headings)
                if (heading.before < question->choices.size()) starts[heading.before] = heading.text;
            auto headings = std::make_shared<FixedDir>();
            for (const auto& [before, text] : starts)
                INFRA_TRY(add_fixed_text(*headings, fmt::format("{}", before + 1), std::string(text)));
            INFRA_TRY(dir->insert("headings", std::move(headings)));
        }
        const std::pair<const char*, std::string> texts[] = {{"id", id},
                                                             {"text", question->text},
                                                             {"type", question->choices.empty() ? "text" : "choice"},
                                                             {"initial", question->initial},
                                                             {"display", question->display}};
        for (const auto& [name, text] : texts) {
            INFRA_TRY(add_fixed_text(*dir, name, text));
        }
        for (auto [name, node] : {std::pair<const char*, std::shared_ptr<Node>>{"choices", choices},
                                  {"answer", std::make_shared<Reply>(question, false)},
                                  {"cancel", std::make_shared<Reply>(question, true)}}) {
            INFRA_TRY(dir->insert(name, std::move(node)));
        }
        return {};
    };
    INFRA_TRY(fill());
    auto holder = std::make_shared<FixedDir>();
    INFRA_TRY(holder->insert(id, dir));

    path bound;
    try {
        bound = bind(path(context.session), *session);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // A failure returns before Closing exists, so an ask that could not publish does not retract
    // the question entry of another one.
    INFRA_TRY(unchecked::insert(bound / "question", holder, nullptr));

    // Made before the handler runs, so a handler that throws still leaves the question cancelled
    // and withdrawn. On a normal return wait yields its result first.
    Closing closing{question, session->node, holder};
    if (context.frontend.ask) context.frontend.ask(question);
    return question->wait(context.run.get());
}

}  // namespace infra
