// The namespace browser: what the view shows of the chosen node, which actions apply to it,
// and the console lines its buttons hand on.
// The ring names a member `slots`, which Qt's keywords would swallow: it comes first.
#include "infra/stream/stream.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>

#include <string>
#include <vector>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"
#include "tests/infra/tree_fixture.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "tools/browser.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/widgets/node_tree.hpp"

namespace {

using infra::path;

// A file of an instrument: reading it goes over the wire.
class WireFile : public infra::MemValue {
public:
    // The text sits in memory like that of a plain MemValue. Setting wire_ is the whole
    // difference, and it lets a test see the placeholder the view shows before such a file has
    // been read.
    explicit WireFile(std::string text) : infra::MemValue(std::move(text)) { wire_ = true; }
};

class BrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An instrument with storage, a volume and two files, and its progress node.
        ASSERT_TRUE(infra::unchecked::mkdirp("/dev/live/7", nullptr, true));
        ASSERT_TRUE(infra::unchecked::insert("/dev/live/7/fs", std::make_shared<infra::testing::WireDir>(), nullptr));
        // set_meta takes a whole Meta, so the node's present one is read first and a single key
        // added; starting from an empty Meta would drop whatever the node already carries.
        infra::Meta files = infra::unchecked::stat("/dev/live/7/fs");
        files.extra["dev.files"] = "1";
        ASSERT_TRUE(infra::unchecked::set_meta("/dev/live/7/fs", files));
        ASSERT_TRUE(
            infra::unchecked::insert("/dev/live/7/fs/sd", std::make_shared<infra::testing::WireDir>(), nullptr));
        // The blank in the name makes the console lines need quotes, and 812 bytes stay below
        // 1024, so the size line counts in bytes.
        ASSERT_TRUE(infra::unchecked::insert("/dev/live/7/fs/sd/log 1.txt",
                                             std::make_shared<WireFile>(std::string(812, 'x')), nullptr));
        ASSERT_TRUE(infra::unchecked::mkdirp("/dev/live/7/progress", nullptr, true));
        // An empty `what` stands for no transfer. Tests write "copying" here to play a running
        // one, since no console executes the cp lines.
        ASSERT_TRUE(infra::unchecked::mkvalue("/dev/live/7/progress/what", "", nullptr));
        ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/b", nullptr, true));
        // Takes the console's place: it keeps each line and answers through `outcome`. The line is
        // stored before `refuse` is looked at, so a refused line is recorded too.
        dispatcher = zaqgui::detail::commandDispatcher().set(
            [this](const std::string& line, infra::Result<void>& outcome) {
                lines.push_back(line);
                if (refuse)
                    outcome = infra::fail("busy");
                else
                    outcome = {};
            });
    }
    // The callback holds `this`, so it must be taken out before the fixture is destroyed.
    void TearDown() override { zaqgui::detail::commandDispatcher().clear(dispatcher); }
    // Chooses the node and returns the text shown right then; for a file on the wire that is the
    // placeholder, not the content. The check is an EXPECT because gtest's ASSERT macros cannot be
    // used in a function that returns a value.
    std::string view(tools::Browser& browser, const path& at) {
        EXPECT_TRUE(browser.reveal(at)) << at.str();
        return browser.view()->toPlainText().toStdString();
    }
    // The label must match a button exactly, the "…" character included, because the result is
    // dereferenced directly.
    bool on(tools::Browser& browser, const char* label) { return browser.button(label)->isEnabled(); }

    // Built with the fixture object, so it exists before SetUp fills it, and gtest's new object
    // for each test brings a new tree. Declared first, it is destroyed last.
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    std::uint64_t dispatcher = 0;
    std::vector<std::string> lines;
    // Looked at on each dispatched line, so a test can switch from accepting to refusing halfway
    // through.
    bool refuse = false;
};

// The unit is chosen from the byte count before rounding: 1048575 is still below 1024 * 1024, so
// it is divided by 1024 and the 1023.999 prints as "1024.0 kB"; one byte more gives "1.0 MB". A
// size of 0 is a known size and differs from nullopt.
TEST(SizeText, CountsForPeople) {
    const std::pair<std::optional<std::uint64_t>, const char*> cases[] = {
        {0, "0 byte(s)"},
        {1023, "1023 byte(s)"},
        {1024, "1.0 kB"},
        {65536, "64.0 kB"},
        {1048575, "1024.0 kB"},
        {1048576, "1.0 MB"},
        {std::nullopt, "size unknown — this node cannot say without being read"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(tools::sizeText(bytes), text);
}

TEST_F(BrowserTest, TheRulesOfFileAreas) {
    // value_or("/") turns a missing answer into a plain mismatch instead of a read of an empty
    // optional.
    EXPECT_EQ(tools::Browser::filesRoot("/dev/live/7/fs/sd/log 1.txt").value_or("/"), path("/dev/live/7/fs"));
    EXPECT_FALSE(tools::Browser::filesRoot("/mnt/mem/b"));
    // For a file the upload goes to the directory that holds it; for the volume itself, to the
    // volume.
    EXPECT_EQ(tools::Browser::uploadDir("/dev/live/7/fs/sd/log 1.txt").value_or("/"), path("/dev/live/7/fs/sd"));
    EXPECT_EQ(tools::Browser::uploadDir("/dev/live/7/fs/sd").value_or("/"), path("/dev/live/7/fs/sd"));
    EXPECT_FALSE(tools::Browser::uploadDir("/dev/live/7/fs")) << "nothing goes into the storage's top level";
    // The question is put to the instrument's node, not to its file area or a file in it.
    EXPECT_FALSE(tools::Browser::transferRunning(path("/dev/live/7")));
    ASSERT_TRUE(infra::unchecked::write("/dev/live/7/progress/what", "copying"));
    EXPECT_TRUE(tools::Browser::transferRunning(path("/dev/live/7")));
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/scripts", nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/scripts/a", "x", nullptr));
    // This address does contain "/scripts/", but under /mnt/mem; what counts is that the address
    // begins there.
    EXPECT_FALSE(tools::Browser::isEditableScript("/mnt/mem/scripts/a")) << "only below /scripts/";
    // The result begins with a blank so that it can be appended to a cp line as it is. The
    // progress node is found beside the file area: /dev/live/7/fs gives /dev/live/7/progress.
    EXPECT_EQ(tools::Browser::progressArgument("/dev/live/7/fs"), " /dev/live/7/progress");
}

TEST_F(BrowserTest, TheViewShowsWhatLsCatAndMetaWould) {
    tools::Browser browser("/");
    EXPECT_EQ(browser.selected(), path("/")) << "nothing chosen: the root";

    // The three sizes surround the limit of 65536 bytes: exactly at it, far beyond it, and one
    // byte over. They are also the three children counted through the link further down, so
    // another node added to /mnt/mem/b before that check changes its number.
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/b/exact", std::string(65536, 'e'), nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/b/big", std::string(100000, 'b'), nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/b/over", std::string(65537, 'o'), nullptr));
    EXPECT_EQ(view(browser, "/mnt/mem/b/exact"), std::string(65536, 'e') + "\n") << "read whole, without a size line";
    // 100000 / 1024 is 97.66, shown as 97.7 kB; the view then holds the first 65536 bytes and a
    // closing note.
    const std::string big = view(browser, "/mnt/mem/b/big");
    EXPECT_TRUE(big.starts_with("97.7 kB — the first 64.0 kB:\n\n" + std::string(65536, 'b') + "\n"))
        << big.substr(0, 60);
    EXPECT_TRUE(big.ends_with("\n…and the rest is there. Save… copies the whole of it to a file, as a task.\n"));
    EXPECT_TRUE(view(browser, "/mnt/mem/b/over").ends_with("as a task.\n"));

    EXPECT_EQ(view(browser, "/dev/live/7/fs/sd/log 1.txt"), "reading from the instrument…\n")
        << "an instrument's file is read off the GUI thread";
    // The content replaces the placeholder later, so the test has to wait for it rather than look
    // once. A file from the wire gets a size line even when it is shown whole, unlike the memory
    // value of 65536 bytes above.
    ASSERT_SOON_EQ(browser.view()->toPlainText().toStdString(), "812 byte(s):\n\n" + std::string(812, 'x') + "\n",
                   5000);

    // The target comes first and the link second. The link stands outside /mnt/mem/b, so it does
    // not add to the count of children.
    ASSERT_TRUE(infra::unchecked::symlink("/mnt/mem/b", "/mnt/mem/to-b", nullptr));
    EXPECT_EQ(view(browser, "/mnt/mem/to-b"), "→ /mnt/mem/b\n\n3 child(ren)\n");
    EXPECT_EQ(browser.heading()->text().toStdString(), "/mnt/mem/to-b   link");

    ASSERT_TRUE(infra::unchecked::make_stream_at("/mnt/mem/b/feed", 1 << 12, nullptr));
    const std::string empty = view(browser, "/mnt/mem/b/feed");
    EXPECT_TRUE(empty.starts_with("0 record(s) retained; the last 0:\n\n── meta ──\n")) << empty;
    EXPECT_NE(empty.find("\nio.reserved-bytes  61440\n"), std::string::npos) << "a long key keeps a gap: " << empty;
    // With r0 to r19 appended, the last eight are r12 to r19, oldest first.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(infra::unchecked::append("/mnt/mem/b/feed", "r" + std::to_string(i)));
    std::string tail;
    for (int i = 12; i < 20; ++i) tail += "r" + std::to_string(i) + "\n";
    EXPECT_TRUE(
        view(browser, "/mnt/mem/b/feed").starts_with("20 record(s) retained; the last 8:\n" + tail + "\n── meta ──\n"));
    // Appending goes on to r599. The count follows all 600 records while the tail stays at eight,
    // now r592 to r599.
    for (int i = 20; i < 600; ++i) ASSERT_TRUE(infra::unchecked::append("/mnt/mem/b/feed", "r" + std::to_string(i)));
    std::string newest;
    for (int i = 592; i < 600; ++i) newest += "r" + std::to_string(i) + "\n";
    const std::string many = view(browser, "/mnt/mem/b/feed");
    EXPECT_TRUE(many.starts_with("600 record(s) retained; the last 8:\n" + newest)) << many.substr(0, 120);

    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/b/described", "1", nullptr));
    infra::Meta meta;
    meta.caption = "Speed";
    meta.unit = "rpm";
    meta.readonly = true;
    // Extra keys follow the fixed ones in sorted order, so k comes before schema.bits although it
    // is set after it. Values start 13 characters in, two past the 11 of "schema.bits", and k
    // keeps its padded row although its value is empty.
    meta.extra["schema.bits"] = "16";
    meta.extra["k"] = "";
    ASSERT_TRUE(infra::unchecked::set_meta("/mnt/mem/b/described", meta));
    EXPECT_EQ(
        view(browser, "/mnt/mem/b/described"),
        "1\n\n── meta ──\ncaption      Speed\nunit         rpm\nreadonly     1\nk            \nschema.bits  16\n");
}

TEST_F(BrowserTest, ButtonsFollowWhatTheChosenNodeIs) {
    tools::Browser browser("/");
    // Abort and Edit… have no column because they are off in all four rows: no transfer runs and
    // none of the nodes is a script.
    struct Case {
        const char* at;
        bool save, upload, download, remove;
    };
    const Case cases[] = {
        {"/dev/live/7/fs", false, false, false, false},
        {"/dev/live/7/fs/sd", false, true, false, false},  // a volume: uploads go in, it is never deleted
        {"/dev/live/7/fs/sd/log 1.txt", true, true, true, true},
        {"/mnt/mem/b", false, false, false, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(browser.reveal(c.at)) << c.at;
        EXPECT_EQ(on(browser, "Save…"), c.save) << c.at;
        EXPECT_EQ(on(browser, "Upload…"), c.upload) << c.at;
        EXPECT_EQ(on(browser, "Download…"), c.download) << c.at;
        EXPECT_EQ(on(browser, "Delete"), c.remove) << c.at;
        EXPECT_FALSE(on(browser, "Abort")) << c.at;
        EXPECT_FALSE(on(browser, "Edit…")) << c.at;
    }
    // The same file that had four buttons on a moment ago now loses Download… and Delete, because
    // its instrument is busy.
    ASSERT_TRUE(infra::unchecked::write("/dev/live/7/progress/what", "copying"));
    ASSERT_TRUE(browser.reveal("/dev/live/7/fs/sd/log 1.txt"));
    EXPECT_TRUE(browser.view()->toPlainText().startsWith("A transfer is running on this instrument"));
    EXPECT_TRUE(browser.view()->toPlainText().contains("It was started elsewhere"));
    EXPECT_FALSE(on(browser, "Download…"));
    EXPECT_FALSE(on(browser, "Delete"));
    EXPECT_FALSE(on(browser, "Abort")) << "this window started nothing";
}

TEST_F(BrowserTest, ActionsHandTheConsoleOneLineEach) {
    // Removes what an earlier run may have stored under this key, before the browser is
    // constructed and could read it.
    QSettings().remove("browser");
    tools::Browser browser("/");
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/b/a b", "text", nullptr));
    ASSERT_TRUE(browser.reveal("/mnt/mem/b/a b"));
    // A host path gets /mnt/os in front of it. Just the word with a blank is quoted, so the
    // console still sees three words.
    ASSERT_TRUE(browser.saveToHost("/home/me/x.txt"));
    EXPECT_EQ(lines.back(), "cp \"/mnt/mem/b/a b\" /mnt/os/home/me/x.txt");
    EXPECT_TRUE(browser.transferLine().empty()) << "a copy outside file areas is no transfer";

    ASSERT_TRUE(browser.reveal("/dev/live/7/fs/sd/log 1.txt"));
    ASSERT_TRUE(browser.downloadToHost("/tmp/log.txt"));
    EXPECT_EQ(lines.back(), "cp \"/dev/live/7/fs/sd/log 1.txt\" /mnt/os/tmp/log.txt /dev/live/7/progress");
    EXPECT_EQ(browser.transferLine(), lines.back());
    // Plays the console starting the copy. showSelection then redraws text and buttons at once,
    // and because transferLine holds the line, the transfer counts as this window's own.
    ASSERT_TRUE(infra::unchecked::write("/dev/live/7/progress/what", "copying"));
    browser.showSelection();
    EXPECT_TRUE(on(browser, "Abort"));
    EXPECT_TRUE(browser.view()->toPlainText().contains("CLOSING THIS WINDOW STOPS IT."));

    // Abort interrupts the window's own console, which took the line, never another busy session.
    ASSERT_TRUE(infra::unchecked::mkdirp("/tty/0/ctrl", nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkdirp("/tty/3", nullptr, true));
    // A second busy console as a decoy: an abort that went looking for a busy session would find
    // this one.
    ASSERT_TRUE(infra::unchecked::mkvalue("/tty/3/busy", "1", nullptr));
    std::vector<std::string> written;
    // Records writes without passing them to the tree, so the interrupt shows up in `written` and
    // the progress node keeps its "copying". The lambda refers to locals of this test and is
    // cleared before they go.
    const auto writer = zaqgui::detail::nodeWriter().set(
        [&](const path& address, const std::string& value, infra::Result<void>& outcome) {
            written.push_back(address.str() + "=" + value);
            outcome = {};
        });
    // The watcher stays on the transfer's instrument while the selection is elsewhere.
    ASSERT_TRUE(browser.reveal("/mnt/mem/b/a b"));
    EXPECT_TRUE(browser.stopTransfer());
    EXPECT_EQ(written, (std::vector<std::string>{"/tty/0/ctrl/interrupt=1"}));
    EXPECT_TRUE(browser.transferLine().empty());
    EXPECT_FALSE(browser.stopTransfer()) << "nothing of this window's runs any more";

    // A transfer that has ended is never interrupted: the console may be running something else.
    ASSERT_TRUE(browser.reveal("/dev/live/7/fs/sd/log 1.txt"));
    // The recorded interrupt changed nothing in the tree, so `what` still says "copying" and would
    // block the next download.
    ASSERT_TRUE(infra::unchecked::write("/dev/live/7/progress/what", ""));
    ASSERT_TRUE(browser.downloadToHost("/tmp/log.txt"));
    // `what` is empty here and the line is still remembered: an empty node alone does not mean the
    // end. It takes the change to "copying" and back, below, to make the browser forget the
    // transfer.
    ASSERT_FALSE(browser.transferLine().empty());
    ASSERT_TRUE(browser.reveal("/mnt/mem/b/a b"));
    ASSERT_TRUE(infra::unchecked::write("/dev/live/7/progress/what", "copying"));
    ASSERT_TRUE(infra::unchecked::write("/dev/live/7/progress/what", ""));
    // The browser learns of the end through its watcher, after the write has returned, hence the
    // wait.
    ASSERT_SOON(browser.transferLine().empty(), 5000);
    EXPECT_FALSE(browser.stopTransfer());
    EXPECT_EQ(written.size(), 1u) << "no second interrupt";
    zaqgui::detail::nodeWriter().clear(writer);

    ASSERT_TRUE(infra::unchecked::write("/dev/live/7/progress/what", ""));
    ASSERT_TRUE(browser.reveal("/dev/live/7/fs/sd"));
    // The target is the chosen directory plus the last part of the host path: new.bin goes to
    // /dev/live/7/fs/sd/new.bin.
    ASSERT_TRUE(browser.uploadFromHost("/home/me/new.bin"));
    EXPECT_EQ(lines.back(), "cp /mnt/os/home/me/new.bin /dev/live/7/fs/sd/new.bin /dev/live/7/progress");

    ASSERT_TRUE(infra::unchecked::write("/dev/live/7/progress/what", ""));
    ASSERT_TRUE(browser.reveal("/dev/live/7/fs/sd/log 1.txt"));
    ASSERT_TRUE(browser.removeNode(true));
    EXPECT_EQ(lines.back(), "rm \"/dev/live/7/fs/sd/log 1.txt\"");
    ASSERT_TRUE(browser.reveal("/dev/live/7/fs/sd"));
    EXPECT_FALSE(browser.removeNode(true)) << "a volume is never deleted";

    // From here the console refuses. The action must return false and the view must show the line
    // itself, indented by four blanks.
    refuse = true;
    ASSERT_TRUE(browser.reveal("/mnt/mem/b/a b"));
    EXPECT_FALSE(browser.saveToHost("/home/me/y.txt"));
    EXPECT_TRUE(browser.view()->toPlainText().startsWith("the console did not take this line:\n\n    cp "));
}

TEST_F(BrowserTest, ContentShowsOnlyWhereTheConsoleMayReadIt) {
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/b/secret", "s3cret", nullptr));
    infra::Access access;
    // Reading is restricted to root here, while the console's own level, set below, is "user". The
    // unchecked calls of this test do not ask for rights, so the refusal has to come from the
    // browser.
    access.set(infra::AccessOp::read, infra::Privilege::root);
    ASSERT_TRUE(infra::unchecked::set_access("/mnt/mem/b/secret", access));
    ASSERT_TRUE(infra::unchecked::mkdirp("/tty/0/ctrl", nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkvalue("/tty/0/ctrl/privilege", "user", nullptr));
    tools::Browser browser("/");
    const std::string refused = view(browser, "/mnt/mem/b/secret");
    EXPECT_TRUE(refused.starts_with("you may not read this — it needs root\n")) << refused;
    EXPECT_EQ(refused.find("s3cret"), std::string::npos);
    // The same browser shows the same node again, so the level must be looked up at each showing
    // and not kept from the first.
    ASSERT_TRUE(infra::unchecked::write("/tty/0/ctrl/privilege", "root"));
    EXPECT_TRUE(view(browser, "/mnt/mem/b/secret").starts_with("s3cret\n"));
}

TEST_F(BrowserTest, EditOpensOnlyScripts) {
    ASSERT_TRUE(infra::unchecked::mkdirp("/scripts/bin", nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkvalue("/scripts/bin/hello", "print(1)", nullptr));
    tools::Browser browser("/");
    ASSERT_TRUE(browser.reveal("/scripts/bin/hello"));
    EXPECT_TRUE(on(browser, "Edit…"));
    // A real click covers the button's connection as well. The address has no blank, so it is
    // handed over without quotes.
    browser.button("Edit…")->click();
    EXPECT_EQ(lines, (std::vector<std::string>{"tool edit /scripts/bin/hello"}));
}

TEST_F(BrowserTest, ChoosingManyTimesKeepsOneDirectoryWatcher) {
    tools::Browser browser("/");
    for (int i = 0; i < 20; ++i) {
        // Even steps choose the volume and odd ones /mnt/mem/b, so each step is a real change of
        // directory. Events are processed after each, so that queued work of one choice does not
        // pile up behind the next.
        browser.tree()->select(i % 2 ? path("/mnt/mem/b") : path("/dev/live/7/fs/sd"));
        QApplication::processEvents();
    }
    int watchers = 0;
    // children() lists direct children, and the class is matched by its name, so its header is not
    // needed. A watcher left behind by an earlier choice would raise the count above 1.
    for (QObject* child : browser.children())
        if (child->inherits("infra::qt::Watcher")) ++watchers;
    EXPECT_EQ(watchers, 1);
}

}  // namespace
