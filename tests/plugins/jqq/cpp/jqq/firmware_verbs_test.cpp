// mktfw and tfwinfo as a session runs them: every word form's output and status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "submodules/libjqq/cpp/jqqproto/firmware.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"
#include "tests/plugins/protocols/cpp/link_tree.hpp"

namespace jqq {
namespace {

using protocol::testing::LinkTreeTest;

// These three build the exact coloured output that is expected. The newline follows the colour
// reset, so messages can be joined, as the warning and the success line are for device 0.
std::string red(std::string_view text) { return "\033[91m" + std::string(text) + "\033[0m\n"; }
std::string green(std::string_view text) { return "\033[92m" + std::string(text) + "\033[0m\n"; }
std::string yellow(std::string_view text) { return "\033[93m" + std::string(text) + "\033[0m\n"; }

// It has no newline at its end because the same text is compared bare as the error and inside
// red() as the output.
constexpr std::string_view usage =
    "usage: /protocols/registered/jqq/bin/mktfw <image> <out.tfw> --device <id>\n"
    "         --version <M.m.p> [--desc <name>] [--pad <bytes>] [--plain]";
constexpr std::string_view no_check =
    "--device is 0, so nothing will check this image against the instrument it is written to";

// Gives each test a small image, an empty one and root privilege, since mktfw refuses lower
// levels.
class FirmwareVerbTest : public LinkTreeTest {
protected:
    FirmwareVerbTest() {
        // The expected "built" line is fixed text that is right just for UTC, and tzset makes the
        // C library take up the new zone before any container is made or read.
        setenv("TZ", "UTC", 1);
        tzset();
        EXPECT_TRUE(infra::unchecked::mkdirp(dir, nullptr, true));
        EXPECT_TRUE(infra::unchecked::mkvalue(dir / "image5", "\x01\x02\x03\x04\x05", nullptr));
        EXPECT_TRUE(infra::unchecked::mkvalue(dir / "empty", "", nullptr));
        // Relative words resolve against this directory: "image5" is reported as
        // /mnt/mem/fw/image5.
        context.cwd = std::make_shared<std::string>(dir.str());
        set_privilege(infra::Privilege::root);
    }
    ~FirmwareVerbTest() override {
        // The zone belongs to the whole process, so without this, later tests in the same run
        // would inherit UTC.
        unsetenv("TZ");
        tzset();
    }
    // Takes the words by value because the command's address is inserted in front of them.
    comm::testing::Ran verb(std::string name, std::vector<std::string> words) {
        words.insert(words.begin(), "/protocols/registered/jqq/bin/" + name);
        return run(words);
    }
    // A container as the builder makes it, hung at the address.
    void container_at(std::string_view name, std::string_view image, jqqproto::WrapOptions options) {
        // Builds the bytes directly, without mktfw, so a test can choose the build time and needs
        // no command to succeed first. The options are positional: label, three version parts,
        // device id and whether to encrypt come first, and the build time in seconds is last.
        const std::string bytes(jqqproto::text_of(jqqproto::wrap_firmware(jqqproto::bytes_of(image), options)));
        // A fatal check here ends this helper and not the calling test, which goes on and fails at
        // its next read of the container.
        ASSERT_TRUE(infra::put(dir / name, bytes, nullptr));
    }
    infra::path dir{"/mnt/mem/fw"};
};

TEST_F(FirmwareVerbTest, MktfwWordFormsAndTheirAnswers) {
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string out;  // empty for an error: the command layer's red line of it
        std::string error;
    };
    // 78 is the 72-byte header plus the 5 image bytes filled up to 6. With --pad 5 nothing is
    // filled up, which is why that row expects 77.
    const std::string made = "/mnt/mem/fw/out.tfw: 5 bytes in, 78 out — ";
    // The rows fix the edges of each option. Left-out version parts become 0, so "3" gives v3.0.0,
    // while an empty part, a fourth part, a plus sign or 256 is refused. "-0.1.2" passes because
    // minus zero is still 0, but "-1.0.0" does not. The device number is first held to 32 bits and
    // then to one byte, so 4294967296 and 512 fail with different messages. Successful rows write
    // the same out.tfw again and again, and a spare word such as "extra" is ignored.
    const Case cases[] = {
        {{}, 1, red(usage), std::string(usage)},
        {{"image5"}, 1, red(usage), std::string(usage)},
        {{"image5", "out.tfw", "--device=-1"}, 1, "", "--device: use an integer between 0 and 4294967295"},
        {{"image5", "out.tfw", "--device", "4294967296"}, 1, "", "--device: use an integer between 0 and 4294967295"},
        {{"image5", "out.tfw", "--device", "x1"}, 1, "", "--device: 'x1' is not a number"},
        {{"image5", "out.tfw", "--pad="}, 1, "", "--pad needs a number"},
        {{"image5", "out.tfw", "--colour"},
         1,
         "",
         "--colour: no such option — this takes --device, --version, --desc, --pad, --plain"},
        // The image is read before the version is looked at.
        {{"missing", "out.tfw", "--version", "3."}, 1, "", "/mnt/mem/fw/missing: "},
        {{"empty", "out.tfw"}, 1, "", "/mnt/mem/fw/empty: empty — there is no image in it"},
        {{"image5", "out.tfw", "--device", "16", "--version", "3."},
         1,
         "",
         "--version 3.: say it as M.m.p with components 0-255"},
        {{"image5", "out.tfw", "--device", "16", "--version", "3..1"},
         1,
         "",
         "--version 3..1: say it as M.m.p with components 0-255"},
        {{"image5", "out.tfw", "--device", "16", "--version", ".3"},
         1,
         "",
         "--version .3: say it as M.m.p with components 0-255"},
        {{"image5", "out.tfw", "--device", "16", "--version", "1.2.3.4"},
         1,
         "",
         "--version 1.2.3.4: say it as M.m.p with components 0-255"},
        {{"image5", "out.tfw", "--device", "16", "--version", "256.0.0"},
         1,
         "",
         "--version 256.0.0: say it as M.m.p with components 0-255"},
        {{"image5", "out.tfw", "--device", "16", "--version=-1.0.0"},
         1,
         "",
         "--version -1.0.0: say it as M.m.p with components 0-255"},
        {{"image5", "out.tfw", "--device", "16", "--version", "+1"},
         1,
         "",
         "--version +1: say it as M.m.p with components 0-255"},
        {{"image5", "out.tfw", "--device", "16", "--version", "1a"},
         1,
         "",
         "--version 1a: say it as M.m.p with components 0-255"},
        {{"image5", "out.tfw", "--device", "16", "--version", "4294967296"},
         1,
         "",
         "--version 4294967296: say it as M.m.p with components 0-255"},
        {{"image5", "out.tfw", "--device", "16", "--version="},
         1,
         "",
         "--version : say it as M.m.p with components 0-255"},
        {{"image5", "out.tfw", "--device", "16", "--pad", "4"},
         1,
         "",
         "--pad: payload must fit a 32-bit TFW length and contain the whole image"},
        {{"image5", "out.tfw", "--device", "16", "--pad", "4294967296"},
         1,
         "",
         "--pad: payload must fit a 32-bit TFW length and contain the whole image"},
        {{"image5", "out.tfw", "--device", "16"}, 0, green(made + "v0.0.0, device-id 16, encrypted"), ""},
        {{"image5", "out.tfw", "--device", "16", "--version", "3"},
         0,
         green(made + "v3.0.0, device-id 16, encrypted"),
         ""},
        {{"image5", "out.tfw", "--device", "16", "--version", "3.2"},
         0,
         green(made + "v3.2.0, device-id 16, encrypted"),
         ""},
        {{"image5", "out.tfw", "--device", "16", "--version=-0.1.2"},
         0,
         green(made + "v0.1.2, device-id 16, encrypted"),
         ""},
        {{"image5", "out.tfw", "--version", "255.255.255", "--device=255", "--plain", "extra"},
         0,
         green(made + "v255.255.255, device-id 255, plain"),
         ""},
        // An instrument names its family in one byte: a number above it is a model's.
        {{"image5", "out.tfw", "--device", "512", "--version", "7.41.3"},
         1,
         "",
         "--device 512: that is a model number; the container takes the family number, the `family:` line of "
         "the device's info (`cat /dev/current/info`; 1 for this family's k501, k510 and k512)"},
        {{"image5", "out.tfw"}, 0, yellow(no_check) + green(made + "v0.0.0, device-id 0, encrypted"), ""},
        {{"image5", "out.tfw", "--device", "1", "--pad", "5"},
         0,
         green("/mnt/mem/fw/out.tfw: 5 bytes in, 77 out — v0.0.0, device-id 1, encrypted"),
         ""},
    };
    for (const Case& c : cases) {
        auto ran = verb("mktfw", c.words);
        // Names the row in each failure message, as all rows run in one test.
        const std::string shown = ::testing::PrintToString(c.words);
        EXPECT_EQ(ran.status, c.status) << shown;
        // An expected error ending in a colon and a space is a prefix. The output is not compared
        // for such a row, because it would repeat the part that is left open.
        if (c.error.ends_with(": ")) {  // ends in the resolver's own words
            EXPECT_TRUE(ran.error.starts_with(c.error)) << shown << ": " << ran.error;
            continue;
        }
        // A row with an error and no output expects that error as a red line, so error rows need
        // not state it twice.
        EXPECT_EQ(ran.out, c.out.empty() && !c.error.empty() ? red(c.error) : c.out) << shown;
        EXPECT_EQ(ran.error, c.error) << shown;
    }
}

TEST_F(FirmwareVerbTest, MktfwWritesWhatTheBuilderMakes) {
    // Fatal, since the checks below read the file this command writes.
    ASSERT_EQ(verb("mktfw",
                   {"image5", "/mnt/mem/fw/made.tfw", "--device", "16", "--version", "1.2.3", "--desc", "LW-47-VARNOK"})
                  .status,
              0);
    auto bytes = infra::unchecked::read(dir / "made.tfw");
    ASSERT_TRUE(bytes);
    auto found = jqqproto::inspect_firmware(jqqproto::bytes_of(*bytes));
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->adds_up());
    EXPECT_EQ(found->header.label(), "LW-47-VARNOK");
    // Version 1.2.3 is stored at offset 48 as the bytes 2, 1, 3, 0: the second part comes before
    // the first. The length of 4 is given because a plain literal would stop at the zero byte.
    EXPECT_EQ(bytes->substr(48, 4), std::string("\x02\x01\x03\x00", 4));
    EXPECT_NE(found->header.date, 0u);  // the builder took the present
    // Written again over the existing node: replaced, not refused.
    EXPECT_EQ(verb("mktfw", {"image5", "made.tfw", "--device", "16", "--plain"}).status, 0);
    // Flags of 0 show that the second, plain container is what the address now holds.
    EXPECT_EQ(jqqproto::inspect_firmware(jqqproto::bytes_of(read("/mnt/mem/fw/made.tfw")))->header.flags, 0u);
}

TEST_F(FirmwareVerbTest, MktfwReportsTheWriteRefusalOfAnExistingOutput) {
    // A directory at the output address cannot take the container, and the error must name the
    // full address although the word was relative.
    ASSERT_TRUE(infra::unchecked::mkdirp(dir / "a-directory", nullptr, true));
    auto onto_directory = verb("mktfw", {"image5", "a-directory", "--device", "16"});
    EXPECT_EQ(onto_directory.status, 1);
    EXPECT_EQ(onto_directory.error, "/mnt/mem/fw/a-directory: not writable");
    auto nowhere = verb("mktfw", {"image5", "no/such/dir/out.tfw", "--device", "16"});
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_TRUE(nowhere.error.starts_with("/mnt/mem/fw/no/such/dir/out.tfw: ")) << nowhere.error;
    // Not even the first missing directory may be created on the way to a failed write.
    EXPECT_FALSE(infra::exists(dir / "no"));
}

TEST_F(FirmwareVerbTest, OnlyRootMakesContainersAndAnyoneChecksThem) {
    // Hung by the helper because mktfw is the very command that the lowered levels below may not
    // run.
    container_at("good.tfw", "abcdefgh", {{}, 1, 0, 0, 16, true, -1, 0});
    for (auto level : {infra::Privilege::user, infra::Privilege::poweruser}) {
        set_privilege(level);
        auto refused = verb("mktfw", {"image5", "out.tfw", "--device", "16"});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.error, "you may not run this — it needs root");
        // The refusal has to come before any output is written.
        EXPECT_FALSE(infra::exists(dir / "out.tfw"));
        EXPECT_EQ(verb("tfwinfo", {"good.tfw"}).status, 0);
    }
}

TEST_F(FirmwareVerbTest, TfwinfoReportsWhatTheHeaderClaimsAndWhetherItAddsUp) {
    // 1788311647 is 4447 seconds past midnight on 2026-09-02 in UTC, and 4447 seconds are 1 hour,
    // 14 minutes and 7 seconds, hence the 01:14:07 expected below.
    container_at("lw47.tfw", std::string(3000, 'z'),
                 {jqqproto::bytes_of("LW-47-VARNOK"), 3, 2, 0, 16, true, -1, 1788311647});
    // Words after the first are ignored, even one that looks like an option.
    auto valid = verb("tfwinfo", {"lw47.tfw", "ignored", "--words"});
    // The sums are read back from the header, so the expected text holds no fixed checksum and
    // stays right if the payload above is changed.
    const auto h = jqqproto::inspect_firmware(jqqproto::bytes_of(read("/mnt/mem/fw/lw47.tfw")))->header;
    EXPECT_EQ(valid.status, 0);
    EXPECT_EQ(valid.out, fmt::format("/mnt/mem/fw/lw47.tfw: LW-47-VARNOK v3.2.0\n"
                                     "  device-id 16   3000 bytes   encrypted\n"
                                     "  built 2026-09-02 01:14:07\n"
                                     "  checksums: plain 0x{:08X} ok   stored 0x{:08X} ok\n",
                                     h.raw_chsum, h.enc_chsum) +
                             green("valid"));

    // Plain, unlabelled, and a date the builder could not make: no "built" line.
    container_at("plain.tfw", "abcdefgh", {{}, 0, 0, 0, 0, false, -1, std::numeric_limits<std::int64_t>::max()});
    const auto p = jqqproto::inspect_firmware(jqqproto::bytes_of(read("/mnt/mem/fw/plain.tfw")))->header;
    // Without encryption the stored payload is the image itself, so both sums must agree.
    EXPECT_EQ(p.raw_chsum, p.enc_chsum);
    EXPECT_EQ(verb("tfwinfo", {"plain.tfw"}).out,
              fmt::format("/mnt/mem/fw/plain.tfw: (unlabelled) v0.0.0\n  device-id 0   8 bytes   plain\n"
                          "  checksums: plain 0x{:08X} ok   stored 0x{:08X} ok\n",
                          p.raw_chsum, p.enc_chsum) +
                  green("valid"));

    // One flipped payload bit shows against both sums; one in the tail goes unnoticed.
    std::string bytes = read("/mnt/mem/fw/lw47.tfw");
    // The payload starts at 72, so this flips one bit of its byte 100. The size stays the same,
    // which lets the file pass the length check and reach the checksums.
    bytes[72 + 100] ^= 0x04;
    ASSERT_TRUE(infra::unchecked::write(dir / "lw47.tfw", bytes));
    auto damaged = verb("tfwinfo", {"/mnt/mem/fw/lw47.tfw"});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_EQ(damaged.error, "this file does not add up — do not write it into an instrument");
    // The values printed are those the header claims, not the ones worked out from the damaged
    // payload, so the sums taken before the damage still match. The report is printed even though
    // the status is 1.
    EXPECT_NE(damaged.out.find(fmt::format("checksums: plain 0x{:08X} MISMATCH   stored 0x{:08X} MISMATCH\n",
                                           h.raw_chsum, h.enc_chsum)),
              std::string::npos)
        << damaged.out;
    container_at("tail.tfw", "abcde", {{}, 0, 0, 0, 1, true, -1, 0});
    bytes = read("/mnt/mem/fw/tail.tfw");
    // Offset 76 is the fifth payload byte, just past the first group of four. The test holds to
    // the sums not covering it, so a change that made them do so would fail here.
    bytes[72 + 4] ^= 0x01;
    ASSERT_TRUE(infra::unchecked::write(dir / "tail.tfw", bytes));
    EXPECT_EQ(verb("tfwinfo", {"tail.tfw"}).status, 0);
}

TEST_F(FirmwareVerbTest, TfwinfoRefusals) {
    // The label mixes a quote, a backslash and two unprintable bytes to test how the refusal below
    // quotes it.
    container_at("good.tfw", "abcdefgh", {jqqproto::bytes_of("quote\"back\\\x01\xff"), 0, 0, 0, 1, true, -1, 0});
    std::string foreign = read("/mnt/mem/fw/good.tfw");
    // Changing the first byte is enough for the header to be taken as foreign.
    foreign[0] = 'X';
    ASSERT_TRUE(infra::put(dir / "foreign.tfw", foreign, nullptr));
    // 71 bytes is one short of a whole header. This file and the cut one also carry the wrong
    // first byte, yet both are reported as too short, so the length is judged before the header's
    // mark.
    ASSERT_TRUE(infra::put(dir / "short.tfw", foreign.substr(0, 71), nullptr));
    ASSERT_TRUE(infra::put(dir / "cut.tfw", foreign.substr(0, foreign.size() - 1), nullptr));
    auto wrong = verb("tfwinfo", {"foreign.tfw"});
    // A raw string, so the backslashes are literally part of the message: byte 1 has to appear as
    // the four characters \x01 and never reach the terminal as it is.
    const std::string says =
        R"(/mnt/mem/fw/foreign.tfw: not a TORVELIN firmware image — its header says "quote\"back\\\x01\xff")";
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.out, red(says));
    EXPECT_EQ(wrong.error, says);
    EXPECT_EQ(verb("tfwinfo", {}).error, "usage: /protocols/registered/jqq/bin/tfwinfo <file.tfw>");
    EXPECT_EQ(verb("tfwinfo", {"short.tfw"}).error, "/mnt/mem/fw/short.tfw: too short or truncated to be a .tfw");
    EXPECT_EQ(verb("tfwinfo", {"cut.tfw"}).error, "/mnt/mem/fw/cut.tfw: too short or truncated to be a .tfw");
    // A header whose build stamp no clock gives was not made by a build.
    const struct {
        // The date packs year, month and day, and the time packs hour, minute and second, with the
        // last part in the lowest byte. 2026-09-02 becomes 0x07EA0902 and 01:14:07 becomes
        // 0x00010E07.
        std::uint32_t date, time;
        // Two zeros pass as no stamp at all, but a zero date with a time of 1 does not. A 60th
        // second is allowed, and 29 February passes in 2024 and fails in 2025.
        bool possible;
    } stamps[] = {
        {0, 0, true},
        {2026u << 16 | 9 << 8 | 2, 1u << 16 | 14 << 8 | 7, true},
        {2024u << 16 | 2 << 8 | 29, 23u << 16 | 59 << 8 | 60, true},
        {0xFFFFFFFF, 0xFFFFFFFF, false},
        {2025u << 16 | 2 << 8 | 29, 0, false},
        {2026u << 16 | 13 << 8 | 1, 0, false},
        {2026u << 16 | 1 << 8 | 0, 0, false},
        {2026u << 16 | 1 << 8 | 1, 24u << 16, false},
        {2026u << 16 | 1 << 8 | 1, 60u << 8, false},
        {0, 1, false},
    };
    for (const auto& stamp : stamps) {
        // Starts from the good container each time, so no stamp carries over from the case before.
        std::string stamped = read("/mnt/mem/fw/good.tfw");
        // Writes the date to bytes 60 to 63 and the time to bytes 64 to 67, lowest byte first:
        // 0x07EA0902 goes in as 02 09 EA 07.
        for (int i = 0; i < 4; ++i) {
            stamped[60 + i] = static_cast<char>(stamp.date >> (8 * i) & 0xFF);
            stamped[64 + i] = static_cast<char>(stamp.time >> (8 * i) & 0xFF);
        }
        ASSERT_TRUE(infra::put(dir / "stamped.tfw", stamped, nullptr));
        const auto ran = verb("tfwinfo", {"stamped.tfw"});
        // Possible stamps still give status 0 after the header was edited, so the checksums do not
        // cover these bytes and the stamp needs this check of its own.
        EXPECT_EQ(ran.status, stamp.possible ? 0 : 1) << std::hex << stamp.date << " " << stamp.time;
        if (!stamp.possible) {
            EXPECT_EQ(ran.error, fmt::format("/mnt/mem/fw/stamped.tfw: its header gives a build date that cannot be "
                                             "(date 0x{:08X}, time 0x{:08X}) — no build made this container; do not "
                                             "write it into an instrument",
                                             stamp.date, stamp.time));
        }
    }
    // No options are parsed: a dash word is the address.
    EXPECT_TRUE(verb("tfwinfo", {"--help"}).error.starts_with("/mnt/mem/fw/--help: "))
        << verb("tfwinfo", {"--help"}).error;
}

}  // namespace
}  // namespace jqq
