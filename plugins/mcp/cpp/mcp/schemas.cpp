/*
 * Builds the JSON Schemas that describe the tools to a client. A catalogue gives each result key
 * one schema, and a table says which keys each tool returns; output_schema joins the two into a
 * success form and sets it beside a common error form. tool_descriptor wraps that with the input
 * schema and the hints, and require_for_action adds conditions that depend on the action argument.
 * A new result key therefore needs an entry in both the catalogue and the table. Nothing here
 * checks a result against its schema.
 */
#include "plugins/mcp/cpp/mcp/schemas.hpp"

#include <array>
#include <span>
#include <string>
#include <vector>

namespace mcp {

namespace {

using nlohmann::json;

json typed(const char* type) { return {{"type", type}}; }
json count() { return {{"type", "integer"}, {"minimum", 0}}; }
// Gives a list under "type", so {"string", "null"} accepts either. It suits plain types only;
// forms with their own properties go through any_of.
json one_of_types(std::initializer_list<const char*> types) {
    return {{"type", json::array_t(types.begin(), types.end())}};
}
json choice_of(std::initializer_list<const char*> words) {
    return {{"enum", json::array_t(words.begin(), words.end())}};
}

// Passes a value that fits at least one form. array_t makes the result an array whatever the forms
// look like, where a braced list could be read as an object.
json any_of(std::initializer_list<json> forms) { return {{"anyOf", json::array_t(forms)}}; }
json list_of(json item) { return {{"type", "array"}, {"items", std::move(item)}}; }
// Keys not named in required stay optional, and keys missing from properties are still allowed,
// because additionalProperties is not set.
json object_with(json properties, std::initializer_list<const char*> required) {
    return {{"type", "object"},
            {"properties", std::move(properties)},
            {"required", json::array_t(required.begin(), required.end())}};
}

// One schema per result key, shared by every tool. Arrays say what their items are, and a
// key of several forms lists them (strict validators take no bare union of types).
json property_catalogue() {
    json text = typed("string");
    json flag = typed("boolean");
    json record = typed("object");
    json text_or_null = one_of_types({"string", "null"});
    // An offset may be a number or text, so a schema that took only integers would reject the
    // textual form.
    json offset = any_of({count(), text});
    // Only "what" and "bytes" are sure to be there. The text, the dropped count and the omitted
    // mark are optional, so a reader must not count on them.
    json output_item = object_with({{"what", choice_of({"record", "cleared", "gone", "finished"})},
                                    {"dropped", text},
                                    {"bytes", count()},
                                    {"text", text},
                                    {"omitted", flag}},
                                   {"what", "bytes"});
    json choice = object_with({{"id", text}, {"text", text}, {"section", text}}, {"id", "text"});
    json question = object_with({{"id", text},
                                 {"text", text},
                                 {"type", text},
                                 {"initial", text},
                                 {"display", text},
                                 {"choices", list_of(choice)},
                                 {"truncated", flag}},
                                {"id"});
    // Null is a legal position, but the key itself is required in a stream record. A position that
    // is given needs all three parts, each as text.
    json position = any_of(
        {object_with({{"id", text}, {"generation", text}, {"seq", text}}, {"id", "generation", "seq"}), typed("null")});
    json stream_record = object_with({{"what", choice_of({"record", "cleared", "gone", "finished"})},
                                      {"dropped", text},
                                      {"bytes", count()},
                                      {"position", position},
                                      {"encoding", choice_of({"hex", "utf8", "base64"})},
                                      {"data", text},
                                      {"omitted", flag},
                                      {"reason", text}},
                                     {"what", "dropped", "bytes", "position"});
    json item_error = object_with({{"code", text}, {"message", text}}, {"code", "message"});
    // An item answers the path at its place in the call's paths: a whole text value as its
    // text alone, any other value as its data and what it needs to be read, or its error.
    json read_item = any_of({
        text,
        object_with(
            {{"data", text}, {"encoding", choice_of({"hex", "utf8", "base64"})}, {"truncated", flag}, {"node", record}},
            {"data"}),
        object_with({{"error", item_error}}, {"error"}),
    });
    json kind_of_entry = choice_of({"directory", "value", "stream", "region", "symlink", "none"});
    // An entry requires only its name; one that comes without a kind is to be read as a value.
    kind_of_entry["default"] = "value";
    json entry = object_with({{"name", text}, {"kind", std::move(kind_of_entry)}, {"caption", text}, {"node", record}},
                             {"name"});
    // The JSON library turns this braced list into an object only because each element is a pair
    // that starts with a string. One element of another shape would make it an array, and the
    // lookups by key in output_schema would break.
    return {
        {"id", text},
        {"closed", flag},
        {"state", text_or_null},
        {"status", text_or_null},
        {"error", text_or_null},
        {"address", text},
        {"finished", flag},
        {"cursor", count()},
        {"pendingOutput", count()},
        {"questions", list_of(any_of({question, text}))},
        {"output", any_of({list_of(output_item), text})},
        {"node", record},
        {"snapshot", flag},
        {"data", text},
        {"encoding", choice_of({"hex", "utf8", "base64"})},
        {"bytes", count()},
        {"offset", offset},
        {"nextOffset", any_of({count(), text, typed("null")})},
        {"entries", list_of(entry)},
        {"records", list_of(stream_record)},
        {"items", list_of(read_item)},
        {"runtime", record},
        {"limits", record},
        {"kind", choice_of({"directory", "value", "stream", "region", "symlink", "none"})},
        {"exec", flag},
        {"revision", text_or_null},
        {"size", text_or_null},
        {"controlEnabled", flag},
        {"pinsProducer", flag},
        {"cancelRequested", flag},
        {"text", text},
        {"value", text},
        {"runtimeVersion", text},
        {"access", text},
        {"session", text},
        {"task", text},
        {"result", text},
        {"lifetime", text},
        {"path", text},
        {"uri", text},
        {"directoryId", text},
        {"eof", flag},
        {"idleExpirySeconds", count()},
        {"pending", count()},
    };
}

using Keys = std::span<const std::string_view>;

// Keys that zaq_read and zaq_snapshot may return, described but not required by being listed here.
// The count is part of the type: a longer list does not compile, and a shorter one leaves empty
// names at the end.
constexpr std::array<std::string_view, 7> read_set{"data", "offset", "nextOffset", "bytes", "encoding", "node", "size"};
constexpr std::array<std::string_view, 8> job_set{"id",      "state",    "status",          "error",
                                                  "address", "finished", "cancelRequested", "value"};

// One tool's row. Every success has the required keys and, where alternatives are given, all the
// keys of at least one of them. The extra keys are only described.
struct ToolKeys {
    std::string_view tool;
    std::vector<std::string_view> required;
    std::vector<std::vector<std::string_view>> alternatives;
    // A view that owns nothing, so the array behind it must live as long as the table; the
    // constants above do.
    Keys extra;
};

// Built on the first call and shared afterwards. zaq_job shows the shape: no key is common to all
// its answers, so a result needs either "closed" alone or the full set of status keys, and job_set
// describes the rest.
const std::vector<ToolKeys>& tool_keys() {
    static const std::vector<ToolKeys> table{
        {"zaq_bootstrap", {"runtime", "runtimeVersion", "limits", "access", "session"}, {}, {}},
        {"zaq_read_many", {"items", "snapshot"}, {}, {}},
        {"zaq_control", {"state", "controlEnabled"}, {}, {}},
        {"zaq_execute", {"id", "task", "result", "output", "lifetime"}, {}, {}},
        {"zaq_document", {"text", "path", "uri", "runtimeVersion"}, {}, {}},
        {"zaq_describe", {"id", "kind", "revision", "size", "exec"}, {}, {}},
        {"zaq_read", {"encoding", "bytes", "node"}, {}, read_set},
        {"zaq_list", {"entries", "nextOffset", "snapshot", "directoryId"}, {}, {}},
        {"zaq_console",
         {},
         {{"cursor", "finished", "output", "questions", "pendingOutput"}, {"cancelRequested"}},
         job_set},
        {"zaq_job", {}, {{"closed"}, {"id", "finished", "questions", "state", "status", "error", "address"}}, job_set},
        {"zaq_snapshot",
         {},
         {{"closed"},
          {"id", "node", "size", "snapshot", "pinsProducer"},
          {"id", "encoding", "data", "bytes", "snapshot", "eof"}},
         read_set},
        {"zaq_stream", {}, {{"closed"}, {"id", "cursor", "idleExpirySeconds"}, {"records", "cursor", "pending"}}, {}},
    };
    return table;
}

json key_array(const std::vector<std::string_view>& keys) {
    json out = json::array();
    for (std::string_view key : keys) out.push_back(std::string(key));
    return out;
}

// The same for every tool. retryAfterMs is described but not required, so a client has to manage
// without it even when retryable is true.
json error_object_schema() {
    json text = typed("string");
    return {
        {"type", "object"},
        {"required", {"code", "message", "phase", "retryable", "nextAction"}},
        {"properties",
         {{"code", text},
          {"message", text},
          {"phase", text},
          {"retryable", typed("boolean")},
          {"nextAction", text},
          {"retryAfterMs", count()}}},
    };
}

}  // namespace

// Joins the tool's row with the catalogue. A name without a row still gets a schema, whose success
// form is an object with no required keys.
json output_schema(std::string_view tool) {
    const json catalogue = property_catalogue();
    json required = json::array();
    json alternatives = json::array();
    json properties = json::object();
    // A key missing from the catalogue is passed over without an error. It can then be required
    // and yet have no description, so a misspelt key in the table shows up only in the schema.
    auto describe = [&](std::string_view key) {
        auto found = catalogue.find(key);
        if (found != catalogue.end()) properties[std::string(key)] = *found;
    };

    for (const ToolKeys& entry : tool_keys()) {
        if (entry.tool != tool) continue;
        required = key_array(entry.required);
        // Each alternative declares what it requires, as strict validators ask of a schema object.
        for (const auto& alternative : entry.alternatives) {
            json declared = json::object();
            for (std::string_view key : alternative)
                if (auto found = catalogue.find(key); found != catalogue.end()) declared[std::string(key)] = *found;
            // The properties are repeated inside the alternative although the success object lists
            // them too.
            alternatives.push_back({{"required", key_array(alternative)}, {"properties", std::move(declared)}});
        }
        // Gathers the required, alternative and extra keys in one set of properties; a key named
        // twice is just written again with the same schema.
        for (std::string_view key : entry.required) describe(key);
        for (const auto& alternative : entry.alternatives)
            for (std::string_view key : alternative) describe(key);
        for (std::string_view key : entry.extra) describe(key);
        break;
    }

    json success = {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
    // Added only when there are alternatives, because JSON Schema does not allow an empty anyOf.
    if (!alternatives.empty()) success["anyOf"] = std::move(alternatives);
    json failure = {{"type", "object"}, {"required", {"error"}}, {"properties", {{"error", error_object_schema()}}}};

    // schemaVersion stands outside the two forms, so a success and an error must both carry it
    // with the value 1. For zaq_read the id is "urn:zaq:mcp:1:zaq_read:output".
    return {
        {"$id", "urn:zaq:mcp:1:" + std::string(tool) + ":output"}, {"type", "object"},
        {"properties", {{"schemaVersion", {{"const", 1}}}}},       {"required", {"schemaVersion"}},
        {"anyOf", {std::move(success), std::move(failure)}},
    };
}

json tool_descriptor(const char* name, const char* description, const json& properties, const json& required,
                     bool read_only) {
    // The input is closed by additionalProperties, so an argument that is not in properties makes
    // the call invalid against the schema, and a new one must be declared there. The destructive
    // and open-world hints are both the reverse of read_only and cannot be set apart.
    return {
        {"name", name},
        {"description", description},
        {"outputSchema", output_schema(name)},
        {"inputSchema",
         {{"type", "object"}, {"properties", properties}, {"required", required}, {"additionalProperties", false}}},
        {"annotations", {{"readOnlyHint", read_only}, {"destructiveHint", !read_only}, {"openWorldHint", !read_only}}},
    };
}

// Appends one rule to the caller's list, so several calls build up independent conditions. The
// action "status" with the key "id" gives: if action is "status", then "id" is required.
void require_for_action(json& all_of, std::initializer_list<const char*> actions,
                        std::initializer_list<const char*> keys) {
    json names = json::array();
    for (const char* key : keys) names.push_back(key);
    json action = json::array();
    for (const char* each : actions) action.push_back(each);
    // One action is a constant, several a choice. action is required of every call, so the
    // condition need not require it again.
    json when = action.size() == 1 ? json{{"const", action[0]}} : json{{"enum", std::move(action)}};
    // A call with another action does not meet the "if", so this rule asks nothing of it.
    all_of.push_back({
        {"if", {{"properties", {{"action", std::move(when)}}}}},
        {"then", {{"required", std::move(names)}}},
    });
}

}  // namespace mcp
