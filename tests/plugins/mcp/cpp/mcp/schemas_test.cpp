/*
 * Pins the JSON schemas the server advertises, from the output schema of each tool to the
 * descriptor that wraps one and the conditional rules for actions. An output schema is an object
 * with schemaVersion at its top and an anyOf of two branches, success first and failure second,
 * and two helpers pick a branch by that order. Some tests compare exact text or exact JSON, so a
 * changed key or order shows up. Another walks whole schemas recursively and checks rules that
 * must hold at any depth. The tests share no state.
 */
#include <gtest/gtest.h>

#include <functional>

#include <string>

#include "plugins/mcp/cpp/mcp/schemas.hpp"

namespace {

using nlohmann::json;

// Returns a reference into its argument, so a schema made on the spot must be copied or used
// within the same expression. The const operator[] inserts nothing, so anyOf must already be
// there.
const json& success_of(const json& schema) { return schema["anyOf"][0]; }
const json& failure_of(const json& schema) { return schema["anyOf"][1]; }

TEST(OutputSchema, AnUnknownOrEmptyNameGetsTheEmptySuccessShape) {
    // Names match by case: ZAQ_READ gets the empty shape although zaq_read has required keys. The
    // name still goes into $id as given.
    for (const char* name : {"zaq_nothing", "", "ZAQ_READ"}) {
        json schema = mcp::output_schema(name);
        EXPECT_EQ(schema["$id"], std::string("urn:zaq:mcp:1:") + name + ":output");
        EXPECT_EQ(success_of(schema),
                  json({{"type", "object"}, {"properties", json::object()}, {"required", json::array()}}));
        EXPECT_EQ(failure_of(schema), failure_of(mcp::output_schema("zaq_read")));
    }
}

// Serialised schemas list keys alphabetically whatever order they were built in.
TEST(OutputSchema, SerialisesWithSortedKeysAndSchemaVersionOnlyAtTheTop) {
    const std::string text = mcp::output_schema("zaq_job").dump();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("{\"$id\":\"urn:zaq:mcp:1:zaq_job:output\",\"anyOf\":", 0), 0u) << text;
    // The leading bracket closes the top-level anyOf, which ties the match to the outer properties
    // rather than to those of a branch.
    EXPECT_NE(text.find("],\"properties\":{\"schemaVersion\":{\"const\":1}},\"required\":[\"schemaVersion\"],"
                        "\"type\":\"object\"}"),
              std::string::npos)
        << text;
    std::size_t mentions = 0;
    for (std::size_t at = text.find("schemaVersion"); at != std::string::npos; at = text.find("schemaVersion", at + 1))
        ++mentions;
    EXPECT_EQ(mentions, 2u) << "only the top-level property and its requirement";
}

TEST(OutputSchema, SelectsEachToolsKeys) {
    // required must match exactly and in order, while the two key lists are samples. alternatives
    // counts the anyOf inside the success branch, 0 when there is none.
    struct Case {
        const char* tool;
        json required;
        std::size_t alternatives;
        std::vector<const char*> described;
        std::vector<const char*> not_described;
    };
    // An empty required list is written json::array() because {} would make a null, which is not
    // equal to an empty array.
    const Case cases[] = {
        {"zaq_bootstrap",
         {"runtime", "runtimeVersion", "limits", "access", "session"},
         0,
         {"runtime", "limits", "runtimeVersion", "access", "session"},
         {"id"}},
        {"zaq_console", json::array(), 2, {"cursor", "cancelRequested", "id", "address", "error", "value"}, {"closed"}},
        {"zaq_read", {"encoding", "bytes", "node"}, 0, {"data", "offset", "nextOffset", "size"}, {"id"}},
        {"zaq_snapshot", json::array(), 3, {"offset", "nextOffset", "pinsProducer", "eof"}, {"records"}},
        {"zaq_stream", json::array(), 3, {"closed", "records", "idleExpirySeconds", "pending"}, {"node"}},
        {"zaq_list", {"entries", "nextOffset", "snapshot", "directoryId"}, 0, {"nextOffset", "directoryId"}, {"id"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        const json success = success_of(mcp::output_schema(c.tool));
        EXPECT_EQ(success["required"], c.required);
        // The contains check comes first since reading an absent key of a const json is undefined.
        EXPECT_EQ(success.contains("anyOf") ? success["anyOf"].size() : 0u, c.alternatives);
        for (const char* key : c.described) EXPECT_TRUE(success["properties"].contains(key)) << key;
        for (const char* key : c.not_described) EXPECT_FALSE(success["properties"].contains(key)) << key;
        EXPECT_FALSE(success["properties"].contains("schemaVersion"));
    }
    EXPECT_EQ(success_of(mcp::output_schema("zaq_job"))["properties"]["error"], json({{"type", {"string", "null"}}}));
    // This alternative declares closed itself besides requiring it, which the walk in the next
    // test insists on.
    EXPECT_EQ(success_of(mcp::output_schema("zaq_stream"))["anyOf"][0],
              json({{"required", {"closed"}}, {"properties", {{"closed", {{"type", "boolean"}}}}}}));
}

// What strict validators ask: every required key declared in the same schema object, every
// array with its items, and no bare union of types other than a nullable one.
TEST(OutputSchema, DeclaresWhatItRequiresAndWhatItsArraysHold) {
    // A std::function, so that the lambda can call itself through its reference capture. The
    // second argument grows into a path such as zaq_job/anyOf/0/properties/error for the failure
    // text.
    std::function<void(const json&, const std::string&)> walk = [&](const json& schema, const std::string& at) {
        if (!schema.is_object()) return;
        if (schema.contains("required") && !schema["required"].empty()) {
            for (const json& key : schema["required"]) {
                EXPECT_TRUE(schema.contains("properties") && schema["properties"].contains(key.get<std::string>()))
                    << at << " requires " << key << " without declaring it";
            }
        }
        if (schema.value("type", json()) == "array") {
            EXPECT_TRUE(schema.contains("items")) << at << " has no items";
        }
        // The order counts: ["string","null"] passes, while ["null","string"] or
        // ["string","integer"] is reported.
        if (const json type = schema.value("type", json()); type.is_array()) {
            EXPECT_TRUE(type.size() == 2 && type[1] == "null") << at << " is a bare union " << type;
        }
        // Arrays are descended as well as objects; otherwise the branches under anyOf would go
        // unchecked.
        for (const auto& [key, value] : schema.items()) {
            if (value.is_object()) walk(value, at + "/" + key);
            if (value.is_array())
                for (std::size_t i = 0; i < value.size(); ++i) walk(value[i], at + "/" + key + "/" + std::to_string(i));
        }
    };
    // Only the names listed here are walked, so a new tool needs its name added.
    for (const char* tool : {"zaq_console", "zaq_control", "zaq_execute", "zaq_job", "zaq_stream", "zaq_snapshot",
                             "zaq_bootstrap", "zaq_document", "zaq_describe", "zaq_list", "zaq_read", "zaq_read_many"})
        walk(mcp::output_schema(tool), tool);
}

TEST(ToolDescriptor, HintsFollowTheReadOnlyFlag) {
    const json read_only = mcp::tool_descriptor("t", "d", json::object(), json::array(), true);
    EXPECT_EQ(read_only["annotations"],
              json({{"readOnlyHint", true}, {"destructiveHint", false}, {"openWorldHint", false}}));
    // The fourth argument becomes the required list, and additionalProperties false shuts out
    // arguments that are not declared.
    const json changes = mcp::tool_descriptor("t", "d", {{"a", {{"type", "string"}}}}, {"a"}, false);
    EXPECT_EQ(changes["annotations"],
              json({{"readOnlyHint", false}, {"destructiveHint", true}, {"openWorldHint", true}}));
    EXPECT_EQ(changes["inputSchema"], json({{"type", "object"},
                                            {"properties", {{"a", {{"type", "string"}}}}},
                                            {"required", {"a"}},
                                            {"additionalProperties", false}}));
    EXPECT_EQ(changes["outputSchema"], mcp::output_schema("t"));
}

// One action is matched with const and several with enum. Each call appends and leaves earlier
// rules alone. An if made only of properties also holds when action is absent, so action has to be
// required elsewhere for the rules to tell actions apart.
TEST(RequireForAction, AppendsOneConditionalRuleForOneActionOrSeveral) {
    json rules = json::array();
    mcp::require_for_action(rules, {"answer"}, {"question", "text"});
    mcp::require_for_action(rules, {"read", "close"}, {"id"});
    EXPECT_EQ(rules.dump(),
              R"([{"if":{"properties":{"action":{"const":"answer"}}},)"
              R"("then":{"required":["question","text"]}},)"
              R"({"if":{"properties":{"action":{"enum":["read","close"]}}},"then":{"required":["id"]}}])");
}

}  // namespace
