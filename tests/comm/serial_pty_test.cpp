// A serial link over a socat pty pair: the port is typed into the serial draft, the
// far end is python3-serial, and stty reads back the line settings the link made.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "comm/registry.hpp"
#include "comm_fixture.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/stream_types.hpp"
#include "peers.hpp"
#include "tests/infra/temp_dir.hpp"

namespace comm::testing {
namespace {

std::string output_of(const std::string& line) {
    std::string out;
    // If the command cannot be started the result is an empty string, so a search for a setting in
    // it fails with nothing to show. Only standard output is collected.
    if (FILE* pipe = popen(line.c_str(), "r")) {
        std::array<char, 256> buffer;
        while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
        pclose(pipe);
    }
    return out;
}

class SerialPtyTest : public CommTest {
protected:
    void SetUp() override {
        // The import is tried with /usr/bin/python3, the same interpreter the far end runs,
        // because another python on the path could have different modules.
        if (!have("socat") || !have("stty") || std::system("/usr/bin/python3 -c 'import serial' 2>/dev/null") != 0)
            GTEST_SKIP() << "socat, stty and python3-serial are needed (scripts/setup installs them)";
    }
    // Runs also when an ASSERT ends a test early, so no open link is carried over to the next one.
    void TearDown() override { detail::close_all_links(); }
};

TEST_F(SerialPtyTest, DraftPortRateParityAndBytesBothWays) {
    infra::testing::TempDir temp;
    std::string ours = (temp / "ours").string(), theirs = (temp / "theirs").string();
    // socat makes two ptys joined to each other and a symbolic link to each at the given paths.
    // Raw mode without echo keeps the terminal layer from altering bytes or sending them back.
    Peer pair(fmt::format("exec socat pty,raw,echo=0,link={} pty,raw,echo=0,link={}", ours, theirs));
    // The links appear some time after socat starts, and canonical below throws on a path that
    // does not exist.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ours) && std::filesystem::exists(theirs); }));
    std::string port = std::filesystem::canonical(ours).string();
    // The far end creates the ready file once its port is open, answers one line in capitals, then
    // sleeps so that its side stays open while the answer is read.
    Peer far(
        fmt::format("exec /usr/bin/python3 -c \"import serial\n"
                    "s = serial.Serial('{}', 9600, timeout=20)\n"
                    "open('{}', 'w').close()\n"
                    "line = s.readline()\n"
                    "s.write(line.upper())\n"
                    "s.flush()\n"
                    "import time; time.sleep(20)\"",
                    theirs, (temp / "ready").string()));

    // Writing the path alone changes the draft's `conn`; the remaining fields are its defaults,
    // 115200 baud among them.
    ASSERT_TRUE(infra::unchecked::write("/transports/serial/manual/path", port));
    EXPECT_EQ(read("/transports/serial/manual/conn"), fmt::format("USRT/({})/115200/8/1/0/0", port));
    // The words after manual take the place of the draft's values for baud and parity: 9600 for
    // 115200 and 2 for 0.
    auto opened = run({"/transports/serial/bin/open", "manual", "9600", "2"});
    ASSERT_EQ(opened.status, 0) << opened.error << opened.out;
    std::string at = opened.answer;
    ASSERT_TRUE(wait_state(at, "connected")) << read(at + "/state") << ": " << read(at + "/error");
    EXPECT_EQ(read(at + "/target"), fmt::format("serial {} 9600 baud", port));

    // stty prints a flag that is off with a dash in front, as in -inpck, so the leading space in
    // the searches matches only a flag that is on.
    std::string settings = output_of("stty -F " + port + " -a");
    EXPECT_NE(settings.find("speed 9600 baud"), std::string::npos) << settings;
    // A pty drops the parity bit itself; the parity asked for shows as input parity checking.
    EXPECT_NE(settings.find(" inpck"), std::string::npos) << settings;
    EXPECT_NE(settings.find(" cs8"), std::string::npos) << settings;

    // The reader is opened before anything is sent, so the answer cannot arrive ahead of it.
    auto reader = infra::unchecked::open_reader(infra::path(at + "/in/0"), false);
    ASSERT_TRUE(reader);
    // The far end may open its side a moment after ours; it reads a whole line.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(temp / "ready"); }));
    // The newline is needed: the far end's readline waits for it, or for its 20 second timeout.
    ASSERT_TRUE(infra::unchecked::write(infra::path(at + "/out/0"), "ping over a pty\n"));
    std::string got;
    // The answer may arrive in several records, so the text is gathered across reads and rounds
    // until the whole line is there.
    EXPECT_TRUE(wait_until([&] {
        for (auto r = reader->read(); r.status == infra::StreamRead::record; r = reader->read()) got += r.bytes;
        return got == "PING OVER A PTY\n";
    })) << got;
}

TEST_F(SerialPtyTest, APortPathOpensAsGivenAndTheDraftsLineIsWhatOpens) {
    infra::testing::TempDir temp;
    std::string ours = (temp / "ours").string(), theirs = (temp / "theirs").string();
    Peer pair(fmt::format("exec socat pty,raw,echo=0,link={} pty,raw,echo=0,link={}", ours, theirs));
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ours) && std::filesystem::exists(theirs); }));
    std::string port = std::filesystem::canonical(ours).string();

    // The pty itself and a link to it, as /dev/serial/by-id gives ports.
    for (const std::string& given : {port, ours}) {
        // The link's `conn` keeps the path as it was typed, without following the symbolic link,
        // while stty below looks at the real pty in both rounds.
        auto opened = run({"/transports/serial/bin/open", given, "19200"});
        ASSERT_EQ(opened.status, 0) << given << ": " << opened.error;
        EXPECT_EQ(read(opened.answer + "/conn"), fmt::format("USRT/({})/19200/8/1/0/0", given));
        ASSERT_TRUE(wait_state(opened.answer, "connected")) << read(opened.answer + "/error");
        EXPECT_NE(output_of("stty -F " + port).find("speed 19200 baud"), std::string::npos) << given;
        // Both names lead to the same device, so the first link is closed before the second is
        // opened.
        EXPECT_EQ(run({"/conn/bin/close", opened.answer}).status, 0);
    }

    // The manual draft opens with its own baud, parity and stop bits.
    ASSERT_TRUE(infra::unchecked::write("/transports/serial/manual/path", port));
    ASSERT_TRUE(infra::unchecked::write("/transports/serial/manual/baud", "19200"));
    ASSERT_TRUE(infra::unchecked::write("/transports/serial/manual/parity", "2"));
    ASSERT_TRUE(infra::unchecked::write("/transports/serial/manual/stop-bits", "2"));
    // With nothing after manual, the draft supplies every field: 19200 baud, and 2 for both parity
    // and stop bits.
    auto drafted = run({"/transports/serial/bin/open", "manual"});
    ASSERT_EQ(drafted.status, 0) << drafted.error;
    EXPECT_EQ(read(drafted.answer + "/conn"), fmt::format("USRT/({})/19200/8/2/2/0", port));
    ASSERT_TRUE(wait_state(drafted.answer, "connected")) << read(drafted.answer + "/error");
    std::string settings = output_of("stty -F " + port + " -a");
    EXPECT_NE(settings.find("speed 19200 baud"), std::string::npos) << settings;
    EXPECT_NE(settings.find(" cstopb"), std::string::npos) << settings;
    EXPECT_NE(settings.find(" inpck"), std::string::npos) << settings;
    EXPECT_EQ(run({"/conn/bin/close", drafted.answer}).status, 0);
    ASSERT_TRUE(infra::unchecked::write("/transports/serial/manual/parity", "3"));
    // Writing 3 into the draft succeeds; the range is checked when the draft is opened.
    EXPECT_EQ(run({"/transports/serial/bin/open", "manual"}).error, "a parity must be between 0 and 2 — 3 is not");

    // What is no terminal is refused before it is opened, with the reason.
    std::ofstream(temp / "plain") << "x";
    // A regular file, a character device that is no terminal, and a path that does not exist,
    // matched by position with the reasons that follow.
    const std::vector<std::string> refused = {(temp / "plain").string(), "/dev/null", (temp / "none").string()};
    const std::vector<std::string> why = {"not a serial device; choose a terminal device such as /dev/ttyUSB0",
                                          "not a serial device; choose a terminal device such as /dev/ttyUSB0",
                                          "no such device; check the port name and that it is plugged in"};
    for (std::size_t i = 0; i < refused.size(); ++i) {
        auto opened = run({"/transports/serial/bin/open", refused[i]});
        EXPECT_EQ(opened.status, 1) << refused[i];
        EXPECT_EQ(opened.error, fmt::format("serial port {}: {}", refused[i], why[i]));
    }
    // Holds only because the links opened earlier were closed and the refused ones left nothing
    // behind.
    EXPECT_TRUE(detail::list_link_ids().empty());
}

}  // namespace
}  // namespace comm::testing
