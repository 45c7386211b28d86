#include "plugins/mcp/cpp/mcp/catalog.hpp"

#include <initializer_list>
#include <map>
#include <string>

#include "plugins/mcp/cpp/mcp/schemas.hpp"

namespace mcp {

namespace {

using nlohmann::json;

json names(std::initializer_list<const char*> words) {
    json out = json::array();
    for (const char* word : words) out.push_back(word);
    return out;
}

json text() { return {{"type", "string"}}; }
json words(std::initializer_list<const char*> choices) { return {{"type", "string"}, {"enum", names(choices)}}; }
json integer(int minimum) { return {{"type", "integer"}, {"minimum", minimum}}; }
json integer(int minimum, int maximum) { return {{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}}; }
// Every argument says what it is: a model should not have to guess from the name.
json described(json schema, const char* description) {
    schema["description"] = description;
    return schema;
}

// Shared by every tool that takes them.
struct Shared {
    json address = {{"type", "string"}, {"description", "Absolute address in the running ZAQ namespace"}};
    json encoding = described(words({"hex", "utf8", "auto", "base64"}),
                              "How bytes come back: auto gives valid UTF-8 as text, else hex");
    json detail = described(words({"full", "compact"}), "How much of each node's description comes back");
    json brief = described(words({"none", "compact", "full"}),
                           "How much of each node's description comes back; none (the default) gives none");
    // Two forms, not a union of types: strict validators refuse a bare union.
    json byte_offset = {
        {"anyOf", json::array({integer(0), {{"type", "string"}, {"pattern", "^[0-9]+$"}}})},
        {"description", "Byte offset; use a decimal string beyond JavaScript exact integers"},
    };
    json page_size = described(integer(1, 256), "Most entries in this page");
    json expected_id = described(text(), "The node id you read before; refused if the node was replaced");
    json expected_revision = described(text(), "The revision you read before; refused if it changed since");
    json job = described(text(), "A job id from zaq_execute or zaq_console");
    json wait = described(integer(0, 1000), "Milliseconds to wait for something new before answering");
};

constexpr bool read_only = true;
constexpr bool changes = false;

// Each branch declares the argument it requires, as strict validators ask of a schema object.
json exclusive_name_or_path(const json& properties) {
    auto needs = [&](const char* key) {
        return json{{"required", names({key})}, {"properties", {{key, properties.at(key)}}}};
    };
    json name = needs("name");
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
    bool read_only;
    bool destructive;
    bool idempotent;
    bool open_world;
};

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

json build_tool_catalog() {
    const Shared s;
    json tools = json::array();

    tools.push_back(tool_descriptor(
        "zaq_console",
        "Use this for a continuous ZAQ console conversation. execute starts one foreground command or Lua script; "
        "read returns new output, completion and full pending questions; answer replies to the returned question "
        "ID; cancel interrupts the foreground operation. Requires control for execute/answer/cancel. Keep reading "
        "until finished and pendingOutput is zero. Pass the previous cursor as after; retry that same read to "
        "replay a lost response. Never retry an uncertain execute or answer. This is the same runtime as the GUI, "
        "not OS stdin. Lua locals do not persist between commands; store shared values in namespace nodes. "
        "A Lua script's return value comes back as value. read only observes; execute, answer and cancel act on "
        "the runtime. Values are written with the command line write <path> <value>.",
        {{"action", described(words({"execute", "read", "answer", "cancel"}), "What to do with the console")},
         {"language", described(words({"command", "lua"}), "execute: a console command line (default) or Lua")},
         {"text", described(text(),
                            "execute: the command line or script, e.g. write /dev/live/<gid>/params/x 5; "
                            "answer: the answer's text")},
         {"question", described(text(), "answer: the question's id from questions")},
         {"after", described(integer(0), "read: the cursor of the last page you have")},
         {"waitMs", s.wait}},
        names({"action"}), changes));

    tools.push_back(tool_descriptor(
        "zaq_control",
        "Inspect, acquire or release runtime control. Release drains all descendant tasks before returning control "
        "locally. status only observes; acquire and release change who controls the runtime. Control lapses "
        "back to the person once this session has had no connection and no request for 5 s.",
        {{"action", described(words({"status", "acquire", "release"}), "status observes; acquire and release act")}},
        names({"action"}), changes));

    tools.push_back(tool_descriptor(
        "zaq_execute",
        "Run a command line or Lua script through the runtime executor as an owned server task. Requires control. "
        "Returns a job and explicit result/output addresses; never retry an uncertain mutation.",
        {{"language", described(words({"command", "lua"}), "A console command line or a Lua script")},
         {"text", described(text(), "The command line or script, e.g. write <path> <value>")}},
        names({"language", "text"}), changes));

    tools.push_back(tool_descriptor(
        "zaq_job",
        "Advanced job access: status includes pending question addresses and output stream. Prefer zaq_console for "
        "output and full questions together. Request cancellation or close a completed job. Results expire with "
        "this MCP session. status only observes; cancel stops the job and close removes its results. To poll "
        "through a read-only tool, zaq_read_many the state and status under the job's result address.",
        {{"id", s.job},
         {"action",
          described(words({"status", "cancel", "close"}), "status observes; cancel and close act on the job")}},
        names({"id", "action"}), changes));

    tools.push_back(tool_descriptor(
        "zaq_stream",
        "Open, read or close a bounded stream cursor. Opening can activate a producer and requires control, except "
        "this session's own job output. Cursors expire after 60 seconds idle. Sequence, generation, losses and "
        "oversized omissions are explicit. Records come as UTF-8 text when they are valid text, else hex "
        "(encoding auto); each record says its encoding. open acts (it can start a producer); read only "
        "observes, moving this session's cursor on; close ends that cursor.",
        {{"action", described(words({"open", "read", "close"}), "open a cursor on path; read or close it by id")},
         {"after", described(integer(0), "read: the cursor value of the last records you have")},
         {"path", s.address},
         {"id", described(text(), "read, close: the cursor id open returned")},
         {"idleSeconds", described(integer(1, 60), "open: seconds without a read before the cursor expires")},
         {"limit", described(integer(1, 64), "read: most records in the answer")},
         {"waitMs", s.wait},
         {"encoding", s.encoding}},
        names({"action"}), changes));

    tools.push_back(tool_descriptor(
        "zaq_snapshot",
        "Open, read or close an immutable Value copy (at most 1 MiB) or sealed Region pin. Region pins require "
        "control and prevent reuse until close, control release or 60 second expiry. Imported files must remain "
        "unchanged externally. At most 8 snapshots per session. Use exact decimal offsets for large data. open "
        "acts (a region pin holds its producer back); read only observes; close ends this session's snapshot.",
        {{"action", described(words({"open", "read", "close"}), "open a snapshot of path; read or close it by id")},
         {"path", s.address},
         {"id", described(text(), "read, close: the snapshot id open returned")},
         {"offset", s.byte_offset},
         {"encoding", s.encoding},
         {"expectedId", s.expected_id},
         {"expectedRevision", s.expected_revision},
         {"limit", described(integer(1, 65536), "read: most bytes in the answer")}},
        names({"action"}), changes));

    tools.push_back(tool_descriptor("zaq_bootstrap", "Read runtime identity and entry points before using ZAQ.",
                                    json::object(), json::array(), read_only));

    tools.push_back(tool_descriptor(
        "zaq_document",
        "Read version-matched documentation as text. Supply exactly one of name (platform manual from /doc/mcp) or "
        "path (device documentation.path returned by zaq_list/zaq_describe). Read the device guide before "
        "operating that device; guides do not grant permission for physical operations.",
        {{"name", described(text(), "A manual of /doc/mcp by name, e.g. mcp")},
         {"path", described(text(), "A device's documentation.path from zaq_describe")}},
        json::array(), read_only));

    tools.push_back(tool_descriptor("zaq_describe",
                                    "Inspect identity, effective permissions, verb contract and schema metadata; a "
                                    "device gives documentation.path, its guide. write in allowedOperations means "
                                    "zaq_console may write it: write <path> <value>.",
                                    {{"path", s.address}, {"detail", s.detail}}, names({"path"}), read_only));

    tools.push_back(
        tool_descriptor("zaq_list",
                        "List visible children, 64 a page unless limit asks for up to 256: each its name, its "
                        "kind unless a value, and its description in compact or full detail when asked. "
                        "Pagination is a live view, not a snapshot.",
                        {{"path", s.address},
                         {"offset", described(integer(0), "The nextOffset of the page before")},
                         {"limit", s.page_size},
                         {"detail", s.brief}},
                        names({"path"}), read_only));

    tools.push_back(tool_descriptor(
        "zaq_read",
        "Read a bounded Value/Region window. Default auto returns valid UTF-8 as text, else hex; hex or base64 "
        "keep bytes as they are. PNG snapshots are complete images: omit offset/limit. Check identity/revision or open "
        "a snapshot for consistent windows. To change a value, zaq_console execute write <path> <value>.",
        {{"path", s.address},
         {"offset", s.byte_offset},
         {"encoding", s.encoding},
         {"detail", s.detail},
         {"expectedId", s.expected_id},
         {"expectedRevision", s.expected_revision},
         {"limit", described(integer(1, 65536), "Most bytes in the answer")}},
        names({"path"}), read_only));

    tools.push_back(tool_descriptor(
        "zaq_read_many",
        "Read up to 32 small values in one call. Each item has independent permissions and errors. No transaction "
        "or shared snapshot. Default auto text, no metadata unless detail asks, 2048 bytes per item. Items answer "
        "the paths in their order: a whole text value as its text, else its data and encoding, or its error.",
        {{"paths", described({{"type", "array"}, {"items", s.address}, {"minItems", 1}, {"maxItems", 32}},
                             "The addresses to read, 1 to 32")},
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
    for (json& tool : tools) {
        const std::string& name = tool["name"].get_ref<const std::string&>();
        tool["title"] = std::string(titles.at(name));
        json& input = tool["inputSchema"];
        const Hints& hint = hints().at(name);
        tool["annotations"] = {{"readOnlyHint", hint.read_only},
                               {"destructiveHint", hint.destructive},
                               {"idempotentHint", hint.idempotent},
                               {"openWorldHint", hint.open_world}};
        if (name == "zaq_document") input["oneOf"] = exclusive_name_or_path(input["properties"]);
        json rules = json::array();
        if (name == "zaq_console") {
            require_for_action(rules, "execute", {"text"});
            require_for_action(rules, "answer", {"question", "text"});
        } else if (name == "zaq_stream" || name == "zaq_snapshot") {
            require_for_action(rules, "open", {"path"});
            require_for_action(rules, "read", {"id"});
            require_for_action(rules, "close", {"id"});
        }
        for (json& rule : rules) {
            json declared = json::object();
            for (const json& key : rule["then"]["required"])
                declared[key.get<std::string>()] = input["properties"].at(key.get<std::string>());
            rule["then"]["properties"] = std::move(declared);
        }
        if (!rules.empty()) input["allOf"] = std::move(rules);
    }
    return tools;
}

const json& tool_catalog() {
    static const json catalog = build_tool_catalog();
    return catalog;
}

}  // namespace mcp
