// zaq_console: one continuous console per agent session. One foreground run at a time,
// its output page by page with its completion and pending questions, answers by
// question id, and numbered pages a lost answer can be fetched again by.

#include <charconv>
#include <chrono>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "infra/exec/checked.hpp"
#include "infra/exec/question.hpp"
#include "infra/tasks/task_scopes.hpp"
#include "plugins/mcp/cpp/mcp/protocol.hpp"
#include "plugins/mcp/cpp/mcp/record_batch.hpp"
#include "plugins/mcp/cpp/mcp/tool_call.hpp"
#include "plugins/mcp/cpp/mcp/tool_handlers.hpp"
#include "plugins/mcp/cpp/mcp/tool_state.hpp"
#include "plugins/mcp/cpp/mcp/transcript/transcript.hpp"

namespace mcp::handlers {

namespace {

// Bounds the records of one page; their text is bounded separately by the batch rules in
// take_output.
constexpr std::size_t page_items_most = 64;
constexpr std::size_t questions_most = 16;
constexpr std::size_t choices_most = 256;
// Bytes shared by all questions of a page: texts, headings and choices alike. With entry_most at
// 8192, four entries of full length use it up, and what comes later arrives empty and marked
// truncated.
constexpr std::size_t question_budget = 32768;
constexpr std::size_t entry_most = 8192;
// How long past its wait a page waits for the end of a run whose last line was an error.
constexpr std::chrono::seconds reason_wait{2};

// A question's entry read within what is left of the page's budget.
std::string budget_read(const infra::ExecContext& context, const infra::path& address, std::size_t& budget,
                        json& question) {
    // An entry that cannot be resolved or read gives empty text, spends no budget and does not set
    // truncated. build_page meets this again as a question with an empty type.
    auto found = infra::checked::resolve(context, address, infra::AccessOp::read);
    if (!found) return {};
    // The smaller of the two limits sizes the buffer. With 3000 bytes of budget left, a 5000-byte
    // entry yields 3000 bytes, leaves the budget at 0 and marks the question truncated.
    std::string bytes(std::min(budget, entry_most), '\0');
    auto count = found->node->read_into(std::as_writable_bytes(std::span(bytes.data(), bytes.size())), 0);
    if (!count) return {};
    // Clamped to the buffer, so a larger count can neither pad the text nor take more from the
    // budget than is left, which would wrap the unsigned value round to a huge one.
    bytes.resize(std::min(*count, bytes.size()));
    budget -= bytes.size();
    // An entry whose size is not known counts as truncated too, since nothing shows that the read
    // reached its end.
    const auto size = found->node->size();
    if (!size || *size > bytes.size()) question["truncated"] = true;
    return valid_utf8(bytes);
}

// The id is also the question's address in the tree, and its parts are read from the nodes below
// it. The order of reading is the order of claim on the budget: the four plain fields, then
// headings, then choices.
json question_object(const infra::ExecContext& context, const std::string& id, std::size_t& budget) {
    json question{{"id", id}};
    const infra::path at(id);
    for (const char* name : {"text", "type", "initial", "display"})
        question[name] = budget_read(context, at / name, budget, question);
    json choices = json::array();
    auto entries = infra::checked::list(context, at / "choices");
    // A sectioned menu's choices each carry the section they are in ("Motor"), as the
    // console draws it above them: headings/<n> names the section from choice n on.
    std::map<unsigned long, std::string> sections;
    // Read before any choice, because a choice can only be given its section once all headings are
    // known. A question without headings leaves the map empty, and its choices carry no section.
    if (auto headings = infra::checked::list(context, at / "headings")) {
        for (const infra::ChildEntry& heading : *headings) {
            unsigned long number = 0;
            const std::string& name = heading.name;
            // A heading whose name does not start with a number has no place among the choices and
            // is skipped.
            if (std::from_chars(name.data(), name.data() + name.size(), number).ec != std::errc()) continue;
            sections[number] = sanitize_transcript_text(budget_read(context, at / "headings" / name, budget, question));
        }
    }
    if (entries) {
        for (const infra::ChildEntry& entry : *entries) {
            // Stops at either limit and says so, so the agent does not take a cut list for the
            // whole one.
            if (choices.size() == choices_most || budget == 0) {
                question["truncated"] = true;
                break;
            }
            const std::string text = budget_read(context, at / "choices" / entry.name, budget, question);
            json choice{{"id", valid_utf8(entry.name)}, {"text", sanitize_transcript_text(text)}};
            unsigned long number = 0;
            const std::string& name = entry.name;
            if (std::from_chars(name.data(), name.data() + name.size(), number).ec == std::errc()) {
                // upper_bound finds the first section that starts after this choice, and the one
                // before it is in force. With headings 1 "Motor" and 4 "Sensor", choice 3 gets
                // "Motor" and choice 4 "Sensor"; choice 0 comes before both and gets none.
                if (auto after = sections.upper_bound(number); after != sections.begin())
                    choice["section"] = std::prev(after)->second;
            }
            choices.push_back(std::move(choice));
        }
    }
    question["choices"] = std::move(choices);
    return question;
}

// Takes output records until the page is full, a record must wait for the next page, or
// the stream ended.
void take_output(ToolState& state, json& output, std::size_t& text_total) {
    // output and text_total belong to the caller and carry over between calls, so the limits hold
    // for the page as a whole and not for one call.
    while (output.size() < page_items_most) {
        infra::StreamRead next = next_record(state.console_pending, *state.console_reader);
        if (next.status == infra::StreamRead::none) return;
        const std::size_t size = next.bytes.size();
        // This record has already left the reader. Keeping it in console_pending lets the next
        // page start with it; returning without that would lose it.
        if (waits_for_next_batch(size, text_total)) {
            state.console_pending = std::move(next);
            return;
        }
        // Looked at before strip_sgr takes the colour away, and before the size test, so that an
        // omitted record counts as well. build_page uses the flag to decide whether to wait for
        // the run's end.
        if (std::string_view(next.bytes).starts_with(infra::sgr::red)) state.console_page_has_error = true;
        json item{{"bytes", size}, {"dropped", std::to_string(next.dropped)}, {"what", record_word(next.status)}};
        // A record too large to show keeps its place with its size and an omitted mark. Having no
        // text, it adds nothing to text_total.
        if (size > record_data_most) {
            item["omitted"] = true;
        } else {
            // An agent reads the text, not the colours the console would show.
            item["text"] = valid_utf8(strip_sgr(next.bytes));
            text_total += size;
        }
        output.push_back(std::move(item));
        if (ends_batch(next.status)) return;
    }
}

// Polls the run until there is something to report or the wait is over, then numbers the page and
// keeps a copy for replay. lock is the caller's; when held, it is let go during each sleep.
json build_page(Tools& tools, std::uint64_t wait_ms, std::unique_lock<std::mutex>* lock) {
    ToolState& state = tools.state();
    const infra::ExecContext& context = tools.seat().session.context();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    // These defaults are the whole answer when no run was ever started: the loop is skipped and
    // the page says finished, with no output.
    json page{{"finished", true},
              {"output", json::array()},
              {"pendingOutput", 0},
              {"questions", json::array()},
              {"session", valid_utf8(tools.seat().session.address())}};
    std::size_t text_total = 0;
    state.console_page_has_error = false;
    while (!state.console_run.empty()) {
        take_output(state, page["output"], text_total);
        const json status = job_status(tools, state.console_run);
        for (const char* key : {"finished", "state", "status", "error", "result", "address"})
            page[key] = status.at(key);
        if (status.contains("value")) page["value"] = status.at("value");

        json questions = json::array();
        // Renewed on each pass, as the questions are read afresh each time and replace those of
        // the pass before.
        std::size_t budget = question_budget;
        for (const json& id : status.at("questions")) {
            if (questions.size() == questions_most) {
                page["questionsTruncated"] = true;
                break;
            }
            questions.push_back(question_object(context, id.get<std::string>(), budget));
        }
        std::set<std::string> shown;
        for (const json& question : questions) {
            // A question whose type came back empty still goes on the page but is neither
            // transcribed nor remembered, so a later pass can write it once its type can be read.
            if (question.at("type") == "") continue;
            const std::string id = question.at("id");
            if (!state.console_questions.contains(id)) tools.seat().write_transcript(transcript_question(question));
            shown.insert(id);
        }
        // Holds only the questions pending now. An id found here was written to the transcript
        // before and is not written again; ids that are gone drop out.
        state.console_questions = std::move(shown);
        page["questions"] = std::move(questions);

        // A verb that failed printed its reason as it ended (perhaps with a hint after it), and
        // the page's error says it again: the agent reads it once, as the error.
        if (page["finished"] == true && page["error"].is_string() &&
            !page["error"].get_ref<const std::string&>().empty()) {
            const std::string& error = page["error"].get_ref<const std::string&>();
            json& output = page["output"];
            // Searches from the end, as the reason is among the last lines, and removes one match
            // only, so an earlier line with the same words stays. With an empty output the loop
            // does not run.
            for (std::size_t at = output.size(); at-- > 0;) {
                if (!output[at].contains("text")) continue;  // the end of the stream, no line
                const std::string& line = output[at]["text"].get_ref<const std::string&>();
                if (line == error || line == error + "\n") {
                    output.erase(at);
                    break;
                }
            }
        }
        // A run that has just printed a line in the error colour may be ending with its reason
        // (and a hint after it): the page waits a little for the end, so that the reason comes
        // once, as the error.
        const auto now = std::chrono::steady_clock::now();
        // Waits at most 2 s past the deadline, so a waitMs of 100 can take about 2.1 s. A pending
        // question ends this wait at once, because the run is then waiting for an answer, not
        // ending.
        const bool reason_may_end = state.console_page_has_error && page["finished"] != true &&
                                    page["questions"].empty() && now < deadline + reason_wait;
        if ((!page["output"].empty() || !page["questions"].empty() || page["finished"] == true || now >= deadline) &&
            !reason_may_end) {
            // Adds the record held back for the next page, which the reader no longer counts: 3 in
            // the reader and 1 held make 4. execute tests the same two places before it starts
            // another run.
            page["pendingOutput"] = state.console_reader->pending() + (state.console_pending ? 1 : 0);
            break;
        }
        // Without letting go of the lock, no other request could get in during the wait, and the
        // cancel that console accepts while busy would never arrive.
        const bool lend = lock != nullptr && lock->owns_lock();
        if (lend) lock->unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (lend) lock->lock();
        // The session may have closed while the lock was free, so this is checked before the next
        // pass uses the state. The lock is already held again, so the caller's busy flag is
        // cleared under it.
        if (state.closed) throw ToolError("session_closed", "session closed while waiting", "initialize_session");
    }
    // The first page is number 1. The copy is saved with its cursor already set, so a replayed
    // page is the same as the one that was lost.
    page["cursor"] = ++state.console_sequence;
    state.console_result = page;
    return page;
}

// An entry of live control for an answer or a cancel, or the refusal.
std::unique_ptr<Control::Entry> answering_entry(Tools& tools) {
    const std::shared_ptr<Control>& control = tools.seat().control;
    std::unique_ptr<Control::Entry> entry;
    // Holding control is not enough, as enter can still be refused, hence the second test below.
    // The entry is built in place from the call's result, which make_unique could not do without a
    // move.
    if (control && control->holds()) entry.reset(new Control::Entry(control->enter()));
    if (!entry || !entry->entered()) operation_failed("acquire runtime control before answering or cancelling");
    return entry;
}

json execute(Tools& tools, const json& arguments, std::uint64_t wait_ms, std::unique_lock<std::mutex>* lock) {
    ToolState& state = tools.state();
    // A copy, because console_run is overwritten below while the old id is still needed to close
    // its job.
    const std::string previous = state.console_run;
    if (!previous.empty() && state.jobs.contains(previous)) {
        // Three refusals in order: the run still works, its end has not been on a page yet, or
        // output is left to read. Closing the old job before all three pass would throw away
        // results the agent has not seen. A previous job that is already gone skips them.
        if (!state.jobs.at(previous).scope->all_finished())
            operation_failed("console is busy; read, answer its question, or cancel first");
        if (state.console_result.value("finished", json()) != true)
            operation_failed("read the completed console result before executing another command");
        if (state.console_pending || state.console_reader->pending() > 0)
            operation_failed("read the remaining console output before executing another command");
    }
    json job_arguments = json::object();
    job_arguments["language"] = arguments.contains("language") ? arguments.at("language") : json("command");
    if (arguments.contains("text")) job_arguments["text"] = arguments.at("text");

    const std::shared_ptr<Control>& control = tools.seat().control;
    std::unique_ptr<Control::Entry> entry;
    if (control && control->holds()) entry.reset(new Control::Entry(control->enter()));
    // Lack of control is not refused here as it is for an answer; start_job is told whether an
    // entry was obtained. The entry lives until this function returns, so through the wait for the
    // first page too.
    const json started = start_job(tools, job_arguments, true, entry && entry->entered());
    state.console_run = started.at("id");
    // Clears the last page, so that its finished: true cannot pass for the end of the new run.
    state.console_result = json::object();
    // The old job is closed only after the new one has started; if start_job throws, the previous
    // run and its last page are still there to read.
    if (!previous.empty() && state.jobs.contains(previous)) {
        const json close{{"action", "close"}, {"id", previous}};
        (void)tools.tool("zaq_job", close, lock);
    }
    return build_page(tools, wait_ms, lock);
}

json answer(Tools& tools, const json& arguments) {
    ToolState& state = tools.state();
    const std::string question = required_string(arguments, "question");
    const json status = job_status(tools, state.console_run);
    bool pending = false;
    // Ties the answer to this console's own run: a question of another job, or one already
    // answered, is not in the list and is refused.
    for (const json& id : status.at("questions")) pending = pending || id == question;
    if (!pending) operation_failed("question is no longer pending in this console; read its current state");
    const infra::NodeRef node = resolve_checked(json{{"path", question + "/answer"}}, tools.seat().session.context(),
                                                infra::AccessOp::write, true);
    const std::string text = required_string(arguments, "text");
    if (text.size() > infra::max_answer_bytes) invalid_params("answer exceeds 64 KiB");
    // The question as the last page showed it, for the transcript. It stays null when that page
    // did not carry it, for instance when it came after the first 16.
    json shown = nullptr;
    for (const json& object : state.console_result.value("questions", json::array()))
        if (object.at("id") == question) shown = object;
    // Comes after the checks, so a refused answer leaves no trace, and before the write, after
    // which the run may go on at once.
    tools.seat().write_transcript(transcript_answer(shown, text));
    if (auto written = node.node->write(text); !written) operation_failed(written.error());
    return nullptr;
}

}  // namespace

json console(Tools& tools, const json& arguments, std::unique_lock<std::mutex>* lock) {
    ToolState& state = tools.state();
    const std::string action = required_string(arguments, "action");
    // A second request can get here because build_page frees the lock while it sleeps. Only a
    // cancel under control is let through: it asks the run to stop and returns at once, with no
    // cursor, and the request already waiting reports the end.
    if (state.console_busy) {
        const std::shared_ptr<Control>& control = tools.seat().control;
        if (action == "cancel" && !state.console_run.empty() && control && control->holds() &&
            state.jobs.contains(state.console_run)) {
            state.jobs.at(state.console_run).scope->request_stop();
            return json{{"cancelRequested", true},
                        {"finished", false},
                        {"output", json::array()},
                        {"questions", json::array()}};
        }
        throw ToolError("console_busy", "another console request is in progress", "read_console", true);
    }
    state.console_busy = true;
    // Clears the flag on every way out, exceptions included; a flag left set would make the
    // console refuse all later requests as busy.
    struct Leave {
        bool& busy;
        ~Leave() { busy = false; }
    } leave{state.console_busy};
    const std::uint64_t wait_ms = optional_count(arguments, "waitMs", 100, 1000);

    if (action == "read") {
        if (arguments.contains("after")) {
            const std::uint64_t after = optional_count(arguments, "after", 0, state.console_sequence);
            // With the sequence at 5, after 5 asks for a new page, after 4 gets the saved page 5
            // again, and after 3 is refused, as only one page is kept. The test for 0 keeps 0 - 1
            // from wrapping to the largest number.
            if (state.console_sequence != 0 && after == state.console_sequence - 1) return state.console_result;
            if (after != state.console_sequence)
                invalid_params("console cursor is too old; read without after to resume current output");
        }
        return build_page(tools, wait_ms, lock);
    }
    if (action == "execute") return execute(tools, arguments, wait_ms, lock);
    if (action != "answer" && action != "cancel") invalid_params("action must be execute, read, answer or cancel");

    {
        // The braces end the entry before build_page starts to wait: control is needed to act, not
        // to read what came of it.
        const std::unique_ptr<Control::Entry> entry = answering_entry(tools);
        if (state.console_run.empty()) operation_failed("console has no foreground operation");
        if (action == "cancel") {
            const json cancel{{"action", "cancel"}, {"id", state.console_run}};
            (void)tools.tool("zaq_job", cancel, lock);
        } else {
            (void)answer(tools, arguments);
        }
    }
    return build_page(tools, wait_ms, lock);
}

}  // namespace mcp::handlers
