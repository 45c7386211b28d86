// The argument check of tools/call against the real catalog, the result envelopes, and
// the count and offset readers.
#include "plugins/mcp/cpp/mcp/tool_call.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugins/mcp/cpp/mcp/protocol.hpp"

namespace mcp {
namespace {

// The message of the RpcError the work throws, with its code checked.
std::string rpc_message(const std::function<void()>& work) {
    // Only RpcError is caught. Any other exception leaves the helper and fails the calling test,
    // so a crash in the work can't pass for a refusal.
    try {
        work();
    } catch (const RpcError& e) {
        // -32602 is the JSON-RPC code for invalid params. A wrong code is recorded and the message
        // still returned, so one run shows both mismatches.
        EXPECT_EQ(e.code, -32602) << e.what();
        return e.what();
    }
    // The angle brackets keep this marker apart from the refusal messages, so a table row can
    // expect acceptance in the same column as a refusal.
    return "<accepted>";
}

// One row of the table: params as raw JSON text, so a row can hold shapes no valid call has, such
// as an array instead of an object.
struct ValidationCase {
    const char* what;
    const char* params;
    const char* message;  // "<accepted>" when the call passes
};

// The rows also pin the order of the checks. The name's type comes first, then the arguments'
// type, then the catalog lookup: "nope" with arguments 7 is refused for its arguments, not as an
// unknown tool. The declared arguments and the rules tied to an action follow.
TEST(ToolCallCheck, RefusesWhatTheCatalogSchemasRefuse) {
    // Where several things are wrong, one is named. JSON objects keep their keys sorted, so
    // {"b":1,"a":1} is refused for a although b was sent first. The limit rows sit on both sides
    // of each bound: 0 and 65537 are refused, 1 and 65536 pass.
    const std::vector<ValidationCase> cases = {
        {"no name", R"({"arguments":{}})", "name must be a string"},
        {"numeric name", R"({"name":5})", "name must be a string"},
        {"params not an object", R"([1])", "name must be a string"},
        {"null arguments", R"({"name":"zaq_bootstrap","arguments":null})", "arguments must be an object"},
        {"array arguments", R"({"name":"zaq_bootstrap","arguments":[]})", "arguments must be an object"},
        {"unknown tool, bad arguments", R"({"name":"nope","arguments":7})", "arguments must be an object"},
        {"unknown tool", R"({"name":"nope"})", "unknown tool; use tools/list"},
        {"tool name in other case", R"({"name":"ZAQ_READ","arguments":{"path":"/"}})", "unknown tool; use tools/list"},
        {"no arguments, none required", R"({"name":"zaq_bootstrap"})", "<accepted>"},
        {"no arguments, some required", R"({"name":"zaq_execute"})", "missing argument: language"},
        {"unknown arguments name the first", R"({"name":"zaq_bootstrap","arguments":{"b":1,"a":1}})",
         "unknown argument: a"},
        {"integer as integer", R"({"name":"zaq_read","arguments":{"path":"/","limit":5}})", "<accepted>"},
        {"integer as fraction", R"({"name":"zaq_read","arguments":{"path":"/","limit":5.0}})",
         "wrong argument type: limit"},
        {"integer as text", R"({"name":"zaq_read","arguments":{"path":"/","limit":"5"}})",
         "wrong argument type: limit"},
        {"string as number", R"({"name":"zaq_read","arguments":{"path":7}})", "wrong argument type: path"},
        {"array as text", R"({"name":"zaq_read_many","arguments":{"paths":"/a"}})", "wrong argument type: paths"},
        {"offset without one type takes a text", R"({"name":"zaq_read","arguments":{"path":"/","offset":"12"}})",
         "<accepted>"},
        {"offset without one type takes a number", R"({"name":"zaq_read","arguments":{"path":"/","offset":12}})",
         "<accepted>"},
        {"text offset is not range-checked", R"({"name":"zaq_read","arguments":{"path":"/","offset":"-1"}})",
         "<accepted>"},
        {"negative offset", R"({"name":"zaq_read","arguments":{"path":"/","offset":-1}})",
         "argument is outside supported range: offset"},
        {"outside the enum", R"({"name":"zaq_read","arguments":{"path":"/","encoding":"latin1"}})",
         "unsupported argument value: encoding"},
        {"enum word in other case", R"({"name":"zaq_control","arguments":{"action":"Status"}})",
         "unsupported argument value: action"},
        {"at the minimum", R"({"name":"zaq_read","arguments":{"path":"/","limit":1}})", "<accepted>"},
        {"at the maximum", R"({"name":"zaq_read","arguments":{"path":"/","limit":65536}})", "<accepted>"},
        {"below the minimum", R"({"name":"zaq_read","arguments":{"path":"/","limit":0}})",
         "argument is outside supported range: limit"},
        {"above the maximum", R"({"name":"zaq_read","arguments":{"path":"/","limit":65537}})",
         "argument is outside supported range: limit"},
        {"far above the maximum", R"({"name":"zaq_read","arguments":{"path":"/","limit":18446744073709551615}})",
         "argument is outside supported range: limit"},
        {"far below the minimum", R"({"name":"zaq_read","arguments":{"path":"/","limit":-9223372036854775808}})",
         "argument is outside supported range: limit"},
        {"action rule missing its argument", R"({"name":"zaq_console","arguments":{"action":"execute"}})",
         "missing action argument: text"},
        {"action rule names the first missing", R"({"name":"zaq_console","arguments":{"action":"answer"}})",
         "missing action argument: question"},
        {"another action passes", R"({"name":"zaq_console","arguments":{"action":"read"}})", "<accepted>"},
        {"stream open needs a path", R"({"name":"zaq_stream","arguments":{"action":"open"}})",
         "missing action argument: path"},
        {"stream read needs an id", R"({"name":"zaq_stream","arguments":{"action":"read","path":"/"}})",
         "missing action argument: id"},
    };
    for (const ValidationCase& c : cases) {
        // A malformed row throws here, outside rpc_message, and so fails the test instead of being
        // counted as a refusal.
        const json params = json::parse(c.params);
        EXPECT_EQ(rpc_message([&] { (void)checked_tool_call(params); }), c.message) << c.what;
    }
}

TEST(ToolCallCheck, PassesTheNameAndArgumentsOn) {
    const ToolCall call = checked_tool_call(json::parse(R"({"name":"zaq_read","arguments":{"path":"/a","limit":3}})"));
    EXPECT_EQ(call.name, "zaq_read");
    EXPECT_EQ(call.arguments, json::parse(R"({"path":"/a","limit":3})"));
    // A call without arguments comes out with an empty object, not null, so code after the check
    // can look up members without testing for absence.
    EXPECT_EQ(checked_tool_call(json::parse(R"({"name":"zaq_bootstrap"})")).arguments, json::object());
}

TEST(ToolEnvelope, CarriesTheResultAsTextAndStructure) {
    // The 7 given here must not survive: the envelope sets schemaVersion to 1 over whatever the
    // tool's result carried.
    const json envelope = success_envelope("zaq_describe", json{{"kind", "value"}, {"schemaVersion", 7}});
    EXPECT_EQ(envelope.at("isError"), false);
    EXPECT_EQ(envelope.at("structuredContent"), json::parse(R"({"kind":"value","schemaVersion":1})"));
    ASSERT_EQ(envelope.at("content").size(), 1u);
    // The text item is the structured content written out as compact JSON, with its keys in sorted
    // order, so the expected string can be compared exactly.
    EXPECT_EQ(envelope.at("content")[0],
              json::parse(R"({"text":"{\"kind\":\"value\",\"schemaVersion\":1}","type":"text"})"));
}

TEST(ToolEnvelope, GivesAScreenshotReadItsImageOnce) {
    const json png{{"bytes", 8}, {"data", "iVBORw0KGgo="}, {"encoding", "base64"}, {"mimeType", "image/png"}};
    const json envelope = success_envelope("zaq_read", png);
    ASSERT_EQ(envelope.at("content").size(), 2u);
    // The image follows the text item, and a client that reads content[0] as text is not affected
    // by it.
    EXPECT_EQ(envelope.at("content")[1],
              json::parse(R"({"data":"iVBORw0KGgo=","mimeType":"image/png","type":"image"})"));
    // The base64 moves into the image item and out of the structure, so a large picture is not
    // sent twice.
    EXPECT_FALSE(envelope.at("structuredContent").contains("data"));
    // The text is written after data was taken out. Written before, it would carry the picture a
    // second time.
    EXPECT_EQ(envelope.at("content")[0].at("text"), dump_json(envelope.at("structuredContent")));

    // Only a read gets an image item, and only for a PNG.
    EXPECT_EQ(success_envelope("zaq_snapshot", png).at("content").size(), 1u);
    json text = png;
    text["mimeType"] = "text/plain";
    EXPECT_EQ(success_envelope("zaq_read", text).at("content").size(), 1u);
    // A mimeType that is no string makes the envelope throw instead of being skipped. The test
    // accepts any standard exception, so the exact type is not fixed here.
    json odd = png;
    odd["mimeType"] = 5;
    EXPECT_THROW((void)success_envelope("zaq_read", odd), std::exception);
}

TEST(ToolEnvelope, ReportsToolErrorsAndOtherFailures) {
    // The tool names its code, message, next action and whether a retry may help; the phase
    // "operation" in the expected answer is not passed here.
    const json tool = error_envelope(
        ToolError("io_busy", "another provider operation is in progress", "retry_read", true));
    EXPECT_EQ(tool, json::parse(R"({"content":[{"text":"another provider operation is in progress","type":"text"}],
        "isError":true,"structuredContent":{"error":{"code":"io_busy","message":"another provider operation is in progress",
        "nextAction":"retry_read","phase":"operation","retryable":true},"schemaVersion":1}})"));

    // An exception that is no ToolError gets the general code operation_failed and is not
    // retryable. The byte \xff can't occur in UTF-8, so the message carries U+FFFD in its place.
    const json other = error_envelope(std::runtime_error("disk on fire \xff"));
    EXPECT_EQ(other.at("structuredContent").at("error"),
              json::parse(R"({"code":"operation_failed","message":"disk on fire \ufffd","nextAction":"inspect_state",
                  "phase":"operation","retryable":false})"));
    // The JSON library's default dump throws on invalid UTF-8, so a raw byte left in the envelope
    // could turn an error report into a second failure.
    EXPECT_NO_THROW((void)dump_json(other));
}

TEST(ToolArguments, CountsAreNonNegativeIntegersUpToTheirMaximum) {
    EXPECT_EQ(optional_count(json::object(), "limit", 64, 256), 64u);
    // Arguments that are no object count as having no limit, so the fallback 64 is returned
    // instead of an exception.
    EXPECT_EQ(optional_count(json::array(), "limit", 64, 256), 64u);
    EXPECT_EQ(optional_count(json{{"limit", 256}}, "limit", 64, 256), 256u);
    // Zero is a valid count at this level even with a fallback of 64. A tool that needs at least
    // one has to refuse it itself.
    EXPECT_EQ(optional_count(json{{"limit", 0}}, "limit", 64, 256), 0u);
    // 257 is one above the maximum. 2.0 is refused though its value is whole, and an explicit null
    // is an error, not a missing argument that would give 64.
    for (const json& bad : {json(257), json(-1), json(2.0), json("3"), json(nullptr)})
        EXPECT_EQ(rpc_message([&] {
                      (void)optional_count(json{{"limit", bad}}, "limit", 64, 256);
                  }),
                  "limit is outside the supported range")
            << bad;
}

TEST(ToolArguments, OffsetsReadExactlyAndEchoInTheFormSent) {
    EXPECT_EQ(offset_argument(json::object()), 0u);
    EXPECT_EQ(offset_argument(json{{"offset", 17}}), 17u);
    // Leading zeros are plain decimal: "0018" is 18. Read as octal it would fail at the 8.
    EXPECT_EQ(offset_argument(json{{"offset", "0018"}}), 18u);
    EXPECT_EQ(offset_argument(json{{"offset", "18446744073709551615"}}), 18446744073709551615u);
    // The largest unsigned 64-bit value also works as a JSON number, so the reader must not go
    // through a signed integer or a double.
    EXPECT_EQ(offset_argument(json{{"offset", 18446744073709551615u}}), 18446744073709551615u);
    const std::string refusal = "offset must be a nonnegative integer or exact decimal string";
    // 18446744073709551616 is 2^64, one more than fits, and must be refused instead of wrapping to
    // 0. Signs and spaces are refused on either side, so "-0" fails although its value would be
    // zero.
    for (const json& bad : {json(-1), json(1.5), json(""), json("+1"), json(" 1"), json("1 "), json("-0"),
                            json("18446744073709551616"), json("99999999999999999999"), json(true)})
        EXPECT_EQ(rpc_message([&] { (void)offset_argument(json{{"offset", bad}}); }), refusal) << bad;

    const json as_number = json{{"offset", 5}};
    const json as_text = json{{"offset", "5"}};
    // The second argument is the call's arguments, looked at for the form the caller used: a
    // number or no offset gives a number back, a text gives a text.
    EXPECT_EQ(offset_json(5, as_number), json(5));
    EXPECT_EQ(offset_json(5, json::object()), json(5));
    EXPECT_EQ(offset_json(5, as_text), json("5"));
    EXPECT_EQ(offset_json(9007199254740991u, as_number), json(9007199254740991u));
    // 2^53 - 1 is the last value for which a double holds it and its neighbours exactly. From 2^53
    // on the answer is a text even when the caller sent a number, since a client that reads
    // numbers as doubles could lose the exact offset.
    EXPECT_EQ(offset_json(9007199254740992u, as_number), json("9007199254740992"));
    EXPECT_EQ(offset_json(18446744073709551615u, json::object()), json("18446744073709551615"));
}

TEST(ToolArguments, DigitStringsRoundTripThroughTheEcho) {
    // The middle pair lies on either side of the switch to text at 2^53. The last value would
    // become 2^64 if any step passed it through a double.
    for (const char* digits : {"0", "7", "9007199254740991", "9007199254740992", "18446744073709551615"}) {
        const json arguments{{"offset", digits}};
        EXPECT_EQ(offset_json(offset_argument(arguments), arguments), json(digits));
    }
}

}  // namespace
}  // namespace mcp
