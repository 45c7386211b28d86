/*
 * Checks, byte for byte, the text that the transcript functions return for tool calls, questions,
 * answers, errors and final statuses. Each function is called directly with JSON or strings and
 * its result compared with a literal, so a change in spacing, prefix or line ending fails a test.
 * Two layouts recur: block text keeps its line breaks and continues under a bar, while a field
 * inside a line has its breaks replaced by a question mark. The tests share one constant choice
 * question and otherwise run independently.
 */
#include <gtest/gtest.h>

#include <string>

#include "plugins/mcp/cpp/mcp/transcript/transcript.hpp"

namespace {

using nlohmann::json;

TEST(TranscriptRequest, NamesEachCallInItsOwnWords) {
    struct Case {
        const char* tool;
        json arguments;
        // Empty when the call leaves no record, as for a console read or a job status query.
        std::string record;
    };
    // Wrapped as {"paths":["..."]}, the 500 letters take 11 bytes before and 3 after, 514 in all.
    // The cut at 400 bytes therefore leaves 400 - 11 = 389 letters.
    const std::string long_text(500, 'x');
    // Tools without wording of their own fall back to name plus JSON, whose keys come out sorted
    // whatever order they were given in. A missing offset drops the "from" part, but a null one
    // keeps it with nothing after it. A document path wins over the name. In block text a colour
    // sequence vanishes whole; in a one-line field only its escape byte becomes a question mark,
    // so "[2J" stays visible.
    const Case cases[] = {
        {"zaq_console", {{"action", "execute"}, {"text", "ls /\nls /tty"}}, "agent> ls /\n       | ls /tty\n"},
        {"zaq_console", {{"action", "execute"}, {"language", "lua"}, {"text", "print(1)"}}, "agent> lua: print(1)\n"},
        {"zaq_console",
         {{"action", "execute"}, {"language", "command"}, {"text", "\x1b[1mls\x1b[0m\r"}},
         "agent> ls\n"},
        {"zaq_console", {{"action", "cancel"}}, "agent> cancel\n"},
        {"zaq_console", {{"action", "read"}, {"after", 3}}, ""},
        {"zaq_console", {{"action", "answer"}, {"question", "q"}, {"text", "2"}}, ""},
        {"zaq_execute", {{"language", "command"}, {"text", "run x"}}, "agent> job: run x\n"},
        {"zaq_execute", {{"language", "lua"}, {"text", "a()\nb()"}}, "agent> job lua: a()\n       | b()\n"},
        {"zaq_job", {{"id", "7"}, {"action", "status"}}, ""},
        {"zaq_job", {{"id", "7"}, {"action", "cancel"}}, "agent> job 7 cancel\n"},
        {"zaq_control", {{"action", "acquire"}}, "agent> control acquire\n"},
        {"zaq_bootstrap", json::object(), "agent> bootstrap\n"},
        {"zaq_list", {{"path", "/dev"}}, "agent> list /dev\n"},
        {"zaq_read", {{"path", "/a"}, {"offset", 0}}, "agent> read /a from 0\n"},
        {"zaq_read",
         {{"path", "/a"}, {"offset", "18446744073709551615"}},
         "agent> read /a from 18446744073709551615\n"},
        {"zaq_read", {{"path", "/a"}}, "agent> read /a\n"},
        {"zaq_read", {{"path", "/a"}, {"offset", nullptr}}, "agent> read /a from \n"},
        {"zaq_describe", {{"path", "/bin/ls"}}, "agent> describe /bin/ls\n"},
        {"zaq_document", {{"name", "mcp"}}, "agent> document mcp\n"},
        {"zaq_document", {{"name", "mcp"}, {"path", "/dev/x/guide"}}, "agent> document /dev/x/guide\n"},
        {"zaq_stream", {{"action", "open"}, {"path", ""}}, "agent> stream open\n"},
        {"zaq_stream", {{"action", "open"}, {"path", "/conn/1/in/0"}}, "agent> stream open /conn/1/in/0\n"},
        {"zaq_snapshot",
         {{"path", "/a"}, {"action", "open"}},
         "agent> zaq_snapshot {\"action\":\"open\",\"path\":\"/a\"}\n"},
        {"zaq_read_many",
         {{"paths", {long_text}}},
         "agent> zaq_read_many {\"paths\":[\"" + std::string(389, 'x') + " \u2026 [400 of 514 bytes shown]\n"},
        {"no_such_tool", json::object(), "agent> no_such_tool {}\n"},
        // Fields that sit in one line cannot start a new one or carry a terminal sequence.
        {"zaq_list", {{"path", "/a\nzaq< fake\x1b[2J"}}, "agent> list /a?zaq< fake?[2J\n"},
        {"zaq_job", {{"id", "1\r\n2"}, {"action", "close\x07"}}, "agent> job 1?2 close?\n"},
        {"zaq_read", {{"path", "/a"}, {"offset", "1\n2"}}, "agent> read /a from 1?2\n"},
        {"zaq_snapshot", {{"path", "\x7f"}}, "agent> zaq_snapshot {\"path\":\"?\"}\n"},
        {"zaq_list", {{"path", "/\xff"}}, "agent> list /\xEF\xBF\xBD\n"},
        {"zaq_snapshot", {{"path", "/\xff"}}, "agent> zaq_snapshot {\"path\":\"/\xEF\xBF\xBD\"}\n"},
    };
    // The failure message needs the replace handler because some arguments hold the byte 0xFF, and
    // a default dump throws on invalid UTF-8.
    for (const Case& c : cases)
        EXPECT_EQ(mcp::transcript_request(c.tool, c.arguments), c.record)
            << c.tool << " " << c.arguments.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A missing language is accepted, but one of the wrong type throws instead of being treated as
// missing.
TEST(TranscriptRequest, ALanguageThatIsNoStringRaises) {
    EXPECT_THROW(mcp::transcript_request("zaq_execute", {{"language", 1}, {"text", "x"}}), json::type_error);
}

// Ids of one and two digits exercise the column alignment, and the line break in the last choice
// shows that choice text stays on one line.
const json choice_question = {
    {"id", "/tty/session-1/question/q1"},
    {"type", "choice"},
    {"text", "Which level?"},
    {"initial", "2"},
    {"choices",
     {{{"id", "1"}, {"text", "low"}}, {{"id", "2"}, {"text", "high"}}, {{"id", "10"}, {"text", "ten\nlines"}}}},
};

TEST(TranscriptQuestion, ShowsChoicesWithThePresetMarked) {
    EXPECT_EQ(mcp::transcript_question(choice_question),
              "? Which level?\n"
              "     1  low\n"
              "  \u276F  2  high\n"
              "    10  ten?lines\n");
    // Unlike a choice, the question text is a block, so its second line continues under the bar.
    // The preset follows in brackets, and an empty one leaves out that line.
    json text_question = {{"type", "text"}, {"text", "Name?\nIt is kept."}, {"initial", "debug"}};
    EXPECT_EQ(mcp::transcript_question(text_question), "? Name?\n       | It is kept.\n  [debug]\n");
    text_question["initial"] = "";
    EXPECT_EQ(mcp::transcript_question(text_question), "? Name?\n       | It is kept.\n");
    // Null and absent choices both count as none; the last check below shows that a string in
    // their place throws.
    json no_choices = {{"type", "choice"}, {"text", "Pick"}, {"initial", ""}, {"choices", nullptr}};
    EXPECT_EQ(mcp::transcript_question(no_choices), "? Pick\n");
    no_choices.erase("choices");
    EXPECT_EQ(mcp::transcript_question(no_choices), "? Pick\n");
    // An empty id equals an empty preset.
    json unnamed = {{"type", "choice"}, {"text", "Pick"}, {"choices", {{{"text", "only"}}}}};
    // The id column stays two wide even when the id is empty: one space after the marker, two for
    // the id and two before the text make five.
    EXPECT_EQ(mcp::transcript_question(unnamed), "? Pick\n  \u276F     only\n");
    EXPECT_THROW(mcp::transcript_question({{"type", "choice"}, {"choices", "one"}}), json::type_error);
}

TEST(TranscriptAnswer, NamesTheChoiceOrThePresetTaken) {
    const json text_question = {{"type", "text"}, {"text", "Level?"}, {"initial", "debug"}};
    struct Case {
        const json* question;
        const char* answer;
        std::string record;
    };
    // A JSON null stands for a question that is not known, so an empty answer has no preset to
    // name and the line ends after the space.
    const json null;
    // An id that matches no choice, such as 3, is recorded without a label. An empty answer names
    // the preset by its id, not by its text.
    const Case cases[] = {
        {&choice_question, "2", "agent> answer 2  (high)\n"},
        {&choice_question, "10", "agent> answer 10  (ten?lines)\n"},
        {&choice_question, "3", "agent> answer 3\n"},
        {&choice_question, "", "agent> answer (preset 2)\n"},
        {&text_question, "", "agent> answer (preset debug)\n"},
        {&text_question, "info\nmore", "agent> answer info?more\n"},
        {&null, "", "agent> answer \n"},
        {&null, "x", "agent> answer x\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(mcp::transcript_answer(*c.question, c.answer), c.record) << c.answer;
}

TEST(TranscriptError, IsABlockUnderTheErrorPrefix) {
    EXPECT_EQ(mcp::transcript_error("no such node\nsee ls"), "zaq< error: no such node\n       | see ls\n");
    // An empty message still yields a complete line.
    EXPECT_EQ(mcp::transcript_error(""), "zaq< error: \n");
}

TEST(TranscriptStatus, DoneOrFailedWithTheStatus) {
    struct Case {
        const char* status;
        const char* error;
        std::string record;
    };
    // Success needs an empty error and a status that is "0" or empty. An error text alone makes
    // status 0 a failure, and a nonzero status fails even without one. An empty status prints as
    // "?" yet counts as done, whereas a literal "?" counts as failed.
    const Case cases[] = {
        {"0", "", "zaq< done, status 0\n"},
        {"", "", "zaq< done, status ?\n"},
        {"1", "boom", "zaq< failed, status 1: boom\n"},
        {"1", "", "zaq< failed, status 1: \n"},
        {"?", "", "zaq< failed, status ?: \n"},
        {"0", "first\nsecond", "zaq< failed, status 0: first\n       | second\n"},
        {"2", "\x1b[31mred\x1b[0m\r", "zaq< failed, status 2: red\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(mcp::transcript_status(c.status, c.error), c.record) << c.status;
}

}  // namespace
