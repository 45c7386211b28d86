// The probe verb's two halves on one fake link: the script half (lib/probe on the real
// Lua engine) prints the same lines, ends with the same status and error, publishes
// the same devices and leaves the same nodes as the compiled half, case by case.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "tests/shipped/protocols/lua_link_tree.hpp"
#include "tests/submodules/libjqq/cpp/jqqproto/fake_device.hpp"

namespace {

using jqqproto::testing::reply;
using jqqproto::testing::Responder;

const std::string probe_verb = "/protocols/registered/jqq/bin/probe";
const std::string L = "/mnt/mem/3";  // the fake link

// A 52-byte next-gen identity.
std::string next_gen(std::string_view serial, std::string_view name) {
    // The buffer starts zeroed, so the bytes not set below read as zero: 18 and 19 hold 0 and 1,
    // low byte first, which makes 256, and the uuid bytes 40 to 51 print as ab01 followed by
    // zeros.
    std::string p(52, '\0');
    // Replacing as many bytes as are put in keeps the length at 52. A serial has bytes 0 to 7 to
    // itself; a longer one would be partly overwritten by the fields set next.
    p.replace(0, serial.size(), serial);
    p[8] = 3;                         // protocol id
    p[9] = 9;                         // pad, ignored
    p[10] = 2;                        // protocol version 2
    p[12] = 0x34, p[13] = 0x12;       // model 0x1234
    p[14] = 7;                        // hardware revision
    p[16] = 1, p[17] = 2, p[19] = 1;  // firmware 1.2.256
    p[20] = 1, p[23] = char(0x80);    // capabilities bits 0 and 31
    // The name has bytes 24 to 39, up to the uuid. An empty name changes nothing and leaves zeros.
    p.replace(24, name.size(), name);
    p[40] = char(0xAB), p[41] = 1;  // uuid ab01…
    return p;
}

class ProbeTwins : public jqq::testing::LuaLinkTreeTest {
protected:
    // Everything one run leaves behind, flattened to text so that a mismatch prints readably. Each
    // publish call is joined with spaces and closed with a semicolon; nodes stays empty when no
    // device was made.
    struct Outcome {
        int status = 0;
        std::string out, error, published, nodes;
        bool operator==(const Outcome&) const = default;
    };

    // The probe with the words, by one implementation; what it printed, answered and made.
    Outcome probe(std::string_view impl, std::vector<std::string> words) {
        // The list is taken by value, so the verb and the option added here do not leak into the
        // second half's run.
        words.insert(words.begin(), probe_verb);
        words.push_back(fmt::format("--impl={}", impl));
        auto ran = run(words);
        // The nodes must be read here, before the device is removed below. That removal lets the
        // next run start without /dev/live/0, and its result is dropped because a refused probe
        // leaves no device to remove.
        Outcome got{ran.status, ran.out, ran.error, "", device_nodes()};
        {
            // Calls are copied and cleared under the stub's mutex, so the next run reports only
            // its own.
            std::lock_guard lock(publish.mutex);
            for (const auto& call : publish.calls) got.published += fmt::format("{};", fmt::join(call, " "));
            publish.calls.clear();
        }
        (void)infra::unchecked::remove(infra::path("/dev/live/0"));
        return got;
    }

    // Both halves, each with a fresh device answering as told; they must agree.
    Outcome both(std::vector<std::string> words, const std::vector<std::string>& answer = {}) {
        // The halves run one after the other on the same link, each inside its own block, so the
        // first responder is gone before the second one starts answering.
        Outcome compiled, script;
        {
            Responder device(link, answer);
            compiled = probe("cpp", words);
        }
        {
            Responder device(link, answer);
            script = probe("lua", words);
        }
        // Fields are compared one at a time so that a failure names the one that differs. These
        // checks do not stop the test.
        EXPECT_EQ(script.status, compiled.status);
        EXPECT_EQ(script.out, compiled.out);
        EXPECT_EQ(script.error, compiled.error);
        EXPECT_EQ(script.published, compiled.published);
        EXPECT_EQ(script.nodes, compiled.nodes);
        // Callers compare only this outcome with their literals; the script half is held to the
        // same literals through the comparisons above.
        return compiled;
    }

    static std::string device_nodes() {
        infra::path device("/dev/live/0");
        // No device gives empty text, so runs that publish nothing compare equal here.
        if (!infra::exists(device)) return "";
        infra::Meta meta = infra::unchecked::stat(device);
        std::string text = fmt::format("caption={} section={} hint={}\n", meta.caption, meta.section, meta.hint);
        text += "info=" + infra::unchecked::read(device / "info").value_or("<none>");
        for (const char* fact :
             {"generation", "uuid", "protocol", "protocol-version", "hardware-revision", "firmware", "capabilities"})
            text += fmt::format("{}={}\n", fact, infra::unchecked::read(device / "jqq" / fact).value_or("<none>"));
        return text;
    }

    // The same path as L, which the cases pass to the verb as a word.
    infra::path link = fake_link("/mnt/mem/3");
    // Stands in for the publishing side: it records the calls, and the tests set its fields to
    // make publishing or releasing fail.
    jqqproto::testing::PublishStub publish;
};

TEST_F(ProbeTwins, AnsweringInstrumentsArePublishedAlike) {
    // The length of the identity decides its kind: the 5 bytes of 12345 are legacy, 52 bytes are
    // next-gen, and 20 fall in the gap between 16 and 52 and are rejected. A single probe of
    // address 0 accepts the reply from 9 yet still reports address 0, while a sweep from 0 to 2
    // begins at 1.
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::vector<std::string> answer;
        int status;
        std::string out;
    } cases[] = {
        {"legacy",
         {L, "5"},
         {reply(5, "12345")},
         0,
         "/dev/live/0\n\033[92mDevice detected: legacy, S/N 12345, address 5.\033[0m\n"},
        {"the wildcard takes any source",
         {L, "0"},
         {reply(9, "999")},
         0,
         "/dev/live/0\n\033[92mDevice detected: legacy, S/N 999, address 0.\033[0m\n"},
        {"next-gen with details",
         {L, "5", "--details"},
         {reply(5, next_gen("A1", "Tester"))},
         0,
         "/dev/live/0\n\033[92mDevice detected: Tester, S/N A1, address 5.\033[0m\n"
         "  name         Tester\n  model        4660\n  protocol     3, version 2\n  hardware     rev 7\n"
         "  firmware     1.2.256\n  capabilities 0x80000001\n  uuid         ab0100000000000000000000\n"},
        {"a split reply after other traffic",
         {L, "5"},
         {reply(5, "x", 0, 0, 1001), reply(5, "x", 0, 3), "junk", reply(5, "SPLIT").substr(0, 5),
          reply(5, "SPLIT").substr(5)},
         0,
         "/dev/live/0\n\033[92mDevice detected: legacy, S/N SPLIT, address 5.\033[0m\n"},
        {"a sweep publishes who answers",
         {L, "0", "2", "--timeout=0.1"},
         {reply(2, "TWO")},
         0,
         "/dev/live/0\n\033[92mDevice detected: legacy, S/N TWO, address 2.\033[0m\n"
         "1 device(s) answered, 1 published between 1 and 2\n"},
        {"a refusal is no answer",
         {L, "5", "--timeout=0.05"},
         {reply(5, "1", 2)},
         1,
         "\033[91mjqq: no answer from address 5 within 0.05 s\033[0m\n"},
        {"an impossible identity",
         {L, "5"},
         {reply(5, std::string(20, 'z'))},
         1,
         "\033[91mjqq: address 5: invalid device identity length: expected 1-16 or at least 52 bytes\033[0m\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome got = both(c.words, c.answer);
        // The failing cases print their message, so the table pins it through out; error is shown
        // here only to explain a wrong status.
        EXPECT_EQ(got.status, c.status) << got.error;
        EXPECT_EQ(got.out, c.out);
    }
}

TEST_F(ProbeTwins, ThePublishedDeviceCarriesTheIdentity) {
    // With the serial and the name empty, the caption falls back to the generation, next-gen.
    Outcome got = both({L, "5"}, {reply(5, next_gen("", ""))});
    EXPECT_EQ(got.published, "/dev/bin/publish jqq 3 5;");
    // The values trace back to next_gen: bytes 0x34 and 0x12 give model 4660, and bits 0 and 31
    // give capabilities 0x80000001.
    EXPECT_EQ(got.nodes,
              "caption=next-gen section=devices hint=kept\n"
              "info=model: 4660\nfamily: 3\nfirmware: 1.2.256\ngeneration: next-gen\n"
              "generation=next-gen\nuuid=ab0100000000000000000000\nprotocol=3\nprotocol-version=2\n"
              "hardware-revision=7\nfirmware=1.2.256\ncapabilities=0x80000001\n");
}

TEST_F(ProbeTwins, PublicationFailuresEndTheProbeAlike) {
    // The refusal text is passed on word for word after the probe's own prefix.
    publish.refusal = "this address is already bound with another protocol";
    EXPECT_EQ(both({L, "5"}, {reply(5, "1")}).error,
              "Address 5 answered but could not be published: this address is already bound with another protocol");
    // Cleared first, so that the next failure comes from the silence alone. With no reason given,
    // the probe supplies its own wording.
    publish.refusal.clear();
    publish.silent = true;
    EXPECT_EQ(both({L, "5"}, {reply(5, "1")}).error,
              "Address 5 answered but could not be published: the device layer refused to publish identity");
    publish.silent = false;
    // A device without its info node is released again, and the release failing is said.
    publish.with_info = false;
    publish.release_fails = true;
    Outcome got = both({L, "5"}, {reply(5, "1")});
    EXPECT_TRUE(got.error.ends_with("; identity cleanup incomplete at /dev/live/0")) << got.error;
    // One release for each half, since both() runs the probe twice.
    EXPECT_EQ(publish.releases, 2);
}

TEST_F(ProbeTwins, RefusalsBeforeAnythingIsAsked) {
    // Each case fills either error or out, and the loop picks its check by which one is empty. A
    // timeout of 0.0001 s is positive but only a tenth of a millisecond, and is refused like 0;
    // 128 is the first number past the address range.
    struct Case {
        std::vector<std::string> words;
        std::string error;
        std::string out;
    } cases[] = {
        {{}, "usage: /protocols/registered/jqq/bin/probe <link> [address | first last] [--impl=lua|cpp]", ""},
        {{L, "1", "2", "3"},
         "usage: /protocols/registered/jqq/bin/probe <link> [address | first last] [--impl=lua|cpp]",
         ""},
        {{"/mnt/mem/none"}, "/mnt/mem/none: no such link — /conn/bin/list shows what is open", ""},
        {{L, "5", "3"}, "use addresses in ascending order", ""},
        {{L, "1.5"}, "", "\033[91m1.5: an address is a number between 0 and 127\033[0m\n"},
        {{L, "1", "128"}, "", "\033[91m128: an address is a number between 0 and 127\033[0m\n"},
        {{L, "5", "--in=x"}, "", "\033[91m--in: 'x' is not a number\033[0m\n"},
        {{L, "5", "--out=1.5"}, "--out: '1.5' is not a number", ""},
        {{L, "5", "--timeout=0"}, "--timeout: use a positive number of seconds, at most 3600", ""},
        {{L, "5", "--timeout=0.0001"}, "--timeout: use a positive number of seconds, at most 3600", ""},
        {{L, "5", "--timeout=soon"}, "--timeout: 'soon' is not a number", ""},
        {{L, "5", "--frobnicate"},
         "--frobnicate: no such option — this takes --impl, --in, --out, --timeout, --details",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.words, " ")));
        // No answers are given, as these words are refused before a device would matter.
        Outcome got = both(c.words);
        // A refusal is the verb's error; a word it could not read is a printed line.
        if (c.error.empty()) {
            EXPECT_EQ(got.out, c.out);
        } else {
            EXPECT_EQ(got.error, c.error);
        }
        // Whatever the form of the refusal, nothing may reach the publisher.
        EXPECT_EQ(got.published, "");
    }
    // Comes after the table because the changed state stays in the tree for the rest of the test.
    ASSERT_TRUE(infra::unchecked::write(link / "state", "connecting"));
    EXPECT_EQ(both({L}).error, "/mnt/mem/3: the link is connecting");
}

TEST_F(ProbeTwins, BareProbesFollowTheProbeSettings) {
    // With only a link on the command line, the address comes from this setting.
    setting("probe/address", "5");
    EXPECT_EQ(both({L}, {reply(5, "S")}).out,
              "/dev/live/0\n\033[92mDevice detected: legacy, S/N S, address 5.\033[0m\n");
    // Scanning takes precedence over the address 5 still set above. The range 0 to 2 is swept as 1
    // to 2, as it is with explicit words.
    setting("probe/scan", "1");
    setting("probe/scan-from", "0");
    setting("probe/scan-to", "2");
    // Settings count in milliseconds and the option in seconds, so 50 here equals --timeout=0.05
    // and keeps the unanswered sweep short.
    setting("probe/timeout", "50");
    EXPECT_EQ(both({L}).out, "0 device(s) answered, 0 published between 1 and 2\n");
    setting("probe/gap", "-1");
    EXPECT_EQ(both({L}).error, "probe/gap: use milliseconds between 0 and 3600000");
    // Made valid again so that the timeout is the only bad setting left.
    setting("probe/gap", "0");
    setting("probe/timeout", "abc");
    EXPECT_EQ(both({L}).error, "probe/timeout: use positive milliseconds, at most 3600000");
    // With --timeout the setting is not examined.
    EXPECT_EQ(both({L, "--timeout=0.05"}).out, "0 device(s) answered, 0 published between 1 and 2\n");
}

// The compiled half reads none of the scripts: with them gone it still works, and only
// the script half says what is missing.
TEST_F(ProbeTwins, TheCompiledHalfNeedsNoScript) {
    for (const char* lib : {"probe", "frame", "codec", "pump"})
        ASSERT_TRUE(infra::unchecked::remove(infra::path("/protocols/registered/jqq/lib") / lib));
    Responder device(link, {reply(5, "12345")});
    // Calls probe() directly, because both() would demand that the halves agree and here they must
    // differ.
    EXPECT_EQ(probe("cpp", {L, "5"}).status, 0);
    Outcome script = probe("lua", {L, "5"});
    EXPECT_EQ(script.status, 1);
    EXPECT_TRUE(script.error.starts_with("/protocols/registered/jqq/lib/probe: ")) << script.error;
    // The script library is still missing, yet the error now names the interpreter, so that check
    // comes first.
    context.script = nullptr;
    EXPECT_EQ(probe("lua", {L, "5"}).error, "this build has no interpreter, and the Lua implementation is a script");
}

}  // namespace
