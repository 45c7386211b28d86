/*
 * Builds JSON replies by hand, passes them to mcp::transcript_result and compares the returned
 * record with literal text. Short results go through summary(), which adds a schema version and
 * asks for the brief form; tests of the full form, and of replies that must stay as given, call
 * transcript_result directly. The tool name picks the wording, the arguments supply paths the
 * reply lacks, and the last flag appends the whole reply as indented JSON. One test covers
 * transcript_entry_line alone, which formats a single directory entry. No state passes between
 * tests, so their order is free.
 */
#include <gtest/gtest.h>

#include <string>

#include "plugins/mcp/cpp/mcp/transcript/transcript.hpp"

namespace {

using nlohmann::json;
using namespace std::string_literals;

// Makes count plain value entries named e0, e1 and so on. They carry no caption, so each lists as
// four spaces and its name; a count of 0 gives an empty array, not null.
json entries(std::size_t count) {
    json out = json::array();
    for (std::size_t i = 0; i < count; ++i)
        out.push_back({{"name", "e" + std::to_string(i)}, {"node", {{"kind", "value"}}}});
    return out;
}

// Runs the brief form. The tool arguments default to an empty object, which is enough for tools
// whose wording rests on the reply alone.
std::string summary(const char* tool, const json& result, const json& arguments = json::object()) {
    json with_version = result;
    // Only an object can take the member: operator[] with a key throws on a nlohmann array or
    // string. Tools without their own wording print the reply as JSON, so this member shows up in
    // their expected records.
    if (with_version.is_object()) with_version["schemaVersion"] = 1;
    return mcp::transcript_result(tool, arguments, with_version, false);
}

TEST(TranscriptResult, SummarisesKnownToolsInWords) {
    struct Case {
        const char* tool;
        json result;
        std::string record;
    };
    // Byte counts are those of the raw text, before cleaning: "# MCP\nmore" is 5 + 1 + 4 = 10, and
    // the escape case is 4 + 5 + 2 + 4 = 15 although its title prints as ?[2Jtitle. Just the first
    // line of a document is quoted. Missing members leave gaps, as in "job  started", rather than
    // failing, and zaq_console gives no record.
    const Case cases[] = {
        {"zaq_bootstrap",
         {{"runtimeVersion", "1.1.7"}, {"access", "observer"}, {"privilege", "user"}, {"session", "/tty/session-3"}},
         "zaq< runtime 1.1.7, access observer, privilege user, session /tty/session-3\n"},
        {"zaq_control", {{"state", "controller"}, {"controlEnabled", true}}, "zaq< control: controller\n"},
        {"zaq_execute",
         {{"id", "12"}, {"output", "/tty/session-3/results/12/out"}},
         "zaq< job 12 started, output /tty/session-3/results/12/out\n"},
        {"zaq_execute", json::object(), "zaq< job  started, output \n"},
        {"zaq_console", {{"cursor", 1}}, ""},
        {"zaq_document",
         {{"path", "/doc/mcp/mcp"}, {"text", "# MCP\nmore"}},
         "zaq< document /doc/mcp/mcp: 10 bytes \u2014 # MCP\n"},
        {"zaq_document", {{"path", "/doc/x"}, {"text", "one line"}}, "zaq< document /doc/x: 8 bytes \u2014 one line\n"},
        {"zaq_document",
         {{"path", "/doc/x"}, {"text", "\x1b[2Jtitle\r\nrest"}},
         "zaq< document /doc/x: 15 bytes \u2014 ?[2Jtitle\n"},
        {"zaq_job", {{"closed", true}}, "zaq< {\"closed\":true,\"schemaVersion\":1}\n"},
        {"zaq_stream",
         {{"records", json::array()}, {"cursor", 4}, {"pending", 0}},
         "zaq< {\"cursor\":4,\"pending\":0,\"records\":[],\"schemaVersion\":1}\n"},
    };
    // The record ends with its own newline, so the tool and the dumped reply are streamed to tell
    // which row failed.
    for (const Case& c : cases) EXPECT_EQ(summary(c.tool, c.result), c.record) << c.tool << " " << c.result.dump();
}

TEST(TranscriptResult, LongGenericResultsEndWithTheNoteInsideTheLine) {
    const std::string record = summary("zaq_snapshot", {{"data", std::string(600, 'a')}});
    // The limit counts the serialised JSON, not the data. The opening {"data":" takes 9 bytes, so
    // 391 letters reach 400; 9 + 600 + 1 for the closing quote + 19 for the schema version member
    // and brace make the 629. The note stands before the newline, so the record stays one line.
    EXPECT_EQ(record, "zaq< {\"data\":\"" + std::string(391, 'a') + " \u2026 [400 of 629 bytes shown]\n");
}

// The heading counts what the reply holds, while the lines below it stop at forty. The path comes
// from the call's arguments, since the reply does not repeat it.
TEST(TranscriptResult, ListsUpToFortyEntries) {
    struct Case {
        json result;
        std::string record;
    };
    const json arguments = {{"path", "/d"}};
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "    e" + std::to_string(i) + "\n";
    // A missing or null list counts as 0. A lone string has size 1 in nlohmann, hence one entry
    // with a blank name. With 45 entries the heading says 45, forty are listed and 5 are left
    // over. A null nextOffset means there is no further page, so no hint is printed.
    const Case cases[] = {
        {{{"entries", entries(1)}}, "zaq< 1 entry in /d\n    e0\n"},
        {{{"entries", json::array()}}, "zaq< 0 entries in /d\n"},
        {json::object(), "zaq< 0 entries in /d\n"},
        {{{"entries", nullptr}}, "zaq< 0 entries in /d\n"},
        {{{"entries", "lone"}}, "zaq< 1 entry in /d\n    \n"},
        {{{"entries", entries(45)}}, "zaq< 45 entries in /d\n" + forty + "    \u2026 5 more\n"},
        {{{"entries", entries(1)}, {"nextOffset", 40}}, "zaq< 1 entry in /d\n    e0\n    (more after offset 40)\n"},
        {{{"entries", entries(1)}, {"nextOffset", nullptr}}, "zaq< 1 entry in /d\n    e0\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(summary("zaq_list", c.result, arguments), c.record) << c.result.dump();
    // A reply that is an array has no entries member to look up; it reads as an empty listing and
    // does not throw.
    EXPECT_EQ(mcp::transcript_result("zaq_list", arguments, json::array(), false), "zaq< 0 entries in /d\n");
}

// The answer names no path: each value is shown beside the path the call gave at its place.
TEST(TranscriptResult, ShowsEachValueBesideItsPath) {
    struct Case {
        json arguments;
        json result;
        std::string record;
    };
    json many = json::array();
    json paths = json::array();
    std::string forty;
    // Two more than the forty lines shown, so the expected text collects the first 40 pairs and
    // the record closes with "2 more".
    for (int i = 0; i < 42; ++i) {
        many.push_back(std::to_string(i));
        paths.push_back("/p/" + std::to_string(i));
        if (i < 40) forty += "    /p/" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    }
    // Pairing is by position. An item may be a bare string, an object with data and encoding, or
    // an error, which prints its message after a colon instead of an equals sign. Line breaks
    // inside a value become ? so that each value keeps to one line, and a value is cut at 120
    // bytes, well below the 400 of a whole record. A missing path leaves its place blank.
    const Case cases[] = {
        {{{"paths", {"/a", "/b", "/c"}}},
         {{"items", {"5", {{"data", "c328"}, {"encoding", "hex"}}, {{"error", {{"code", "x"}, {"message", "gone"}}}}}}},
         "zaq< 3 values\n    /a = 5\n    /b = c328 (hex)\n    /c: gone\n"},
        {{{"paths", {"/a"}}}, {{"items", {"two\nlines\x1b[2J"}}}, "zaq< 1 value\n    /a = two?lines?[2J\n"},
        {{{"paths", paths}}, {{"items", many}}, "zaq< 42 values\n" + forty + "    \u2026 2 more\n"},
        {json::object(), {{"items", {"5"}}}, "zaq< 1 value\n     = 5\n"},
        {{{"paths", "/a"}}, json::object(), "zaq< 0 values\n"},
        {{{"paths", {"/a"}}},
         {{"items", {{{"data", std::string(200, 'a')}}}}},
         "zaq< 1 value\n    /a = " + std::string(120, 'a') + " \u2026 [120 of 200 bytes shown]\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(summary("zaq_read_many", c.result, c.arguments), c.record) << c.arguments.dump() << c.result.dump();
}

// The name, with a slash for a directory, is padded to 24 columns and followed by one space and
// the caption.
TEST(TranscriptEntryLine, MarksDirectoriesAndAlignsCaptions) {
    struct Case {
        json entry;
        std::string line;
    };
    // Width is counted in characters: the accented name is 5 bytes but 3 columns, so it gets 21
    // spaces of padding. A name of exactly 24 gets none. A caption equal to the name is dropped,
    // and without one there is no padding at the line's end. The kind may sit in the node or on
    // the entry itself, and an entry that is no object gives a blank name.
    const Case cases[] = {
        {{{"name", "dev"}, {"node", {{"kind", "directory"}}}}, "    dev/\n"},
        {{{"name", "speed"}, {"node", {{"kind", "value"}, {"caption", "speed"}}}}, "    speed\n"},
        {{{"name", "rpm"}, {"node", {{"kind", "value"}, {"caption", "Speed"}}}},
         "    rpm                      Speed\n"},
        {{{"name", "conn"}, {"node", {{"kind", "directory"}, {"caption", "Links"}}}},
         "    conn/                    Links\n"},
        {{{"name", std::string(24, 'n')}, {"node", {{"caption", "C"}}}}, "    " + std::string(24, 'n') + " C\n"},
        {{{"name", "\u00e9t\u00e9"}, {"node", {{"caption", "Summer"}}}},
         "    \u00e9t\u00e9" + std::string(21, ' ') + " Summer\n"},
        {{{"name", "a\nb"}, {"node", {{"caption", "x\x1b[2J"}}}}, "    a?b                      x?[2J\n"},
        {{{"name", "x"}}, "    x\n"},
        {{{"name", "sim"}, {"kind", "directory"}}, "    sim/\n"},
        {json("text"), "    \n"},
    };
    for (const Case& c : cases) EXPECT_EQ(mcp::transcript_entry_line(c.entry), c.line) << c.entry.dump();
}

TEST(TranscriptResult, SummarisesReadDataByItsEncoding) {
    struct Case {
        json result;
        std::string record;
    };
    const std::string long_text(450, 't');
    // Data without an encoding is read as hex. Decoding stops at the first bad pair, so "zz4869"
    // is empty. A NUL or escape byte makes the data binary, but 09 7f 0d 0a still counts as text:
    // the tab stays, DEL becomes ?, the carriage return goes and the newline ends the line. An
    // image is described by its type and its bytes member; the length of the data plays no part.
    const Case cases[] = {
        {{{"encoding", "hex"}, {"data", "48690a"}}, "zaq< Hi\n"},
        {{{"encoding", "hex"}, {"data", "00ff"}}, "zaq< 2 bytes of binary data\n"},
        {{{"encoding", "hex"}, {"data", ""}}, "zaq< (empty)\n"},
        {{{"encoding", "hex"}, {"data", "zz4869"}}, "zaq< (empty)\n"},
        {{{"data", "4869"}}, "zaq< Hi\n"},
        {{{"encoding", "hex"}, {"data", "1b5b326a"}}, "zaq< 4 bytes of binary data\n"},
        {{{"encoding", "hex"}, {"data", "097f0d0a"}}, "zaq< \t?\n"},
        {{{"encoding", "utf8"}, {"data", "one\ntwo"}}, "zaq< one\n       | two\n"},
        {{{"encoding", "utf8"}, {"data", long_text}},
         "zaq< " + std::string(400, 't') + " \u2026 [400 of 450 bytes shown]\n"},
        {{{"encoding", "base64"}, {"mimeType", "image/png"}, {"bytes", 2048}, {"data", "iVBOR"}},
         "zaq< image/png image, 2048 bytes\n"},
        {{{"encoding", "base64"}, {"bytes", 7}}, "zaq<  image, 7 bytes\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(summary("zaq_read", c.result), c.record) << c.result.dump();
}

TEST(TranscriptResult, DescribesANodeInOneLine) {
    struct Case {
        json result;
        std::string record;
    };
    // Parts are joined only when present, and a flag that is false adds nothing. A null
    // documentation member still counts as present, so it prints "guide" with an empty path.
    const Case cases[] = {
        {{{"kind", "value"}, {"caption", "Speed"}, {"unit", "rpm"}, {"readonly", true}, {"exec", false}},
         "zaq< value \"Speed\", unit rpm, read-only\n"},
        {{{"kind", "directory"}, {"exec", true}, {"documentation", {{"path", "/dev/m/guide"}}}},
         "zaq< directory, executable, guide /dev/m/guide\n"},
        {{{"kind", "value"}, {"documentation", nullptr}}, "zaq< value, guide \n"},
        {json::object(), "zaq< \n"},
    };
    for (const Case& c : cases) EXPECT_EQ(summary("zaq_describe", c.result), c.record) << c.result.dump();
    // Unlike absent members, which are tolerated, a flag of the wrong type throws, and so does a
    // reply that is no object. Callers must expect json::type_error here.
    EXPECT_THROW(summary("zaq_describe", {{"readonly", "yes"}}), json::type_error);
    EXPECT_THROW(mcp::transcript_result("zaq_describe", json::object(), json::array(), false), json::type_error);
}

TEST(TranscriptResult, FullDetailAppendsThePrettyReplyWithoutImageBytes) {
    const json control = {{"state", "observer"}, {"controlEnabled", false}, {"schemaVersion", 1}};
    // The appendix is the reply dumped with an indent of 2 and keys in sorted order, each line
    // behind the continuation prefix.
    EXPECT_EQ(mcp::transcript_result("zaq_control", json::object(), control, true),
              "zaq< control: observer\n"
              "       | {\n"
              "       |   \"controlEnabled\": false,\n"
              "       |   \"schemaVersion\": 1,\n"
              "       |   \"state\": \"observer\"\n"
              "       | }\n");

    const json image = {
        {"encoding", "base64"}, {"mimeType", "image/png"}, {"bytes", 3}, {"data", "AAAA"}, {"schemaVersion", 1}};
    const std::string record = mcp::transcript_result("zaq_read", json::object(), image, true);
    // The image text must be gone from the appendix too, while its other members stay, as the
    // mimeType check shows.
    EXPECT_EQ(record.find("AAAA"), std::string::npos) << record;
    EXPECT_NE(record.find("       |   \"mimeType\": \"image/png\",\n"), std::string::npos) << record;

    // A tool that gives no summary gives no appendix either, even in full detail.
    EXPECT_EQ(mcp::transcript_result("zaq_console", json::object(), control, true), "");

    const json big = {{"data", std::string(20000, 'd')}, {"schemaVersion", 1}};
    const std::string cut = mcp::transcript_result("zaq_job", json::object(), big, true);
    const std::size_t appendix = cut.find("       | ");
    // Stops here if there is no appendix, because substr with npos would throw.
    ASSERT_NE(appendix, std::string::npos);
    const std::string tail = cut.substr(appendix);
    const std::string note = " \u2026 [16384 of " + std::to_string(big.dump(2).size()) + " bytes shown]\n";
    EXPECT_EQ(tail.substr(tail.size() - note.size()), note);
    // The cut falls in the second line of the dump, so the tail is 16384 bytes, two prefixes of 9
    // and a note of 34 bytes: 16436, under the bound of 16460.
    EXPECT_LE(tail.size(), 16384u + 4 * 9 + 40);
}

// Renderers never pass on bytes a terminal or a JSON reader would choke on.
TEST(TranscriptResult, RecordsAreValidUtf8WithoutControlBytes) {
    // Three kinds of bad byte in one value: ff is no UTF-8 and becomes the replacement character,
    // the colour sequence vanishes and the bell becomes ?.
    const json result = {{"state", "\xff\x1b[1m\x07"}, {"schemaVersion", 1}};
    EXPECT_EQ(mcp::transcript_result("zaq_control", json::object(), result, false), "zaq< control: \xEF\xBF\xBD?\n");
    // A cut-off c3 would make a strict nlohmann dump throw. Both the summary and the appendix must
    // replace it, and the DEL beside it, which JSON itself allows unescaped.
    const std::string full = mcp::transcript_result("zaq_job", json::object(), {{"x", "\x7f\xc3"}}, true);
    EXPECT_EQ(full, "zaq< {\"x\":\"?\xEF\xBF\xBD\"}\n       | {\n       |   \"x\": \"?\xEF\xBF\xBD\"\n       | }\n");
}

}  // namespace
