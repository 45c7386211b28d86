// on-bind on the real Lua engine over a fake link: the route and the device's view of
// it, one pump for the link, the generated commands as runnable nodes that reach the
// instrument through the pump, the firmware nodes and the events switch.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "infra/exec/session.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "submodules/libjqq/cpp/jqqproto/firmware.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"
#include "tests/comm/peers.hpp"
#include "tests/shipped/protocols/lua_link_tree.hpp"
#include "tests/submodules/libjqq/cpp/jqqproto/fake_device.hpp"

namespace {

using jqqproto::Frame;
using jqqproto::testing::Peer;
using protocol::testing::wait_until;

// The instrument at address 5: its identity, a refusal for the firmware erase, the
// unknown-command reply for everything else.
std::vector<std::string> instrument(const Frame& f) {
    // The address sits from bit 7 upwards in the status word, so address 5 is 640. The replies
    // carry it as their sender.
    const auto status = static_cast<std::uint16_t>(5u << 7);
    // An empty list means no reply at all, so a frame sent to another address stays unanswered.
    if (jqqproto::destination_of(f.status) != 5) return {};
    // A reply's number is the command's plus 1000: 8007 is answered by 9007, 8600 by 9600.
    if (f.cmd == 8007) return {jqqproto::assemble_frame(9007, status, jqqproto::bytes_of("SN-5"), 0)};
    // The last argument is the error code; the 3 here is the one the refused erase reports further
    // down.
    if (f.cmd == 8600) return {jqqproto::assemble_frame(9600, status, {}, 3)};
    // The length must be given: from the bare literal the string would stop at the first zero and
    // be empty, with no room for the two bytes set next.
    std::string unknown = std::string("\0\0", 2);
    // The command number goes back low byte first: 8511 is 0x213F and becomes 3F 21. The error
    // text that names command 8511 depends on it.
    unknown[0] = static_cast<char>(f.cmd & 0xFF);
    unknown[1] = static_cast<char>(f.cmd >> 8);
    return {jqqproto::assemble_frame(12290, status, jqqproto::bytes_of(unknown), 0)};
}

// Builds the device and its link but leaves on-bind to the tests, so that one can break the tree
// first and look at the refusal.
class OnBind : public jqq::testing::LuaLinkTreeTest {
protected:
    OnBind() {
        // A device as the device layer leaves it for the protocol.
        EXPECT_TRUE(infra::unchecked::mkdirp(device / "bin", nullptr, true));
        EXPECT_TRUE(infra::unchecked::mkdirp(device / "progress", nullptr, true));
        // The address must match the one instrument() answers for, and it names the route,
        // link/jqq/5.
        EXPECT_TRUE(infra::unchecked::mkvalue(device / "address", "5", nullptr));
        // The family is what a firmware image's device id is held against: an image for 3 fits,
        // one for 9 does not.
        EXPECT_TRUE(infra::unchecked::mkvalue(device / "info", "serial: SN-5\nfamily: 3\n", nullptr));
        // The two point at each other: the device finds its link through device/link, and the link
        // lists the device under dev/dev7.
        EXPECT_TRUE(infra::unchecked::symlink(link, device / "link", nullptr));
        EXPECT_TRUE(infra::unchecked::symlink(device, link / "dev/dev7", nullptr));
    }
    // Returns the outcome unchecked, since some tests expect on-bind to fail and read its error.
    comm::testing::Ran on_bind() { return run({"/protocols/registered/jqq/bin/on-bind", device.str()}); }

    // The last part of this path, 3, is the name the link's pump is listed under.
    infra::path link = fake_link("/mnt/mem/3");
    infra::path device{"/mnt/mem/dev7"};
};

// Looks at the tree and the pump list only; no peer is attached, so on-bind has to succeed without
// an answer from an instrument.
TEST_F(OnBind, MakesTheRouteThePumpTheCommandsAndTheSwitches) {
    auto ran = on_bind();
    ASSERT_EQ(ran.status, 0) << ran.error << ran.out;
    for (const char* pipe : {"in", "heard", "out"}) {
        auto found = infra::resolve(link / "jqq/5" / pipe);
        ASSERT_TRUE(found) << pipe;
        EXPECT_EQ(found->node->kind(), infra::NodeKind::stream) << pipe;
    }
    // Equal identities show that the device's view leads to the very stream on the link, not to a
    // second one with the same name.
    EXPECT_EQ(identity(device / "jqq/frame/out"), identity(link / "jqq/5/out"));
    // Comparing the whole list, not just looking for "3", is what would show a surplus pump.
    EXPECT_EQ(jqqproto::pump_list(), std::vector<std::string>{"3"});
    EXPECT_EQ(read("/mnt/mem/dev7/ctrl/events"), "1");
    for (const char* node :
         {"cmds/get_serial_no", "cmds/get_serial_no.in/marker", "cmds/list_media", "cmds/file_op_read_file.in/len",
          "cmds/file_op_read_file.out/data", "firmware/valid", "bin/fw-inspect", "bin/upgrade"})
        EXPECT_TRUE(infra::exists(device / node)) << node;
    // No image has been inspected yet, so none counts as valid.
    EXPECT_EQ(read("/mnt/mem/dev7/firmware/valid"), "0");
    // A second bind on the same link changes nothing and starts no second pump.
    EXPECT_EQ(on_bind().status, 0);
    // Still one entry after the second bind: two pumps on one link would compete for the same
    // incoming bytes.
    EXPECT_EQ(jqqproto::pump_list(), std::vector<std::string>{"3"});
}

// Goes the whole way: the command node writes to the device's frame streams, the pump carries the
// frame over the link, and instrument() answers through the Peer, which must live as long as
// commands are run.
TEST_F(OnBind, ItsCommandsReachTheInstrumentThroughThePump) {
    ASSERT_EQ(on_bind().status, 0);
    Peer peer(link, instrument);
    // The reply's parts land below the command's .out directory, so the answer is read from the
    // tree and not from what the command printed.
    auto asked = run({"/mnt/mem/dev7/cmds/get_serial_no", "marker=192"});
    EXPECT_EQ(asked.status, 0) << asked.error;
    EXPECT_EQ(read("/mnt/mem/dev7/cmds/get_serial_no.out/identity"), "SN-5");
    // The first two errors come from the instrument's replies, error 3 and the unknown-command
    // frame. The other three concern the words given: no number, no such part, and 300 where a u8
    // ends at 255.
    struct Case {
        std::vector<std::string> words;
        std::string error;
    } cases[] = {
        {{"/mnt/mem/dev7/cmds/fw_erase", "size=10"}, "the instrument refused with error 3"},
        {{"/mnt/mem/dev7/cmds/list_media"}, "the instrument does not know command 8511 — check its firmware version"},
        {{"/mnt/mem/dev7/cmds/fw_erase", "size=x"}, "size: x is not a number"},
        {{"/mnt/mem/dev7/cmds/fw_erase", "bytes=1"}, "fw_erase: bytes=1 names no part; say <part>=<value>"},
        {{"/mnt/mem/dev7/cmds/get_serial_no", "marker=300"}, "marker: 300 does not fit u8"},
    };
    // A command that changes the instrument goes out at poweruser; below, nothing is sent
    // and the exchange stays usable.
    infra::Session session{infra::Session::Config{"bind-test"}};
    run_in(session);
    context.privilege->store(infra::Privilege::user);
    // instrument() would refuse this erase with error 3, so the different text shows that the
    // privilege was checked first.
    EXPECT_EQ(run({"/mnt/mem/dev7/cmds/fw_erase", "size=10"}).error,
              "fw_erase changes the instrument and needs poweruser — su poweruser");
    context.privilege->store(infra::Privilege::poweruser);
    // All cases share one pump and one peer, so each also shows that the refusal before it left
    // the exchange working.
    for (const auto& c : cases) EXPECT_EQ(run(c.words).error, c.error) << c.words[0];
}

// Three refusals in turn: no argument, a path that does not exist, and a device that exists but
// has lost its link. The last compares only the start, as the rest is the reason the lookup gives.
TEST_F(OnBind, RefusesWhatIsNoDevice) {
    EXPECT_EQ(run({"/protocols/registered/jqq/bin/on-bind"}).error, "usage: on-bind <device>");
    EXPECT_EQ(run({"/protocols/registered/jqq/bin/on-bind", "/mnt/mem/none"}).error, "/mnt/mem/none: no such device");
    ASSERT_TRUE(infra::unchecked::remove(device / "link"));
    EXPECT_TRUE(on_bind().error.starts_with("/mnt/mem/dev7: it has no link: ")) << on_bind().error;
}

// The firmware half of the instrument at address 5: erase, chunks kept at their
// offsets, the checksum it is told to give, verify and reboot.
class FirmwareTarget {
public:
    // Called by the Peer for each frame. The lock is held until the return, so a test that takes
    // the mutex sees whole steps; ok() must therefore not lock it again.
    std::vector<std::string> answer(const Frame& f) {
        const auto status = static_cast<std::uint16_t>(5u << 7);
        // Builds the success reply, number plus 1000 with error 0; without an argument its payload
        // is empty.
        auto ok = [&](std::string_view payload = {}) {
            return std::vector<std::string>{
                jqqproto::assemble_frame(f.cmd + 1000, status, jqqproto::bytes_of(payload), 0)};
        };
        const std::string payload(jqqproto::text_of(f.payload));
        std::lock_guard lock(mutex);
        // Recorded before any handling, so steps holds every command in the order it arrived, also
        // those that just get the empty reply.
        steps.push_back(f.cmd);
        // A chunk is a four-byte offset, low byte first, then the data, so the payload must have
        // at least four bytes. Going from byte 3 down to 0, 00 04 00 00 gives 1024. The cast to
        // unsigned keeps a byte of 0x80 or more from setting the higher bits through its sign.
        if (f.cmd == 8601) {
            std::uint32_t offset = 0;
            for (int i = 3; i >= 0; --i) offset = offset << 8 | static_cast<std::uint8_t>(payload[i]);
            // Grows the image to the chunk's end before the copy, because replace() throws when
            // the offset lies past the end. 500 bytes at 2000 make it 2500 long; a chunk further
            // forward leaves the length alone, and a gap would read as zeros.
            if (image.size() < offset + payload.size() - 4) image.resize(offset + payload.size() - 4);
            image.replace(offset, payload.size() - 4, payload.substr(4));
        }
        // Gives the checksum the test has set, low byte first, and computes nothing from the
        // image. That lets a test pretend the write went wrong although the bytes arrived intact.
        if (f.cmd == 8602) {
            std::string sum(4, '\0');
            for (int i = 0; i < 4; ++i) sum[i] = static_cast<char>(checksum >> (8 * i));
            return ok(sum);
        }
        // Only sets a flag, and the command still gets its reply below. From then on the identity
        // says version 1.2.3 where it said 0.9.0 before.
        if (f.cmd == 8010) rebooted = true;
        if (f.cmd == 8007) {
            // The identity record: the version it runs at bytes 16 (major), 17 (minor), 18-19 (patch).
            std::string identity(52, '\0');
            // Overwrites the first eight of 52 zero bytes and keeps the length, so the version
            // bytes set next stay in range.
            identity.replace(0, 8, "FW000005");
            identity[16] = rebooted ? 1 : 0;
            identity[17] = rebooted ? 2 : 9;
            identity[18] = rebooted ? 3 : 0;
            return ok(identity);
        }
        // Erase, chunk, verify and reboot all end here with a plain success.
        return ok();
    }
    bool rebooted = false;
    // Guards what answer() fills while the Peer is alive. A test must not hold it while it runs a
    // command that waits for a reply.
    std::mutex mutex;
    std::vector<std::uint16_t> steps;
    std::string image;
    std::uint32_t checksum = 0;
};

// Adds a session and an instrument that takes firmware, with on-bind already run. The members are
// in place before the constructor's body, so the peer is there when on-bind runs.
class Firmware : public OnBind {
protected:
    Firmware() {
        // upgrade asks the session its command runs for.
        run_in(session);
        EXPECT_EQ(on_bind().status, 0);
    }
    // A container for the device id; its stored checksum and payload.
    std::uint32_t container(const std::string& at, std::uint32_t device_id, std::size_t size = 2500) {
        // Besides returning the checksum, each call replaces payload, so payload belongs to the
        // container made last.
        std::vector<std::uint8_t> image(size);
        for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7);
        auto wrapped = jqqproto::wrap_firmware(image, {.description = {},
                                                       .major = 1,
                                                       .minor = 2,
                                                       .patch = 3,
                                                       .device_id = device_id,
                                                       .scramble = true,
                                                       .payload_size = -1,
                                                       .build_time = std::nullopt});
        EXPECT_TRUE(infra::put(infra::path(at), std::string(jqqproto::text_of(wrapped)), nullptr));
        auto found = jqqproto::inspect_firmware(wrapped);
        // The stored bytes follow a 72-byte header. They are kept in their scrambled form, because
        // that is what the instrument is expected to receive.
        payload = std::string(jqqproto::text_of(wrapped).substr(72, found->header.length));
        return found->header.enc_chsum;
    }
    infra::Session session{infra::Session::Config{"fw-test"}};
    FirmwareTarget target;
    // Must stay below target: members are destroyed in reverse order, so the peer that calls into
    // target goes first.
    Peer peer{link, [this](const Frame& f) { return target.answer(f); }};
    std::string payload;
};

// Runs three files through one device in a row, so each inspection also has to replace what the
// one before it left below firmware/.
TEST_F(Firmware, InspectSaysWhetherTheImageFitsThisInstrument) {
    container("/mnt/mem/fits.tfw", 3, 100);
    auto fits = run({"/mnt/mem/dev7/bin/fw-inspect", "/mnt/mem/fits.tfw"});
    EXPECT_EQ(fits.status, 0);
    EXPECT_EQ(fits.out,
              "\033[92m/mnt/mem/fits.tfw: (unlabelled) v1.2.3, device id 3, 100 bytes, encrypted — fits this "
              "instrument\033[0m\n");
    // valid and mismatch answer different questions: whether the file is a readable container, and
    // why it does not suit this instrument. An empty mismatch means that it fits.
    EXPECT_EQ(read("/mnt/mem/dev7/firmware/valid"), "1");
    EXPECT_EQ(read("/mnt/mem/dev7/firmware/mismatch"), "");
    EXPECT_EQ(read("/mnt/mem/dev7/firmware/said"), "(unlabelled) v1.2.3, device id 3, 100 bytes, encrypted");
    EXPECT_EQ(read("/mnt/mem/dev7/firmware/force"), "0");
    container("/mnt/mem/other.tfw", 9, 100);
    auto other = run({"/mnt/mem/dev7/bin/fw-inspect", "/mnt/mem/other.tfw"});
    // A mismatch is a warning, in yellow and with status 0; only a file that is no container fails
    // with status 1, in red.
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.out,
              "\033[93m/mnt/mem/other.tfw: (unlabelled) v1.2.3, device id 9, 100 bytes, encrypted — does not fit: "
              "the image is for device id 9, this instrument is family 3\033[0m\n");
    EXPECT_EQ(read("/mnt/mem/dev7/firmware/mismatch"), "the image is for device id 9, this instrument is family 3");
    ASSERT_TRUE(infra::put(infra::path("/mnt/mem/junk.tfw"), "not a container", nullptr));
    auto junk = run({"/mnt/mem/dev7/bin/fw-inspect", "/mnt/mem/junk.tfw"});
    EXPECT_EQ(junk.status, 1);
    EXPECT_EQ(junk.out, "\033[91m/mnt/mem/junk.tfw: too short or truncated to be a .tfw\033[0m\n");
    // It was 1 after the first file, so a failed inspection must clear it, or the bad file would
    // pass for the earlier good one.
    EXPECT_EQ(read("/mnt/mem/dev7/firmware/valid"), "0");
    EXPECT_EQ(read("/mnt/mem/dev7/firmware/said"), "/mnt/mem/junk.tfw: too short or truncated to be a .tfw");
}

// The default size of 2500 bytes is more than one chunk holds, so offsets and joining are tested
// too.
TEST_F(Firmware, UpgradeWritesTheImageInChunksWithProgress) {
    // The instrument is told to give the container's own stored checksum, which makes the
    // comparison after the write succeed.
    target.checksum = container("/mnt/mem/fits.tfw", 3);
    EXPECT_EQ(run({"/mnt/mem/dev7/bin/upgrade", "cli", "/mnt/mem/fits.tfw"}).error,
              "upgrade changes the instrument and needs poweruser — su poweruser");
    set_privilege(infra::Privilege::poweruser);
    // Without a mode it is the console form.
    auto ran = run({"/mnt/mem/dev7/bin/upgrade", "/mnt/mem/fits.tfw", "--verify"});
    ASSERT_EQ(ran.status, 0) << ran.error;
    std::lock_guard lock(target.mutex);
    // Compared in stored form, so upgrade must pass the bytes on without unscrambling them. The
    // steps below are the erase, three chunks for the 2500 bytes, the checksum, the verify, the
    // reboot and the identity.
    EXPECT_EQ(target.image, payload);
    // After the reboot the instrument is asked who it is: the version it says is the one reported.
    EXPECT_EQ(target.steps, (std::vector<std::uint16_t>{8600, 8601, 8601, 8601, 8602, 8603, 8010, 8007}));
    EXPECT_NE(ran.out.find(": firmware "), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find(" → 1.2.3"), std::string::npos) << ran.out;
    EXPECT_EQ(read("/mnt/mem/dev7/jqq/firmware"), "1.2.3");
    EXPECT_EQ(read("/mnt/mem/dev7/progress/state"), "done");
    EXPECT_EQ(read("/mnt/mem/dev7/progress/what"), "Done");
    EXPECT_EQ(read("/mnt/mem/dev7/progress/percent"), "100");
}

// The refusals come first and the forced run last, because only the forced run may leave anything
// in steps.
TEST_F(Firmware, UpgradeRefusesAMismatchAndFailsOnAWrongChecksum) {
    set_privilege(infra::Privilege::poweruser);
    // A file that is not there or no container is refused with the reader's words, once.
    ASSERT_TRUE(infra::put(infra::path("/mnt/mem/junk.tfw"), "not a container", nullptr));
    for (const auto& [file, said] :
         {std::pair{"/mnt/mem/none.tfw", "/mnt/mem/none.tfw: no such node: '/mnt/mem' has no 'none.tfw'"},
          std::pair{"/mnt/mem/junk.tfw", "/mnt/mem/junk.tfw: too short or truncated to be a .tfw"}})
        EXPECT_EQ(run({"/mnt/mem/dev7/bin/upgrade", file}).error, said);
    // Device id 9 against family 3: without --force this stops before the erase.
    container("/mnt/mem/other.tfw", 9);
    EXPECT_EQ(run({"/mnt/mem/dev7/bin/upgrade", "cli", "/mnt/mem/other.tfw"}).error,
              "Nothing written; use --force to override.");
    {
        // The lock lives in its own block because the next upgrade needs answer() to take the same
        // mutex; held any longer, it would leave that command waiting for replies.
        std::lock_guard lock(target.mutex);
        // Holds for everything so far, on-bind in the constructor included: none of it has sent
        // the instrument a command.
        EXPECT_TRUE(target.steps.empty());
    }
    // Not the value container() returned, so the checksum comparison has to fail after the chunks
    // are written.
    target.checksum = 1;
    auto ran = run({"/mnt/mem/dev7/bin/upgrade", "cli", "/mnt/mem/other.tfw", "--force"});
    EXPECT_TRUE(ran.error.starts_with("the instrument's checksum 0x00000001 is not the image's")) << ran.error;
    EXPECT_EQ(read("/mnt/mem/dev7/progress/state"), "failed");
    // The step stays at the one that failed, where a finished run would say "Done".
    EXPECT_EQ(read("/mnt/mem/dev7/progress/what"), "Verifying");
    std::lock_guard lock(target.mutex);
    EXPECT_EQ(target.steps.back(), 8602);  // no reboot into a bad image
}

// A device's data link: made to a listener on this machine, routed, pumped and only
// then adopted; a link that cannot be adopted is closed again.
class DataSocket : public OnBind {
protected:
    DataSocket() {
        EXPECT_TRUE(infra::unchecked::insert(
            device / "bin/adopt",
            std::make_shared<infra::VerbNode>(
                "<link> [--role=data] — adopt",
                [this](infra::ExecContext&, const std::vector<std::string>& words) -> infra::Result<int> {
                    // Kept before the refusal is looked at, so a refused call still tells which
                    // link was offered.
                    adopted = words;
                    if (!refusal.empty()) return infra::fail(refusal);
                    return 0;
                }),
            nullptr));
        auto listening = run({"/transports/listen/bin/open", std::to_string(port)});
        EXPECT_EQ(listening.status, 0) << listening.error;
        // A connection made before the listener is bound would fail.
        EXPECT_TRUE(wait_until([&] { return read(listening.answer + "/state") != "connecting"; }));
        // The wait ends on any state but "connecting", a failed one included, so the state is
        // checked once more here.
        EXPECT_EQ(read(listening.answer + "/state"), "connected");
    }
    // prepare() through the engine: the link it answers, or its refusal.
    std::string prepare() {
        // The answer travels through a node, /mnt/mem/prepared, as a link path or as "refused: "
        // and the reason. The run itself fails only on an engine error, so a refusal is not one.
        auto ran = engine.run(fmt::format(R"(
            local link, why = use("/protocols/registered/jqq/lib/data-socket").prepare("{}", "127.0.0.1", {})
            return put("/mnt/mem/prepared", link or ("refused: " .. why)) and 0 or 1)",
                                          device.str(), port),
                              {"test"}, 0);
        EXPECT_TRUE(ran) << ran.error();
        return read("/mnt/mem/prepared");
    }
    int port = comm::testing::free_port();
    std::vector<std::string> adopted;
    // Empty means adopt accepts; a test sets it before prepare() to make adopt fail with that
    // text.
    std::string refusal;
};

TEST_F(DataSocket, RoutesAndPumpsTheLinkBeforeTheDeviceAdoptsIt) {
    const std::string link_at = prepare();
    ASSERT_TRUE(link_at.starts_with("/conn/live/")) << link_at;
    EXPECT_EQ(read(link_at + "/state"), "connected");
    // The first word is the command's own path, so the link is at index 1, which the refusal test
    // relies on.
    EXPECT_EQ(adopted, (std::vector<std::string>{"/mnt/mem/dev7/bin/adopt", link_at, "--role=data"}));
    // The device's data stream is the route's stream on the new link, under the same address 5 as
    // on the main link.
    EXPECT_EQ(identity(device / "jqq/data/in"), identity(infra::path(link_at + "/jqq/5/in")));
    // Reads the address by way of the link, which shows that the new link points back to the
    // device.
    EXPECT_EQ(read(link_at + "/dev/dev7/address"), "5");
    EXPECT_EQ(read(link_at + "/jqq/pump"), "cpp");
}

TEST_F(DataSocket, ALinkTheDeviceRefusesIsClosedAgain) {
    refusal = "this device is being released";
    // The reason given by adopt must come through prepare() word for word.
    EXPECT_EQ(prepare(), "refused: this device is being released");
    // Fatal, because the next line reads index 1.
    ASSERT_EQ(adopted.size(), 3u);
    const std::string link_at = adopted[1];
    // Polled, since the link's node may vanish only some time after prepare() has returned.
    EXPECT_TRUE(wait_until([&] { return !infra::exists(infra::path(link_at)); })) << link_at << " stayed open";
}

}  // namespace
