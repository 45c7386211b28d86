#include <gtest/gtest.h>

#include <fstream>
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
        const bool read_only = entry["annotations"]["readOnlyHint"].get<bool>();
        EXPECT_EQ(entry["annotations"]["destructiveHint"], !read_only);
        EXPECT_EQ(entry["annotations"]["openWorldHint"], !read_only);
    }
}

TEST(ToolCatalog, ActionRulesSitOnlyWhereActionsNeedArguments) {
    struct Case {
        const char* tool;
        std::size_t rules;
    };
    for (const Case& c : {Case{"zaq_console", 2}, Case{"zaq_stream", 3}, Case{"zaq_snapshot", 3},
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
    EXPECT_EQ(byte_offset["type"], json({"integer", "string"}));
    EXPECT_EQ(byte_offset["pattern"], "^[0-9]+$");
    EXPECT_EQ(tool("zaq_snapshot")["inputSchema"]["properties"]["offset"], byte_offset);
    EXPECT_EQ(tool("zaq_list")["inputSchema"]["properties"]["offset"], json({{"type", "integer"}, {"minimum", 0}}));
    EXPECT_EQ(tool("zaq_read_many")["inputSchema"]["properties"]["paths"]["items"],
              tool("zaq_read")["inputSchema"]["properties"]["path"]);
}

}  // namespace
