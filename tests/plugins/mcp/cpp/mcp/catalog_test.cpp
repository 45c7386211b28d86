#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugins/mcp/cpp/mcp/catalog.hpp"

namespace {

using nlohmann::json;

json golden() {
    std::ifstream in(TOOLS_LIST_GOLDEN);
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
}

const json& tool(const std::string& name) {
    for (const json& entry : mcp::tool_catalog())
        if (entry["name"] == name) return entry;
    throw std::runtime_error("no tool " + name);
}

// The whole answer, descriptions and schemas included, is part of the interface.
TEST(ToolCatalog, MatchesTheGoldenToolsList) {
    const json expected = golden();
    ASSERT_EQ(expected.size(), 12u);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(mcp::tool_catalog()[i], expected[i]) << "entry " << i << " (" << expected[i]["name"] << ")";
    EXPECT_EQ(mcp::tool_catalog(), expected);
}

// Every property schema a rule or a choice declares again, by where it sits.
void each_branch_property(const json& schema, const std::string& at,
                          const std::function<void(const std::string&, const std::string&, const json&)>& visit) {
    for (const char* branches : {"allOf", "oneOf"}) {
        if (!schema.contains(branches)) continue;
        for (std::size_t i = 0; i < schema[branches].size(); ++i) {
            const json& branch = schema[branches][i];
            const std::string here = at + "/" + branches + "/" + std::to_string(i);
            for (const char* part : {"then", "not"})
                if (branch.contains(part) && branch[part].contains("properties"))
                    for (const auto& [name, property] : branch[part]["properties"].items())
                        visit(here + "/" + part, name, property);
            if (branch.contains("properties"))
                for (const auto& [name, property] : branch["properties"].items()) visit(here, name, property);
        }
    }
}

// A model fills arguments from their descriptions: none is left to be guessed from its name,
// nor the items of a list; each is said once, where the argument is declared, and a rule
// that declares it again gives its type alone.
TEST(ToolCatalog, EveryInputPropertySaysWhatItIsOnce) {
    std::size_t properties = 0;
    for (const json& entry : mcp::tool_catalog()) {
        const std::string name = entry["name"].get<std::string>();
        const json& input = entry["inputSchema"];
        properties += input["properties"].size();
        for (const auto& [key, schema] : input["properties"].items()) {
            EXPECT_FALSE(schema.value("description", std::string()).empty()) << name << "/" << key;
            if (schema.contains("items")) {
                EXPECT_FALSE(schema["items"].value("description", std::string()).empty()) << name << "/" << key;
            }
        }
        each_branch_property(input, name, [&](const std::string& at, const std::string& key, const json& schema) {
            json declared = input["properties"].at(key);
            declared.erase("description");
            EXPECT_EQ(schema, declared) << at << "/" << key;
        });
    }
    EXPECT_EQ(properties, 46u);
    // How a value is written is said where an agent reads values.
    for (const char* name : {"zaq_console", "zaq_read", "zaq_describe"})
        EXPECT_NE(tool(name)["description"].get<std::string>().find("write <path> <value>"), std::string::npos) << name;
}

// What a model reads of the catalog (each tool's name, description and input schema) stays
// small: it is read before anything else, in every session.
TEST(ToolCatalog, WhatAModelReadsOfItIsAtMostTenKibibytes) {
    json read = json::array();
    for (const json& entry : mcp::tool_catalog())
        read.push_back(
            {{"name", entry["name"]}, {"description", entry["description"]}, {"inputSchema", entry["inputSchema"]}});
    EXPECT_LE(read.dump().size(), 10240u);
}

TEST(ToolCatalog, IsBuiltOnceAndTheSameForEveryCaller) {
    std::vector<const json*> seen(8);
    {
        std::vector<std::jthread> callers;
        for (auto& slot : seen) callers.emplace_back([&slot] { slot = &mcp::tool_catalog(); });
    }
    for (const json* catalog : seen) EXPECT_EQ(catalog, &mcp::tool_catalog());
    EXPECT_EQ(mcp::build_tool_catalog(), mcp::tool_catalog());
}

TEST(ToolCatalog, EntriesHaveSixMembersAndClosedInputSchemas) {
    for (const json& entry : mcp::tool_catalog()) {
        SCOPED_TRACE(entry["name"].get<std::string>());
        std::vector<std::string> members;
        for (const auto& [key, value] : entry.items()) members.push_back(key);
        EXPECT_EQ(members, (std::vector<std::string>{"annotations", "description", "inputSchema", "name",
                                                     "outputSchema", "title"}));
        EXPECT_FALSE(entry["title"].get<std::string>().empty());
        const json& input = entry["inputSchema"];
        EXPECT_EQ(input["additionalProperties"], false);
        EXPECT_TRUE(input["required"].is_array());
        EXPECT_TRUE(input["properties"].is_object());
        EXPECT_FALSE(input.contains("allOf") && input.contains("oneOf"));
        // A read-only tool is neither destructive nor open; a tool that acts says which
        // of its actions act.
        const json& hints = entry["annotations"];
        if (hints["readOnlyHint"] == true) {
            EXPECT_EQ(hints["destructiveHint"], false);
            EXPECT_EQ(hints["openWorldHint"], false);
        }
    }
}

// Hints by the safest reading of each tool: the ones that act are never read-only, and a
// poll's tool that cannot destroy anything does not say it might.
TEST(ToolCatalog, HintsFollowTheSafestReadingOfEachTool) {
    struct Case {
        const char* tool;
        bool read_only, destructive, idempotent, open_world;
        const char* acting;  // what the description says acts; empty for read-only tools
    };
    const Case cases[] = {
        {"zaq_console", false, true, false, true, "execute, answer and cancel act"},
        {"zaq_control", false, false, true, false, "acquire and release change"},
        {"zaq_execute", false, true, false, true, ""},
        {"zaq_job", false, false, false, false, "cancel stops the job and close removes"},
        {"zaq_stream", false, false, false, true, "open acts"},
        {"zaq_snapshot", false, false, false, false, "open acts"},
        {"zaq_read", true, false, true, false, ""},
        {"zaq_list", true, false, true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        const json& entry = tool(c.tool);
        EXPECT_EQ(entry["annotations"], json({{"readOnlyHint", c.read_only},
                                              {"destructiveHint", c.destructive},
                                              {"idempotentHint", c.idempotent},
                                              {"openWorldHint", c.open_world}}));
        EXPECT_NE(entry["description"].get<std::string>().find(c.acting), std::string::npos);
    }
}

TEST(ToolCatalog, ActionRulesSitOnlyWhereActionsNeedArguments) {
    struct Case {
        const char* tool;
        std::size_t rules;
    };
    for (const Case& c : {Case{"zaq_console", 2}, Case{"zaq_stream", 2}, Case{"zaq_snapshot", 2},
                          Case{"zaq_control", 0}, Case{"zaq_document", 0}, Case{"zaq_read", 0}}) {
        const json& input = tool(c.tool)["inputSchema"];
        EXPECT_EQ(input.contains("allOf") ? input["allOf"].size() : 0u, c.rules) << c.tool;
    }
    const json& answer = tool("zaq_console")["inputSchema"]["allOf"][1];
    EXPECT_EQ(answer["if"]["properties"]["action"]["const"], "answer");
    EXPECT_EQ(answer["then"]["required"], json({"question", "text"}));
    EXPECT_EQ(tool("zaq_document")["inputSchema"]["oneOf"].size(), 2u);
}

// The two offset schemas differ on purpose: a listing index is a plain integer.
TEST(ToolCatalog, ByteOffsetsTakeDecimalStringsListingOffsetsDoNot) {
    const json& byte_offset = tool("zaq_read")["inputSchema"]["properties"]["offset"];
    // Two forms rather than a union of types, which strict validators refuse.
    EXPECT_FALSE(byte_offset.contains("type"));
    EXPECT_EQ(byte_offset["anyOf"], json::parse(R"([{"type":"integer","minimum":0},
                                                   {"type":"string","pattern":"^[0-9]+$"}])"));
    EXPECT_EQ(tool("zaq_snapshot")["inputSchema"]["properties"]["offset"], byte_offset);
    EXPECT_EQ(tool("zaq_list")["inputSchema"]["properties"]["offset"],
              json({{"type", "integer"}, {"minimum", 0}, {"description", "The nextOffset of the page before"}}));
    EXPECT_EQ(tool("zaq_read_many")["inputSchema"]["properties"]["paths"]["items"],
              tool("zaq_read")["inputSchema"]["properties"]["path"]);
}

}  // namespace
