/*
 * Checks the text helpers that transcript records are built from: cleaning control bytes, laying
 * out blocks of lines, cutting long text, reading JSON members, decoding hex, repairing UTF-8 and
 * hiding the session's token. The helpers are mostly called on literal strings and compared with
 * literal results. Two tests depend on state: the detail setting is read from the tree, so it
 * needs the tree fixture, and the last token test first creates a TranscriptToken, after which the
 * record functions hide that token without being given it.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "plugins/mcp/cpp/mcp/transcript/transcript.hpp"
#include "tests/infra/tree_fixture.hpp"

namespace {

using nlohmann::json;
using namespace std::string_literals;

struct TextCase {
    std::string in;
    std::string out;
};

TEST(SanitizeTranscriptText, RemovesColoursAndShowsOtherControlBytes) {
    // A sequence is dropped only if it is complete: escape, bracket, digits with ; or :, then m.
    // Any other escape becomes ? and the rest stays readable, as in ?[2J. In "\x1b\x1b[m" the
    // first escape turns into ? and the second starts a sequence that goes. The row with \x00
    // needs the s suffix, or the string would end at its first byte.
    const TextCase cases[] = {
        {"re\x1b[1;31mdd\x1b[0mish", "reddish"},
        {"\x1b[2Jclear", "?[2Jclear"},
        {"line\r\nnext", "line\nnext"},
        {"bell\x07", "bell?"},
        {"end\x1b", "end?"},
        {"\x1b[", "?["},
        {"\x1b[12", "?[12"},
        {"\x1b\x1b[m", "?"},
        {"\x1b[:;9m\x7f", "?"},
        {"tab\there\nand \xc3\xa9t\xc3\xa9", "tab\there\nand \xc3\xa9t\xc3\xa9"},
        {"\x00\x01\x0b\x0c\x1f"s, "?????"},
        {"a long plain line of text with nothing to change in it at all",
         "a long plain line of text with nothing to change in it at all"},
        {"eight!!!\x02 and more bytes after the control byte\x03", "eight!!!? and more bytes after the control byte?"},
        {"", ""},
    };
    // Long texts go through in blocks: a byte to change in the first or second half of one,
    // on a block's edge and in the tail after the last block.
    std::vector<TextCase> all(std::begin(cases), std::end(cases));
    // The text is 130 bytes long, so 129 is its last byte, and the pairs 31 and 32, and 63 and 64,
    // lie on either side of a possible edge.
    for (std::size_t at : {0u, 31u, 32u, 40u, 63u, 64u, 100u, 129u}) {
        std::string in(130, 'x');
        // Copied before the bell is put in, so the two strings differ just at the tested place.
        std::string out = in;
        in[at] = '\x07';
        out[at] = '?';
        // A colour sequence and a carriage return follow the bell and must both disappear: the
        // input grows to 135 bytes while the expected text stays at 130. At 129 the insert
        // position equals the size, which std::string allows.
        in.insert(at + 1, "\x1b[0m\r");
        all.push_back({in, out});
    }
    for (const TextCase& c : all) {
        EXPECT_EQ(mcp::sanitize_transcript_text(c.in), c.out) << testing::PrintToString(c.in);
        // Cleaned text may be cleaned again on its way into a record, so a second pass must change
        // nothing.
        EXPECT_EQ(mcp::sanitize_transcript_text(c.out), c.out) << "idempotent on " << testing::PrintToString(c.out);
    }
}

TEST(TranscriptBlock, PutsFurtherLinesUnderTheContinuationPrefix) {
    // A newline at the end closes the last line and does not open another, so "one\ntwo\n" gives
    // two lines, while "one\n\n" keeps its one blank line. Empty text still gives a line with the
    // bare prefix.
    const TextCase cases[] = {
        {"one\ntwo\n", "agent> one\n       | two\n"},
        {"", "agent> \n"},
        {"\n", "agent> \n"},
        {"one\n\nthree", "agent> one\n       | \n       | three\n"},
        {"one\n\n", "agent> one\n       | \n"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(mcp::transcript_block(c.in, "agent> "), c.out) << testing::PrintToString(c.in);
}

TEST(LimitTranscriptText, CutsLongTextsOnACharacterBoundaryWithANote) {
    // Exactly 400 bytes pass without a note; the next check shows that 401 do not.
    EXPECT_EQ(mcp::limit_transcript_text(std::string(400, 'a')), std::string(400, 'a'));
    EXPECT_EQ(mcp::limit_transcript_text(std::string(401, 'a')),
              std::string(400, 'a') + " \u2026 [400 of 401 bytes shown]");
    // A three-byte character over byte 400 goes whole.
    std::string straddling = std::string(399, 'a') + "\u2026" + "bb";
    // The character takes bytes 399 to 401 counted from 0, so a cut at 400 would split it. The
    // text has 399 + 3 + 2 = 404 bytes, and the note reports the 399 kept, not the limit.
    EXPECT_EQ(mcp::limit_transcript_text(straddling), std::string(399, 'a') + " \u2026 [399 of 404 bytes shown]");
}

TEST(TranscriptMemberText, GivesStringsAsTheyAreAndOtherValuesAsCompactJson) {
    const json value = {{"s", "a\nb"},  {"n", 12}, {"b", true}, {"z", nullptr}, {"o", {{"y", 1}, {"x", "\u00e9"}}},
                        {"a", {1, "2"}}};
    struct Case {
        const char* name;
        std::string text;
    };
    // A null and a missing member both read as empty, so a caller can't tell them apart here.
    // Nested objects come out with sorted keys, which is why x stands before y.
    for (const Case& c : {Case{"s", "a\nb"}, Case{"n", "12"}, Case{"b", "true"}, Case{"z", ""}, Case{"missing", ""},
                          Case{"o", "{\"x\":\"\u00e9\",\"y\":1}"}, Case{"a", "[1,\"2\"]"}})
        EXPECT_EQ(mcp::transcript_member_text(value, c.name), c.text) << c.name;
    // A value that is no object has no members: the lookup gives empty text where nlohmann's own
    // access by key would throw.
    EXPECT_EQ(mcp::transcript_member_text(json::array({1}), "0"), "");
    EXPECT_EQ(mcp::transcript_member_text(json("text"), "s"), "");
    // Invalid UTF-8 inside a nested value is replaced, not thrown.
    const json bad = {{"o", {{"x", "\xff"}}}};
    EXPECT_EQ(mcp::transcript_member_text(bad, "o"), "{\"x\":\"\xEF\xBF\xBD\"}");
}

class TranscriptDetail : public infra::testing::TreeTest {};

// The declared setting takes only its choices, so other texts stand in a plain value.
TEST_F(TranscriptDetail, IsFullOnlyForTheExactWord) {
    const infra::path detail("/settings/mcp/transcript/detail");
    (void)infra::unchecked::remove(detail);
    EXPECT_FALSE(mcp::transcript_full_detail()) << "no setting";
    ASSERT_TRUE(infra::unchecked::mkdirp(infra::path("/settings/mcp/transcript"), nullptr, true));
    // The comparison is exact: another case, a trailing space or a trailing newline all mean the
    // summary form.
    const std::pair<const char*, bool> cases[] = {{"summary", false}, {"full", true},    {"Full", false},
                                                  {"full ", false},   {"full\n", false}, {"", false}};
    // The value is removed and made afresh in each round, so no text carries over from the round
    // before.
    for (const auto& [text, full] : cases) {
        (void)infra::unchecked::remove(detail);
        ASSERT_TRUE(infra::unchecked::mkvalue(detail, text, nullptr));
        EXPECT_EQ(mcp::transcript_full_detail(), full) << testing::PrintToString(std::string(text));
    }
}

TEST(RedactToken, ReplacesEveryOccurrence) {
    const std::string token(32, 'k');
    // Two tokens side by side give two marks, so a match directly after another is found as well.
    EXPECT_EQ(mcp::redact_token("a " + token + " b " + token + token, token), "a [token] b [token][token]");
    EXPECT_EQ(mcp::redact_token("no secret here", token), "no secret here");
    // An empty token matches at every position, so it has to leave the text unchanged.
    EXPECT_EQ(mcp::redact_token("kkk", ""), "kkk");
}

// The token as hex, base64 or a JSON string carries it: each form goes too.
TEST(RedactToken, ReplacesTheTokenAsHexBase64AndJsonWriteIt) {
    const std::string k(32, 'k');
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += "6b";
    std::string upper;
    for (int i = 0; i < 32; ++i) upper += "6B";
    std::string base64;  // of "x" and the 32 bytes: "xkk", then ten "kkk"
    for (int i = 0; i < 10; ++i) base64 += "a2tr";
    // Exactly 32 bytes, with the characters that JSON writes differently: a slash, a quote, a
    // backslash and a control byte.
    const std::string escaping = "abcd/ef\"gh\\ij\x01kl0123456789abcdef";
    // Hex is found in both cases, and what stands around it, such as 0x, is left. In base64 the
    // first group, eGtr, mixes the x with two bytes of the token and stays; the ten whole groups
    // after it go. The two JSON rows differ only in whether the slash is escaped.
    const struct {
        std::string text, token, redacted;
    } cases[] = {
        {"read " + hex + " done", k, "read [token] done"},
        {"READ 0x" + upper, k, "READ 0x[token]"},
        {"data:eGtr" + base64, k, "data:eGtr[token]"},
        {"url " + std::string(base64).replace(0, 4, "a2tr") + "==", k, "url [token]=="},
        {R"({"t":"abcd/ef\"gh\\ij\u0001kl0123456789abcdef"})", escaping, R"({"t":"[token]"})"},
        {R"({"t":"abcd\/ef\"gh\\ij\u0001kl0123456789abcdef"})", escaping, R"({"t":"[token]"})"},
        // A short token is looked for only as itself.
        {"6b6b6b6b 6b", "kkkk", "6b6b6b6b 6b"},
    };
    for (const auto& c : cases) EXPECT_EQ(mcp::redact_token(c.text, c.token), c.redacted) << c.text;
}

// The mark and the byte before a match must not spell the token again.
TEST(RedactToken, LeavesNoMatchWhereTheMarkWouldRebuildTheToken) {
    const struct {
        std::string text, token, redacted;
    } cases[] = {
        {"aa[", "a[", "a*******"},
        {"xa[a[", "a[", "x[token][token]"},
        {"book", "ok", "bo*******"},
        {"oken]", "n]", "oke*******"},
    };
    for (const auto& c : cases) {
        const std::string redacted = mcp::redact_token(c.text, c.token);
        EXPECT_EQ(redacted, c.redacted) << c.text << " / " << c.token;
        EXPECT_EQ(redacted.find(c.token), std::string::npos) << c.text << " / " << c.token;
    }
}

// Every piece of this token starts with its only "Q", so a record without one shows none.
TEST(TranscriptToken, NoCutLeavesAPieceOfTheToken) {
    const std::string token = "Q0123456789abcdefghijklmnopqrstu";
    // Must exist before the cases are built and live until then: none of the calls below takes the
    // token as an argument.
    const mcp::TranscriptToken redacted(token);
    const std::string a(290, 'a');
    const std::string b(50, 'b');
    struct Case {
        const char* what;
        std::string record;
        // Just the start is compared, because some rows leave out the total byte count or the
        // appendix that follows.
        std::string starts;
    };
    // Limits apply to redacted text: 390 + 7 + 4 = 401 is cut by one byte, and 380 + 14 = 394 fits
    // although the raw text had 444. Where the JSON is cut inside a token, the piece is dropped:
    // the request keeps 9 + 290 + 7 + 50 = 356 bytes. In the last row the token starts 16373 bytes
    // into the indented reply and crosses the limit of 16384.
    const Case cases[] = {
        {"over the limit", mcp::limit_transcript_text(std::string(390, 'a') + token + "tail"),
         std::string(390, 'a') + "[token]tai \u2026 [400 of 401 bytes shown]"},
        {"redacted into the limit", mcp::limit_transcript_text(std::string(380, 'a') + token + token),
         std::string(380, 'a') + "[token][token]"},
        // The second token straddles where the serialisation stopped.
        {"bounded request",
         mcp::transcript_request("zaq_snapshot", {{"text", a + token + b + token + std::string(100, 'c')}}),
         "agent> zaq_snapshot {\"text\":\"" + a + "[token]" + b + " \u2026 [356 of "},
        {"over the line's end",
         mcp::transcript_result("zaq_job", json::object(), {{"data", std::string(380, 'a') + token}}, false),
         "zaq< {\"data\":\"" + std::string(380, 'a') + " \u2026 [389 of "},
        {"read text",
         mcp::transcript_result("zaq_read", json::object(),
                                {{"encoding", "utf8"}, {"data", std::string(385, 'a') + token}}, false),
         "zaq< " + std::string(385, 'a') + "[token]\n"},
        {"full appendix",
         mcp::transcript_result("zaq_job", json::object(), {{"data", std::string(16360, 'a') + token}}, true),
         "zaq< {\"data\":\"" + std::string(391, 'a') + " \u2026 [400 of "},
    };
    for (const Case& c : cases) {
        // Looks through the whole record, appendix included, which the comparison of its start
        // does not reach.
        EXPECT_EQ(c.record.find('Q'), std::string::npos) << c.what << ": " << c.record.substr(0, 80);
        EXPECT_TRUE(c.record.starts_with(c.starts)) << c.what << ": " << c.record.substr(0, 500);
    }
}

TEST(DecodeHexPrefix, StopsAtTheFirstPairThatIsNotHex) {
    // Digits may be in either case, and a digit without a partner is dropped, so "486" gives one
    // byte. A bad first pair gives empty text, not an error. The expected text with a NUL needs
    // the s suffix.
    const TextCase cases[] = {
        {"48690a", "Hi\n"}, {"00fF", "\x00\xff"s}, {"", ""}, {"zz00", ""}, {"4869x0", "Hi"}, {"486", "H"}, {"4g", ""},
    };
    for (const TextCase& c : cases) EXPECT_EQ(mcp::decode_hex_prefix(c.in), c.out) << c.in;
}

TEST(ValidUtf8, ReplacesInvalidSequences) {
    // Each byte of a bad sequence gets its own replacement character: three for the surrogate, two
    // for the overlong form and four for f4 90 80 80, which lies above the last code point. A
    // sequence cut short at the end of the text is replaced too.
    const TextCase cases[] = {
        {"plain", "plain"},
        {"\xc3\xa9\xe2\x80\xa6\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x80\xa6\xf0\x9f\x98\x80"},
        {"a\xffz", "a\xEF\xBF\xBDz"},
        {"\xc3", "\xEF\xBF\xBD"},
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is no character
        {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // nor an overlong form
        {"long enough ascii run then \xf4\x90\x80\x80",
         "long enough ascii run then \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(mcp::valid_utf8(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
