// cp, driven as command lines, onto values, streams, host files and wire nodes.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "../infra/temp_dir.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/host/os_dir.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/value.hpp"
#include "shell.hpp"

namespace {

using commands::testing::pattern;
using commands::testing::Shell;

// A source whose windows, size report and failures a test controls.
class Source : public infra::Node {
public:
    // `reported` can take its value from `data.size()` only because `data` is declared before it:
    // members are initialised in declaration order, so the bytes have already been moved in.
    explicit Source(std::string bytes, bool wire = false) : data(std::move(bytes)), reported(data.size()) {
        wire_ = wire;
    }
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    std::optional<std::uint64_t> size() const override { return reported; }
    infra::Result<std::string> read() override { return data; }
    // Serves whatever part of the window the data still covers and returns 0 from the end onwards.
    // With 5000 bytes and windows of 4096, three calls return 4096, 904 and 0.
    infra::Result<std::size_t> read_into(std::span<std::byte> buffer, std::uint64_t offset) override {
        windows.push_back(buffer.size());
        // The window is recorded before this test, so the count is 1 on the first call and a
        // `fail_at` of 0 can never match. The count runs on across copies, so a test that reuses a
        // source clears `windows` first.
        if (fail_at == windows.size()) return infra::fail("boom");
        std::size_t n = 0;
        if (offset < data.size()) {
            n = std::min<std::size_t>(buffer.size(), data.size() - offset);
            std::memcpy(buffer.data(), data.data() + offset, n);
        }
        // Runs once the bytes are in the buffer, so an interrupt raised here arrives after a read
        // that succeeded, not in place of one.
        if (after_read) after_read(windows.size());
        return n;
    }

    std::string data;
    // Kept apart from `data` so that a test can claim a size that is too large, too small or, when
    // reset, unknown.
    std::optional<std::uint64_t> reported;
    std::size_t fail_at = 0;  // 1-based read that fails; 0 for none
    std::function<void(std::size_t)> after_read;
    // Holds the sizes asked for, not the bytes delivered, so the final read that finds the end is
    // listed too.
    std::vector<std::size_t> windows;
};

// A value that reaches an instrument over the wire.
class WireValue : public infra::MemValue {
public:
    // Differs from a plain memory value only in the `wire_` mark; the contents stay in memory,
    // where a test can read them back.
    WireValue() { wire_ = true; }
};

// Sets up what the copies need: /mnt/mem/d for new values, /mnt/mem/p as the progress node, and
// /mnt/mem/host, which is a real temporary directory mounted for reading and writing.
class Copying : public Shell {
protected:
    Copying() {
        dir("/mnt/mem/d");
        dir("/mnt/mem/p");
        EXPECT_TRUE(infra::unchecked::insert(
            "/mnt/mem/host", std::make_shared<infra::OsDir>(host.path(), infra::HostMode::read_write), nullptr));
    }
    // The tree and the test share the returned node, so its size, failure point and callback can
    // still be changed after it is inserted.
    std::shared_ptr<Source> source(std::string_view at, std::string bytes, bool wire = false) {
        auto node = std::make_shared<Source>(std::move(bytes), wire);
        EXPECT_TRUE(infra::unchecked::insert(infra::path(at), node, nullptr));
        return node;
    }
    // Reads from the disk and not through the tree, in binary so that the bytes compare exactly. A
    // file that can't be opened comes back as empty text.
    std::string host_file(const std::string& name) {
        std::ifstream in(host / name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Raises the interrupt when the given read has finished. The flag stays up after the copy
    // stops, so a test lowers it before the next run that should go through.
    void interrupt_after(Source& s, std::size_t reads) {
        s.after_read = [this, reads](std::size_t n) {
            if (n == reads) context.run->raised = true;
        };
    }

    infra::testing::TempDir host;
};

// In these cases cp writes the explanation to its output and returns 1, so `error` holds just the
// general sentence about the status. The next test covers refusals whose text arrives in `error`
// itself.
TEST_F(Copying, RefusalsItPrintsItself) {
    EXPECT_TRUE(infra::unchecked::make_stream_at("/mnt/mem/s", 4, nullptr));
    struct Case {
        const char* line;
        std::string out;
    } cases[] = {
        {"cp /mnt/mem/d",
         "\033[91musage: cp <from> <to> [<progress-node>]\033[0m\n"
         "copies what a node holds — a script, a setting, a record. Not directories.\n"},
        {"cp /mnt/mem/d /mnt/mem/x",
         "\033[91m'/mnt/mem/d' is a directory — cp copies what a node holds, one node at a time\033[0m\n"},
        {"cp /mnt/mem/s /mnt/mem/x",
         "\033[91m'/mnt/mem/s' is a stream — its records are a window, not a value\033[0m\n"
         "`hexcat` or `cat` prints what it is holding now; there is nothing to copy from\n"},
        {"cp /bin/ls /mnt/mem/x",
         "\033[91m'/bin/ls' is a command, not a file\033[0m\n"
         "a shipped script IS a file — those live under /scripts and can be copied\n"},
    };
    for (const auto& c : cases) {
        auto ran = run(c.line);
        EXPECT_EQ(ran.out, c.out) << c.line;
        EXPECT_EQ(ran.status, 1) << c.line;
        EXPECT_EQ(ran.error, "the verb returned status 1") << c.line;
    }
    // The cases that name a destination all use this one, so a single check shows that none of
    // them created it.
    EXPECT_FALSE(infra::exists("/mnt/mem/x"));
}

TEST_F(Copying, MessagesItReturns) {
    value("/mnt/mem/d/a", "x");
    auto src = source("/mnt/mem/src", "payload");
    struct Case {
        const char* line;
        std::string error;
    } cases[] = {
        {"cp /mnt/mem/d/a /mnt/mem/d/./a", "that is the same node"},
        {"cp /mnt/mem/none /mnt/mem/x", infra::unchecked::read("/mnt/mem/none").error()},
        {"cp /mnt/mem/src /mnt/mem/nowhere/x", infra::unchecked::read("/mnt/mem/nowhere").error()},
    };
    // Two expected texts are taken from the tree itself, since cp passes a lookup error on
    // unchanged. For /mnt/mem/nowhere/x the error is about the missing parent, not about x.
    for (const auto& c : cases) EXPECT_EQ(run(c.line).error, c.error) << c.line;

    // The two paths differ as text and meet only once the link is followed, hence a message other
    // than the one for `d/./a`.
    ASSERT_TRUE(infra::unchecked::symlink("/mnt/mem/d/a", "/mnt/mem/alias", nullptr));
    EXPECT_EQ(run("cp /mnt/mem/d/a /mnt/mem/alias").error, "that is the same node through another name");

    // A directory destination is refused before anything is read.
    src->windows.clear();
    EXPECT_EQ(run("cp /mnt/mem/src /mnt/mem/d").error,
              "'/mnt/mem/d' is a directory — name the node to copy to, such as /mnt/mem/d/src");
    EXPECT_TRUE(src->windows.empty());

    // Interrupted before the first read: nothing is touched.
    context.run->raised = true;
    EXPECT_EQ(run("cp /mnt/mem/src /mnt/mem/y").error, "copy interrupted before writing");
    EXPECT_FALSE(infra::exists("/mnt/mem/y"));
    // The context is shared by all runs in the test, so a raised flag would stop the next copy as
    // well.
    context.run->raised = false;

    infra::Access closed;
    // Only the write level is raised, so what gets refused is the destination's write.
    closed.write = infra::Privilege::root;
    ASSERT_TRUE(infra::unchecked::set_access("/mnt/mem/d/a", closed));
    EXPECT_EQ(run("cp /mnt/mem/src /mnt/mem/d/a").error, "you may not write this — it needs root");
}

TEST_F(Copying, IntoValuesAndStreams) {
    source("/mnt/mem/src", "the text");
    auto ran = run("cp /mnt/mem/src /mnt/mem/d/new");
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/d/new").value(), "the text");
    // The log line gives source, destination and length; "the text" is 8 bytes.
    EXPECT_EQ(logged("commands").back(), "[info] /mnt/mem/src → /mnt/mem/d/new (8 byte(s))");

    auto stream = infra::unchecked::make_stream_at("/mnt/mem/s", 4, nullptr);
    ASSERT_TRUE(stream);
    source("/mnt/mem/big", pattern(200000));
    ASSERT_EQ(run("cp /mnt/mem/big /mnt/mem/s").status, 0);
    // The reader is opened after the copy, so it has to find what the stream already holds: all
    // 200000 bytes in one read, then nothing more.
    auto reader = (*stream)->open(false);
    EXPECT_EQ(reader->read().bytes, pattern(200000));
    EXPECT_EQ(reader->read().status, infra::StreamRead::none);

    // A script's text is a file; its node under /scripts can be copied.
    ASSERT_TRUE(infra::unchecked::mkdirp("/scripts/bin", nullptr, true));
    ASSERT_TRUE(
        infra::unchecked::insert("/scripts/bin/hello", std::make_shared<infra::ScriptValue>("print('hi')"), nullptr));
    ASSERT_EQ(run("cp /scripts/bin/hello /mnt/mem/host/hello.lua").status, 0);
    EXPECT_EQ(host_file("hello.lua"), "print('hi')");
}

// The end of each message depends on the destination: "value not replaced" for one that existed
// before, "no node was left behind" for one the copy had to create.
TEST_F(Copying, FailuresLeaveValuesAsTheyWere) {
    value("/mnt/mem/d/old", "old");
    auto src = source("/mnt/mem/src", pattern(200000));
    // Windows here are 65536 bytes, so failing the second read means part of the source has
    // already been taken when the error comes.
    src->fail_at = 2;
    EXPECT_EQ(run("cp /mnt/mem/src /mnt/mem/d/old").error, "cannot read '/mnt/mem/src': boom; value not replaced");
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/d/old").value(), "old");
    // Starts the count again, so that the next copy also fails on its second read and not later or
    // not at all.
    src->windows.clear();
    // A node the failed copy made goes again.
    EXPECT_EQ(run("cp /mnt/mem/src /mnt/mem/d/fresh").error,
              "cannot read '/mnt/mem/src': boom; no node was left behind");
    EXPECT_FALSE(infra::exists("/mnt/mem/d/fresh"));

    src->fail_at = 0;
    src->windows.clear();
    interrupt_after(*src, 2);
    auto ran = run("cp /mnt/mem/src /mnt/mem/d/old");
    // Two windows of 65536 make 131072 bytes, which is 128.0 kB at 1024 to the kB, and 200000
    // bytes is 195.3 kB. An interrupt is reported on the output with status 1, unlike a read
    // error.
    EXPECT_EQ(ran.out, "\033[93mstopped after 128.0 kB of 195.3 kB — value not replaced\033[0m\n");
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/d/old").value(), "old");

    // The callback compares against the number of windows, so without this the second read of the
    // new run would not raise the interrupt.
    src->windows.clear();
    // With no size to report, the total is printed as a question mark.
    src->reported.reset();
    context.run->raised = false;
    ran = run("cp /mnt/mem/src /mnt/mem/d/old");
    EXPECT_EQ(ran.out, "\033[93mstopped after 128.0 kB of ? — value not replaced\033[0m\n");
    context.run->raised = false;
    src->after_read = nullptr;

    auto short_one = source("/mnt/mem/short", pattern(600));
    // The source delivers 600 bytes and then 0, which cp sees as an early end because 1000 were
    // promised.
    short_one->reported = 1000;
    EXPECT_EQ(run("cp /mnt/mem/short /mnt/mem/d/x").error,
              "source ended after 600 of 1000 bytes; no node was left behind");
    auto grows = source("/mnt/mem/grows", pattern(70000));
    // The first window of 65536 still fits in the claimed 65540, so the surplus shows only on a
    // later read.
    grows->reported = 65540;
    EXPECT_EQ(run("cp /mnt/mem/grows /mnt/mem/d/x").error, "source grew during copy; no node was left behind");
    auto shrank = source("/mnt/mem/shrank", "");
    // Here the very first read returns 0. That case has its own wording, which says nothing about
    // the destination.
    shrank->reported = 10;
    EXPECT_EQ(run("cp /mnt/mem/shrank /mnt/mem/d/x").error, "source length changed or ended before its declared size");
    auto huge = source("/mnt/mem/huge", "abc");
    // One byte over the limit: 536870912 plus 1. The node holds three bytes, so the refusal has to
    // come from the reported size and not from what is read.
    huge->reported = (std::uint64_t{512} << 20) + 1;
    EXPECT_EQ(run("cp /mnt/mem/huge /mnt/mem/d/x").error,
              "destination takes a whole value — use a file or region for a copy over 512 MiB");
}

// A directory whose new values take no text, as a value with a fixed format refuses one.
class PickyDir : public infra::MemDir {
public:
    class Value : public infra::MemValue {
    public:
        infra::Result<void> write(std::string_view text) override {
            // Empty text is still accepted; only real contents are refused.
            if (!text.empty()) return infra::fail("this value takes no text");
            return infra::MemValue::write(text);
        }
    };
    // Ignores the initial text it is given and inserts an empty value, so creation succeeds and
    // the refusal waits for the write.
    infra::Result<std::shared_ptr<infra::Node>> create_value(std::string_view name, std::string_view) override {
        return insert(name, std::make_shared<Value>());
    }
};

// Covers two refusals that are not read errors, one for the declared size and one from the
// destination's own `write`. Neither may leave an empty node behind.
TEST_F(Copying, ARefusedCopyLeavesNoEmptyDestination) {
    ASSERT_TRUE(infra::unchecked::insert("/mnt/mem/picky", std::make_shared<PickyDir>(), nullptr));
    source("/mnt/mem/src", "payload");
    auto huge = source("/mnt/mem/huge", "abc");
    huge->reported = (std::uint64_t{512} << 20) + 1;
    struct Case {
        const char* line;
        const char* made;
        std::string error;
    } cases[] = {
        {"cp /mnt/mem/huge /mnt/mem/d/big", "/mnt/mem/d/big",
         "destination takes a whole value — use a file or region for a copy over 512 MiB"},
        {"cp /mnt/mem/src /mnt/mem/picky/new", "/mnt/mem/picky/new", "this value takes no text"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.line).error, c.error) << c.line;
        EXPECT_FALSE(infra::exists(infra::path(c.made))) << c.line;
    }
    // A destination that was there before stays.
    value("/mnt/mem/d/kept", "old");
    EXPECT_EQ(run("cp /mnt/mem/huge /mnt/mem/d/kept").error,
              "destination takes a whole value — use a file or region for a copy over 512 MiB");
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/d/kept").value(), "old");
}

TEST_F(Copying, HostFilesAreReplacedWholeOrNotAtAll) {
    const std::string bytes = pattern(200000);
    auto src = source("/mnt/mem/src", bytes);
    std::ofstream(host / "f.bin", std::ios::binary) << "old file";
    ASSERT_EQ(run("cp /mnt/mem/src /mnt/mem/host/f.bin").status, 0);
    EXPECT_EQ(host_file("f.bin"), bytes);
    ASSERT_EQ(run("cp /mnt/mem/src /mnt/mem/host/new.bin").status, 0);
    EXPECT_EQ(host_file("new.bin"), bytes);
    // Listing the whole directory also shows that no temporary file stays beside the two targets.
    EXPECT_EQ(host.names(), (std::set<std::string>{"f.bin", "new.bin"}));

    // Puts back short, recognisable contents, so that a partial or complete overwrite by the
    // stopped copy would show.
    std::ofstream(host / "f.bin", std::ios::binary | std::ios::trunc) << "old file";
    src->windows.clear();
    interrupt_after(*src, 2);
    auto ran = run("cp /mnt/mem/src /mnt/mem/host/f.bin");
    EXPECT_EQ(ran.out, "\033[93mstopped after 128.0 kB of 195.3 kB — '/mnt/mem/host/f.bin' is as it was\033[0m\n");
    EXPECT_EQ(host_file("f.bin"), "old file");
    context.run->raised = false;
    src->after_read = nullptr;
    // The 200000 bytes take three full windows and a rest of 3392, so the third read fails with
    // 131072 bytes already delivered.
    src->fail_at = 3;
    src->windows.clear();
    EXPECT_EQ(run("cp /mnt/mem/src /mnt/mem/host/f.bin").error,
              "cannot read '/mnt/mem/src': boom; '/mnt/mem/host/f.bin' is as it was");
    EXPECT_EQ(host_file("f.bin"), "old file");
    // A download that fails takes back the file it created: no empty file where there was none.
    src->windows.clear();
    EXPECT_EQ(run("cp /mnt/mem/src /mnt/mem/host/partial.bin").error,
              "cannot read '/mnt/mem/src': boom; nothing was left at '/mnt/mem/host/partial.bin'");
    // partial.bin is missing from the list, and so is anything else the failed copies might have
    // left.
    EXPECT_EQ(host.names(), (std::set<std::string>{"f.bin", "new.bin"}));
}

TEST_F(Copying, ProgressAboveAQuarterMegabyteAndOverTheWire) {
    value("/mnt/mem/p/what", "");
    value("/mnt/mem/p/total", "");
    value("/mnt/mem/p/done", "");
    value("/mnt/mem/p/percent", "");
    // What the progress directory says while the copy runs, seen after each read.
    std::vector<std::string> seen;
    // Samples the progress values from inside the source's read callback, which is the only moment
    // the test has control while cp is running. Each sample is `what`, a blank and `total`, so a
    // lone blank means both were empty.
    auto watch_progress = [&](Source& s) {
        seen.clear();
        s.after_read = [&seen](std::size_t) {
            seen.push_back(infra::unchecked::read("/mnt/mem/p/what").value() + " " +
                           infra::unchecked::read("/mnt/mem/p/total").value());
        };
    };
    // When a copy is over, the four values must still exist and be empty again; a missing one
    // would fail at `.value()`.
    auto cleared = [] {
        for (const char* name : {"what", "done", "total", "percent"})
            EXPECT_EQ(infra::unchecked::read(infra::path("/mnt/mem/p") / name).value(), "") << name;
    };

    // 262144 bytes is exactly a quarter megabyte and stays silent: every sample is a lone blank.
    // One byte more, in the next case, turns progress on.
    auto exact = source("/mnt/mem/exact", pattern(262144));
    watch_progress(*exact);
    ASSERT_EQ(run("cp /mnt/mem/exact /mnt/mem/d/a /mnt/mem/p").status, 0);
    ASSERT_FALSE(seen.empty());
    for (const auto& line : seen) EXPECT_EQ(line, " ");
    auto over = source("/mnt/mem/over", pattern(262145));
    watch_progress(*over);
    ASSERT_EQ(run("cp /mnt/mem/over /mnt/mem/d/b /mnt/mem/p").status, 0);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "Reading 262145");
    cleared();
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/d/b").value(), pattern(262145));

    // From the wire: small windows from the start, progress whatever the size.
    auto wire = source("/mnt/mem/wire", pattern(5000), true);
    watch_progress(*wire);
    ASSERT_EQ(run("cp /mnt/mem/wire /mnt/mem/d/c /mnt/mem/p").status, 0);
    // The reads return 4096, 904 and 0 bytes. The last one is how the end is found, although the
    // size was known.
    EXPECT_EQ(wire->windows, (std::vector<std::size_t>{4096, 4096, 4096}));
    EXPECT_EQ(seen.back(), "Reading 5000");
    cleared();

    // To the wire: the first window is the source's, then small ones.
    ASSERT_TRUE(infra::unchecked::insert("/mnt/mem/wired", std::make_shared<WireValue>(), nullptr));
    auto plain = source("/mnt/mem/plain", pattern(70000));
    watch_progress(*plain);
    ASSERT_EQ(run("cp /mnt/mem/plain /mnt/mem/wired /mnt/mem/p").status, 0);
    // After the first 65536 bytes 4464 remain, which take windows of 4096 and 368 bytes; the
    // fourth read returns 0.
    EXPECT_EQ(plain->windows, (std::vector<std::size_t>{65536, 4096, 4096, 4096}));
    // 70000 bytes is below the quarter megabyte, so it is the wire that turns progress on. With
    // the wire on the destination side the word is "Writing" instead of "Reading".
    EXPECT_EQ(seen.back(), "Writing 70000");
    cleared();
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/wired").value(), pattern(70000));
}

}  // namespace

// A snapshot (a screenshot) is made fresh at each read and refuses windows: cp takes it
// whole, once, into a host file or a value.
class Snapshot : public infra::Node {
public:
    explicit Snapshot(std::string bytes) : data(std::move(bytes)) {
        infra::Meta meta;
        // The `read.snapshot` entry tells a reader to take the node whole, since `read_into` below
        // fails for any window.
        meta.extra = {{"content-type", "image/png"}, {"read.snapshot", "1"}};
        set_meta(std::move(meta));
    }
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<std::string> read() override {
        // Counted so that a test can tell one whole read from several; each would give a fresh
        // picture on a real snapshot.
        ++reads;
        return data;
    }
    infra::Result<std::size_t> read_into(std::span<std::byte>, std::uint64_t) override {
        return infra::fail("a snapshot needs one whole read()");
    }
    std::string data;
    int reads = 0;
};

TEST_F(Copying, ASnapshotIsCopiedWholeInOneRead) {
    // 300008 bytes in all, far more than one 65536-byte window, so the copy can't succeed by
    // fitting into a single small read.
    auto shot = std::make_shared<Snapshot>(std::string("\x89PNG\r\n\x1a\n", 8) + pattern(300000));
    ASSERT_TRUE(infra::unchecked::insert("/mnt/mem/shot", shot, nullptr));
    struct Case {
        const char* what;
        const char* line;
        // Fetches the result from wherever the case wrote it: from the disk for the host file,
        // through the tree for the value.
        std::function<std::string()> written;
    } cases[] = {
        {"a host file", "cp /mnt/mem/shot /mnt/mem/host/shot.png", [&] { return host_file("shot.png"); }},
        {"a value", "cp /mnt/mem/shot /mnt/mem/d/shot",
         [] { return infra::unchecked::read("/mnt/mem/d/shot").value_or("<none>"); }},
    };
    for (const Case& c : cases) {
        // The node is shared by both cases, so each starts its own count.
        shot->reads = 0;
        auto ran = run(c.line);
        EXPECT_EQ(ran.status, 0) << c.what << ": " << ran.error << ran.out;
        EXPECT_EQ(shot->reads, 1) << c.what;
        EXPECT_EQ(c.written(), shot->data) << c.what;
    }
}
