/*
 * Builds the JSON array of tool descriptors that agents are offered. Small schema helpers and a
 * set of shared property schemas feed one descriptor for each tool; a closing pass over the array
 * then adds what depends on the tool's name: title, behaviour hints, and the conditions that tie
 * arguments to an action. Those conditions copy property schemas out of the descriptor, so the
 * pass has to run after the descriptors exist. The process-wide catalog is one result of this
 * build, kept in a function-local static. Titles and hints sit in tables keyed by tool name, so a
 * tool and its rows must be added or renamed together.
 */
#include "plugins/mcp/cpp/mcp/catalog.hpp"

#include <initializer_list>
#include <map>
#include <string>

#include "plugins/mcp/cpp/mcp/schemas.hpp"

namespace mcp {

namespace {

using nlohmann::json;

// Pushes one word at a time, so the result is an array whatever the count: one word gives
// ["path"], none gives []. Handing json a braced list directly leaves it to choose between array
// and object.
json names(std::initializer_list<const char*> words) {
    json out = json::array();
    for (const char* word : words) out.push_back(word);
    return out;
}

json text() { return {{"type", "string"}}; }
json words(std::initializer_list<const char*> choices) { return {{"type", "string"}, {"enum", names(choices)}}; }
// Sets no upper bound; the overload below is for arguments with a fixed ceiling.
json integer(int minimum) { return {{"type", "integer"}, {"minimum", minimum}}; }
json integer(int minimum, int maximum) { return {{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}}; }
// Every argument says what it is: a model should not have to guess from the name.
json described(json schema, const char* description) {
    // The schema came in by value, so describing a copy leaves the caller's own, such as a member
    // of Shared, as it was. A description already there is replaced.
    schema["description"] = description;
    return schema;
}

// Shared by every tool that takes them.
struct Shared {
    // Each tool copies these members into its own properties, so a change here reaches every tool
    // that names the member, while a later change to one tool's schema stays with that tool.
    json address = {{"type", "string"}, {"description", "An address in the ZAQ namespace"}};
    json encoding = described(words({"hex", "utf8", "auto", "base64"}),
                              "auto (the default) gives valid UTF-8 as text, else hex");
    // detail and brief differ in the word none: brief is for listings and multi-reads, where
    // descriptions are left out unless asked for, and detail for tools that answer about a single
    // node.
    json detail = described(words({"full", "compact"}), "How much of each node's description comes back");
    json brief = described(words({"none", "compact", "full"}),
                           "How much of each node's description comes back; none by default");
    // Two forms, not a union of types: strict validators refuse a bare union.
    json byte_offset = {
        {"anyOf", json::array({integer(0), {{"type", "string"}, {"pattern", "^[0-9]+$"}}})},
        {"description", "Byte offset; a decimal string past 2^53"},
    };
    json page_size = described(integer(1, 256), "Most entries in this page");
    json expected_id = described(text(), "The id you read; refused if the node was replaced");
    json expected_revision = described(text(), "The revision you read; refused if it changed");
    json job = described(text(), "A job id from zaq_execute or zaq_console");
    // The ceiling matches the 1000 ms that the zaq_console handler passes as its own maximum for
    // waitMs; raising one without the other makes schema and handler disagree.
    json wait = described(integer(0, 1000), "Most milliseconds to wait for news");
};

// The last argument of each tool_descriptor call. The read_only column of the hints table states
// the same thing a second time, so a tool that moves from one group to the other needs both
// changed.
constexpr bool read_only = true;
constexpr bool changes = false;

// A property as a branch declares it: its type and bounds; its description is said once, at
// the top.
json undescribed(json schema) {
    // Works on a copy, so the description stays on the top-level property; a schema without one
    // passes through unchanged.
    schema.erase("description");
    return schema;
}

// Each branch declares the argument it requires, as strict validators ask of a schema object.
json exclusive_name_or_path(const json& properties) {
    // A schema that matches when the key is present with its declared type. properties.at throws
    // when the key is not declared, so name and path must both stay among the tool's properties.
    auto needs = [&](const char* key) {
        return json{{"required", names({key})}, {"properties", {{key, undescribed(properties.at(key))}}}};
    };
    json name = needs("name");
    // Each branch also forbids the other key. {"name": "mcp"} matches only the first branch and
    // {"path": "/x"} only the second; an object with both keys, or with neither, matches no
    // branch, and oneOf refuses it.
    name["not"] = needs("path");
    json path = needs("path");
    path["not"] = needs("name");
    return json::array({std::move(name), std::move(path)});
}

// Hints by each tool's safest reading: a tool with one acting action is not read-only, as a
// host that trusts readOnlyHint asks nothing of any of the tool's actions; a job's status is
// polled read-only through zaq_read_many instead, and each description says which actions
// only observe. Destructive: it can change or remove what others rely on (any command). A
// job's cancel and close touch only this session's own job, and a cursor's read and close
// only its own cursor, so their polls are not marked destructive.
// Open world: it reaches instruments beyond the process (commands; producers a cursor starts).
struct Hints {
    // The table's rows fill these fields by position, so reordering them changes the meaning of
    // every row without a compile error. {false, true, false, true} reads: not read-only,
    // destructive, not idempotent, open world.
    bool read_only;
    bool destructive;
    bool idempotent;
    bool open_world;
};

// The table is a static built on the first call. Its keys are string_views of literals, which live
// as long as the program, so no key can dangle.
const std::map<std::string_view, Hints>& hints() {
    static const std::map<std::string_view, Hints> table{
        {"zaq_console", {false, true, false, true}},   {"zaq_control", {false, false, true, false}},
        {"zaq_execute", {false, true, false, true}},   {"zaq_job", {false, false, false, false}},
        {"zaq_stream", {false, false, false, true}},   {"zaq_snapshot", {false, false, false, false}},
        {"zaq_bootstrap", {true, false, true, false}}, {"zaq_document", {true, false, true, false}},
        {"zaq_describe", {true, false, true, false}},  {"zaq_list", {true, false, true, false}},
        {"zaq_read", {true, false, true, false}},      {"zaq_read_many", {true, false, true, false}},
    };
    return table;
}

}  // namespace

// Works in two stages: first the descriptors with their plain properties, then the loop at the
// end, which finds each tool's extras by name. An exception in either stage leaves no partial
// catalog, as the array is local until it is returned.
json build_tool_catalog() {
    const Shared s;
    json tools = json::array();

    // Only action is required here, since what else is needed depends on it: the loop below adds
    // text for execute, and question with text for answer. read and cancel need nothing more.
    tools.push_back(tool_descriptor(
        "zaq_console",
        "The console of the runtime the GUI shows. execute starts one foreground command line or Lua script; read "
        "returns new output, completion and pending questions; answer replies to a question by id; cancel "
        "interrupts. read only observes; execute, answer and cancel act and need control. "
        "Read until finished and pendingOutput is 0; the same after replays a lost read; never retry an uncertain "
        "execute or answer. Lua locals do not outlive a command (keep shared values in nodes); a script's return "
        "value comes back as value. Write a value with write <path> <value>.",
        {{"action", described(words({"execute", "read", "answer", "cancel"}), "What to do with the console")},
         {"language", described(words({"command", "lua"}), "execute: a console command line (default) or Lua")},
         {"text", described(text(), "execute: the command line or script; answer: the answer")},
         {"question", described(text(), "answer: a question's id")},
         {"after", described(integer(0), "read: the last page's cursor")},
         {"waitMs", s.wait}},
        names({"action"}), changes));

    tools.push_back(tool_descriptor(
        "zaq_control",
        "status only observes; acquire and release change who controls the runtime (release drains the "
        "session's tasks first). Control goes back to the person after 5 s with no connection and no request "
        "from this session.",
        {{"action", described(words({"status", "acquire", "release"}), "What to do with control")}}, names({"action"}),
        changes));

    // Both arguments are required outright, as there is no action to depend on. zaq_console, in
    // contrast, lets language be left out and takes it as command.
    tools.push_back(tool_descriptor(
        "zaq_execute",
        "A command line or Lua script as a job of this session; needs control. Answers the job with its result and "
        "output addresses; never retry an uncertain one.",
        {{"language", described(words({"command", "lua"}), "A console command line or a Lua script")},
         {"text", described(text(), "The command line or script")}},
        names({"language", "text"}), changes));

    tools.push_back(tool_descriptor(
        "zaq_job",
        "A job's state, question addresses and output stream. status only observes; cancel stops the job and "
        "close removes its finished results, which otherwise go with the session. To poll read-only, "
        "zaq_read_many state and status under its result address.",
        {{"id", s.job}, {"action", described(words({"status", "cancel", "close"}), "What to do with the job")}},
        names({"id", "action"}), changes));

    // path and id are both optional at this level because each belongs to different actions; the
    // rules added below require path for open and id for read and close.
    tools.push_back(tool_descriptor(
        "zaq_stream",
        "A bounded cursor on a stream. open acts: it can start a producer, so it needs control (not on this "
        "session's job output). read only observes, moving the cursor on; close ends it. Records say their "
        "sequence, generation, encoding, losses and omissions.",
        {{"action", described(words({"open", "read", "close"}), "open a cursor on path; read or close it by id")},
         {"after", described(integer(0), "read: the cursor of the last records")},
         {"path", s.address},
         {"id", described(text(), "read, close: the cursor id open returned")},
         {"idleSeconds", described(integer(1, 60), "open: seconds unread before it expires")},
         {"limit", described(integer(1, 64), "read: most records in the answer")},
         {"waitMs", s.wait},
         {"encoding", s.encoding}},
        names({"action"}), changes));

    // Shares its action rules with zaq_stream. offset, encoding and limit use the same bounds as
    // zaq_read, so a window that fits one fits the other.
    tools.push_back(tool_descriptor(
        "zaq_snapshot",
        "An immutable copy of a value (1 MiB at most) or a pin of a sealed region, 8 a session. open acts: a "
        "region pin needs control and holds its producer back until close, control release or 60 s. read only "
        "observes; close ends the snapshot. An imported file must stay unchanged on the host.",
        {{"action", described(words({"open", "read", "close"}), "open a snapshot of path; read or close it by id")},
         {"path", s.address},
         {"id", described(text(), "read, close: the snapshot id open returned")},
         {"offset", s.byte_offset},
         {"encoding", s.encoding},
         {"expectedId", s.expected_id},
         {"expectedRevision", s.expected_revision},
         {"limit", described(integer(1, 65536), "read: most bytes in the answer")}},
        names({"action"}), changes));

    // Takes no arguments, so properties is an empty object and required an empty array.
    tools.push_back(tool_descriptor("zaq_bootstrap", "Read runtime identity and entry points before using ZAQ.",
                                    json::object(), json::array(), read_only));

    // required stays empty because neither argument is needed by itself; the loop below adds the
    // oneOf that asks for exactly one of them.
    tools.push_back(tool_descriptor(
        "zaq_document",
        "Version-matched documentation as text, by exactly one of name or path. Read a device's guide before "
        "operating it; a guide grants no permission for physical operations.",
        {{"name", described(text(), "A manual of /doc/mcp by name, e.g. mcp")},
         {"path", described(text(), "A device's documentation.path")}},
        json::array(), read_only));

    tools.push_back(tool_descriptor("zaq_describe",
                                    "A node's identity, permissions, verb contract and metadata; a device's "
                                    "documentation.path names its guide. write in allowedOperations: zaq_console "
                                    "may write <path> <value>.",
                                    {{"path", s.address}, {"detail", s.detail}}, names({"path"}), read_only));

    tools.push_back(
        tool_descriptor("zaq_list",
                        "Visible children, 64 a page by default: each its name, its kind unless a value, its "
                        "caption where it has one, and with detail its description. Pages are a live view, not "
                        "a snapshot.",
                        {{"path", s.address},
                         {"offset", described(integer(0), "The nextOffset of the page before")},
                         {"limit", s.page_size},
                         {"detail", s.brief}},
                        names({"path"}), read_only));

    tools.push_back(tool_descriptor(
        "zaq_read",
        "A bounded window of a value or region; a PNG snapshot comes whole (no offset or limit). "
        "For consistent windows pass expectedId and expectedRevision, or open a snapshot. To change a value: "
        "zaq_console execute write <path> <value>.",
        {{"path", s.address},
         {"offset", s.byte_offset},
         {"encoding", s.encoding},
         {"detail", s.detail},
         {"expectedId", s.expected_id},
         {"expectedRevision", s.expected_revision},
         {"limit", described(integer(1, 65536), "Most bytes in the answer")}},
        names({"path"}), read_only));

    // The bounds multiply: 32 paths of 2048 bytes make 65536 bytes of values at most, the same as
    // the largest single zaq_read. Raising either bound raises the size of the whole answer.
    tools.push_back(tool_descriptor(
        "zaq_read_many",
        "Small values in one call, each with its own permissions and errors; no transaction or shared snapshot. "
        "Items answer the paths in their order: a whole text value as its text, else its data and encoding, or "
        "its error.",
        {{"paths", described({{"type", "array"}, {"items", s.address}, {"minItems", 1}, {"maxItems", 32}},
                             "The addresses to read")},
         {"encoding", s.encoding},
         {"detail", s.brief},
         {"limit", described(integer(1, 2048), "Most bytes of each value")}},
        names({"paths"}), read_only));

    // What a host shows a person in place of the name.
    static const std::map<std::string_view, std::string_view> titles{
        {"zaq_console", "Console conversation"},
        {"zaq_control", "Runtime control"},
        {"zaq_execute", "Start a job"},
        {"zaq_job", "Job status and results"},
        {"zaq_stream", "Stream cursor"},
        {"zaq_snapshot", "Snapshot of a value or region"},
        {"zaq_bootstrap", "Runtime entry points"},
        {"zaq_document", "Read documentation"},
        {"zaq_describe", "Describe a node"},
        {"zaq_list", "List a directory"},
        {"zaq_read", "Read a value"},
        {"zaq_read_many", "Read several values"},
    };
    // Iterates by reference, so the additions land in the array itself. A tool without a row in
    // titles or hints makes at() throw std::out_of_range, and the build fails rather than offering
    // a half-described tool.
    for (json& tool : tools) {
        // A reference into the tool, still good after title and annotations are inserted because
        // json keeps object members in a std::map, where insertion moves nothing. With a
        // vector-backed object type it would need to be a copy.
        const std::string& name = tool["name"].get_ref<const std::string&>();
        tool["title"] = std::string(titles.at(name));
        json& input = tool["inputSchema"];
        const Hints& hint = hints().at(name);
        tool["annotations"] = {{"readOnlyHint", hint.read_only},
                               {"destructiveHint", hint.destructive},
                               {"idempotentHint", hint.idempotent},
                               {"openWorldHint", hint.open_world}};
        if (name == "zaq_document") input["oneOf"] = exclusive_name_or_path(input["properties"]);
        // Starts empty for each tool, so the conditions of one cannot leak into the next.
        json rules = json::array();
        if (name == "zaq_console") {
            require_for_action(rules, {"execute"}, {"text"});
            require_for_action(rules, {"answer"}, {"question", "text"});
        } else if (name == "zaq_stream" || name == "zaq_snapshot") {
            require_for_action(rules, {"open"}, {"path"});
            require_for_action(rules, {"read", "close"}, {"id"});
        }
        // Gives each condition its own declaration of the arguments it requires. For answer,
        // required is ["question", "text"], so properties becomes both keys with {"type":
        // "string"} and no description. A required key that the tool does not declare makes at()
        // throw.
        for (json& rule : rules) {
            json declared = json::object();
            for (const json& key : rule["then"]["required"])
                declared[key.get<std::string>()] = undescribed(input["properties"].at(key.get<std::string>()));
            rule["then"]["properties"] = std::move(declared);
        }
        // JSON Schema wants allOf to hold at least one entry, so a tool without conditions gets no
        // allOf at all instead of an empty one.
        if (!rules.empty()) input["allOf"] = std::move(rules);
    }
    return tools;
}

const json& tool_catalog() {
    // C++ runs this initialisation once even when threads arrive together; if the build throws,
    // the next call tries again. The = form matters: braces around a json value can wrap it in a
    // one-element array.
    static const json catalog = build_tool_catalog();
    return catalog;
}

}  // namespace mcp
