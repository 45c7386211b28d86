// What no road below root may change: the program's own host files, what it published,
// read-only nodes and the logs, driven as command lines at user and at root.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "infra/exec/access.hpp"
#include "infra/exec/log.hpp"
#include "infra/host/os_dir.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "shell.hpp"

namespace {

namespace fs = std::filesystem;
using commands::testing::Shell;

// Declared paths have no leading slash; the cases below reach this one as /scripts/bin/kept-demo,
// and the setting as /settings/kept/level.
const infra::ShippedFile shipped_script{
    .path = "scripts/bin/kept-demo", .content = "print('demo')", .usage = "", .help = ""};
const infra::ShippedFile shipped_module{
    .path = "scripts/lib/kept-demo", .content = "return {}", .usage = "", .help = ""};
const infra::Setting declared{.path = "kept/level",
                              .default_value = "1",
                              .title = "Kept level",
                              .description = "a setting of the kept tests",
                              .choices = "",
                              .section = ""};
// Nothing reads this flag; it exists so that the declarations run during static initialisation,
// before a fixture builds a Root. Objects of one file are initialised in the order they are
// defined, so this has to stay below the three it hands over.
[[maybe_unused]] const bool registered = [] {
    infra::declare_shipped_file(shipped_script);
    infra::declare_shipped_file(shipped_module);
    infra::declare_setting(declared);
    return true;
}();

// A value whose own write refuses and whose class describes it as read-only.
class OwnRefusal final : public infra::Node {
public:
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<std::string> read() override { return std::string("fixed"); }
    // Refuses whatever the level. The cases expect this very text at user and at root, unlike
    // /mnt/mem/ro, where the mark stops a user but not root.
    infra::Result<void> write(std::string_view) override { return infra::fail("this field follows the device"); }
    infra::Meta meta() const override {
        // The node describes itself as read-only, so a check of the mark could answer first with
        // its own "is read-only" text. The test wants the text of write() instead.
        infra::Meta built_in;
        built_in.readonly = true;
        return merged_meta(built_in);
    }
};

using commands::testing::Ran;

// One line is run twice, once at each level, and each run is compared with its own column.
struct KeptCase {
    std::string line;
    std::string user_error;  // empty: it works at user
    std::string root_error;  // empty: it works at root
};

// The constructor makes the host directory and names the program's files once; fresh_tree() then
// rebuilds the host files and the tree. A test has to call fresh_tree() before its first command,
// directly or through check(), because only that mounts /mnt/os.
class Kept : public Shell {
protected:
    Kept() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/kept-test-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        // EXPECT and not ASSERT: an ASSERT returns from the function it stands in, which does not
        // compile in a constructor.
        EXPECT_NE(made, nullptr);
        host = made ? fs::path(made) : fs::path();
        // The host's "/" is mounted at /mnt/os and the host path is absolute, so joining the two
        // needs no separator: /tmp/x becomes /mnt/os/tmp/x.
        os = "/mnt/os" + host.string();
        // As the program names them: its configuration, the executable, its folder and a RUNPATH folder.
        infra::set_program_files(
            {host / "config/tavrin-console", host / "exe/tavrin-console", host / "exe", host / "lib"});
    }
    // The host files as they were, for each case.
    void fresh_host() {
        std::error_code ec;
        // Commands run at root may have removed or added files, so the directory is emptied before
        // it is filled. remove_all takes the symlink made below as a link and does not follow it.
        for (const auto& entry : fs::directory_iterator(host, ec)) fs::remove_all(entry.path(), ec);
        fs::create_directories(host / "config/tavrin-console");
        fs::create_directories(host / "exe/plugins");
        fs::create_directories(host / "lib");
        // notes and elsewhere.txt lie outside the paths named in the constructor. They are the
        // controls: what is refused for the program's files has to keep working here.
        fs::create_directories(host / "notes");
        put(host / "config/tavrin-console/settings", "privilege/start = user\n");
        put(host / "config/tavrin-console/history", "ls\n");
        put(host / "exe/tavrin-console", "ELF");
        put(host / "exe/plugins/x.so", "ELF");
        put(host / "lib/libinfra.so", "ELF");
        put(host / "elsewhere.txt", "free");
        // A second name for the configuration on the host side. A check that compared only the
        // spelling of the address would miss it.
        fs::create_directory_symlink(host / "config/tavrin-console", host / "link");
    }
    ~Kept() override {
        // The list is not part of the fixture or of its tree. It is cleared so that it does not go
        // on naming a deleted directory in later tests of the same process.
        infra::set_program_files({});
        // The error_code overload reports a failure instead of throwing, and an exception leaving
        // a destructor would end the process.
        std::error_code ec;
        fs::remove_all(host, ec);
    }

    static void put(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

    // A fresh tree for each case, so what one case removed at root is there for the next.
    void fresh_tree() {
        fresh_host();
        // Resetting first destroys the old tree before the new one is built. With a plain
        // assignment the new Root would be constructed while the old one was still alive.
        root.reset();
        root = std::make_unique<infra::Root>();
        ASSERT_TRUE(infra::unchecked::insert(
            "/mnt/os", std::make_shared<infra::OsDir>("/", infra::HostMode::read_write), nullptr));
        ASSERT_TRUE(
            infra::unchecked::symlink(infra::path(os + "/config/tavrin-console"), "/mnt/mem/to-config", nullptr));
        value("/mnt/mem/ro", "1");
        // This mark is set on an ordinary value that could otherwise be written, while the field
        // node below refuses by its own code. The cases need both kinds.
        infra::Meta frozen;
        frozen.readonly = true;
        ASSERT_TRUE(infra::unchecked::set_meta("/mnt/mem/ro", frozen));
        ASSERT_TRUE(infra::unchecked::insert("/mnt/mem/field", std::make_shared<OwnRefusal>(), nullptr));
        // The record gives the log cases a /log/kept to write at, besides the merged /log/all.
        infra::log_info("kept", "a record");
    }

    // Each line gets a new tree at each level, so the order of the cases does not matter and no
    // case can build on another. The tree is set up through unchecked calls, and the level is set
    // just before the command.
    void check(const std::vector<KeptCase>& cases) {
        for (const KeptCase& c : cases) {
            for (auto level : {infra::Privilege::user, infra::Privilege::root}) {
                fresh_tree();
                set_privilege(level);
                const std::string& want = level == infra::Privilege::user ? c.user_error : c.root_error;
                Ran ran = run(c.line);
                EXPECT_EQ(ran.error, want) << c.line << " at " << infra::privilege_name(level);
                // A refused line is judged by its text alone; only a line that should work must
                // also return 0.
                if (want.empty()) {
                    EXPECT_EQ(ran.status, 0) << c.line << " at " << infra::privilege_name(level);
                }
            }
        }
    }

    fs::path host;
    std::string os;  // the temporary directory's address under /mnt/os
};

// The address is the one asked for, with ".." folded, and not the place a link leads to:
// /mnt/mem/to-config/settings is refused under that name, but exe/../config/... under the plain
// path of the settings.
std::string own(const std::string& address) { return address + ": the program's own files need root"; }

TEST_F(Kept, TheProgramsOwnFilesNeedRootWhateverTheRoad) {
    const std::string settings = os + "/config/tavrin-console/settings";
    // In nearly every refused row root succeeds, which shows that the address itself works and
    // only the level stood in the way. The exception is rm -r of config: it is not on the
    // program's list but holds something that is, so a user is refused as for the files
    // themselves, while root meets the file system's own answer. Listing config stays open to a
    // user, since that takes nothing along.
    check({
        {"cat " + settings, own(settings), ""},
        {"write " + settings + " 'privilege/start = root'", own(settings), ""},
        {"write -a " + os + "/config/tavrin-console/history x", own(os + "/config/tavrin-console/history"), ""},
        {"ls " + os + "/config/tavrin-console", own(os + "/config/tavrin-console"), ""},
        {"rm " + settings, own(settings), ""},
        {"mkdir " + os + "/config/tavrin-console/more", own(os + "/config/tavrin-console/more"), ""},
        {"write " + os + "/exe/plugins/evil.so ELF", own(os + "/exe/plugins/evil.so"), ""},
        {"rm " + os + "/exe/plugins/x.so", own(os + "/exe/plugins/x.so"), ""},
        // Not there yet: making it is making the program's own files.
        {"mkdir " + os + "/exe/imports", own(os + "/exe/imports"), ""},
        // A library beside the executable or in a RUNPATH folder would load at the next start.
        {"cp " + os + "/elsewhere.txt " + os + "/exe/libevil.so", own(os + "/exe/libevil.so"), ""},
        {"cp " + os + "/elsewhere.txt " + os + "/lib/libinfra.so", own(os + "/lib/libinfra.so"), ""},
        {"cp " + os + "/elsewhere.txt " + os + "/exe/tavrin-console", own(os + "/exe/tavrin-console"), ""},
        {"write " + os + "/exe/notes.txt hi", own(os + "/exe/notes.txt"), ""},
        // A directory above them would take them along.
        {"rm -r " + os + "/config", own(os + "/config"), "cannot remove '" + os + "/config': Directory not empty"},
        // Host links and tree links are judged where they lead.
        {"cat " + os + "/link/settings", own(os + "/link/settings"), ""},
        {"cat /mnt/mem/to-config/settings", own("/mnt/mem/to-config/settings"), ""},
        {"cat " + os + "/exe/../config/tavrin-console/settings", own(settings), ""},
        // Beside them everything stays open.
        {"cat " + os + "/elsewhere.txt", "", ""},
        {"ls " + os + "/config", "", ""},
        {"write " + os + "/notes/notes.txt hi", "", ""},
        {"cp " + os + "/elsewhere.txt " + os + "/notes/copy.txt", "", ""},
    });
}

TEST_F(Kept, NothingBelowRootReachesTheExecutablesFolderOrTheLibraryFolders) {
    // check() covers user and root; this loop adds the level between them, which must be refused
    // in the same way.
    for (auto level : {infra::Privilege::user, infra::Privilege::poweruser}) {
        fresh_tree();
        set_privilege(level);
        EXPECT_EQ(run("cp " + os + "/elsewhere.txt " + os + "/exe/libevil.so").error, own(os + "/exe/libevil.so"));
        EXPECT_EQ(run("cp " + os + "/elsewhere.txt " + os + "/exe/tavrin-console").error,
                  own(os + "/exe/tavrin-console"));
        // The message alone would not prove that nothing was done, so the host is asked directly:
        // no library was left behind, and the executable still has its old content, so it was not
        // truncated before the refusal.
        EXPECT_FALSE(fs::exists(host / "exe/libevil.so"));
        std::ifstream exe(host / "exe/tavrin-console");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(exe), {}), "ELF") << "the executable was replaced";
    }
    // The same copy at root goes through, so the refusals above came from the level and not from a
    // bad path.
    fresh_tree();
    set_privilege(infra::Privilege::root);
    EXPECT_EQ(run("cp " + os + "/elsewhere.txt " + os + "/exe/libevil.so").error, "");
    EXPECT_TRUE(fs::exists(host / "exe/libevil.so"));
}

TEST_F(Kept, ThisProcesssProcEntriesNeedRootByEveryName) {
    const std::string pid = std::to_string(::getpid());
    // Another thread of this process, alive while the cases run.
    std::promise<pid_t> started;
    std::promise<void> finish;
    // The thread reports its id and then waits, because its /proc entries exist only while it
    // runs. The promises stay outside and are reached by reference, while the future is moved in.
    // The wait is bounded, so the thread ends by itself after 30 seconds even without the signal.
    std::thread other([&, done = finish.get_future()] {
        started.set_value(::gettid());
        done.wait_for(std::chrono::seconds(30));
    });
    auto tid = started.get_future();
    // Without this bound, the get() below would block for good if the thread never reported.
    ASSERT_EQ(tid.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const std::string thread = std::to_string(tid.get());
    const std::vector<std::string> own_entries = {
        "/mnt/os/proc/self/environ",
        "/mnt/os/proc/self/mem",
        "/mnt/os/proc/" + pid + "/environ",
        "/mnt/os/proc/thread-self/status",
        "/mnt/os/proc/" + thread + "/status",  // a thread's id names the process too
        "/mnt/os/proc/self/task/" + thread + "/environ",
        "/mnt/os/proc/self/root/proc/self/environ",
    };
    // One tree serves the whole test: the commands below are either refused or only read.
    fresh_tree();
    for (const std::string& entry : own_entries) {
        set_privilege(infra::Privilege::user);
        EXPECT_EQ(run("cat " + entry).error, own(entry)) << entry;
        EXPECT_EQ(run("write " + entry + " x").error, own(entry)) << entry;
    }
    set_privilege(infra::Privilege::user);
    EXPECT_EQ(run("ls /mnt/os/proc/self/fd").error, own("/mnt/os/proc/self/fd"));
    EXPECT_EQ(run("ls /mnt/os/dev/fd").error, own("/mnt/os/dev/fd")) << "a link into /proc/self";
    // The control for the refusals above: they must depend on whose process the entry belongs to,
    // not on the address being under /proc.
    EXPECT_EQ(run("cat /mnt/os/proc/1/cmdline").error, "") << "another process's entries are the host's";
    set_privilege(infra::Privilege::root);
    Ran status = run("cat /mnt/os/proc/self/status");
    EXPECT_EQ(status.error, "");
    // The file system opens the entry from within this process, so "self" must lead to the test's
    // own id.
    EXPECT_NE(status.out.find("Pid:\t" + pid), std::string::npos) << status.out;
    // The signal has to come before join(), or join() would sit out the rest of the 30 seconds. A
    // thread still joinable at its destruction would end the process.
    finish.set_value();
    other.join();
}

TEST_F(Kept, AMarkedFileIsTheProgramsWhileTheMarkLives) {
    fresh_tree();
    set_privilege(infra::Privilege::user);
    const std::string token = os + "/elsewhere.txt";
    {
        // The mark lasts as long as the object, so the inner block decides when elsewhere.txt
        // stops being the program's.
        infra::ProgramFileMark mark(host / "elsewhere.txt");
        EXPECT_EQ(run("cat " + token).error, own(token));
        // Here the marked file is the source, and the refusal names it. Were only the target
        // judged, a user could read the content from the copy in notes.
        EXPECT_EQ(run("cp " + token + " " + os + "/notes/stolen").error, own(token));
        EXPECT_FALSE(fs::exists(host / "notes/stolen"));
        // Moving hands the mark to another object. The file must stay marked throughout, and the
        // object moved from must not lift the mark when it is destroyed.
        infra::ProgramFileMark moved = std::move(mark);
        EXPECT_EQ(run("cat " + token).error, own(token));
        set_privilege(infra::Privilege::root);
        EXPECT_EQ(run("cat " + token).error, "");
        // Back to user before the block closes, so that the read after it proves the mark is gone
        // and not merely that root may read.
        set_privilege(infra::Privilege::user);
    }
    EXPECT_EQ(run("cat " + token).error, "");
}

std::string published(const char* operation, const char* address) {
    return std::string("cannot ") + operation + " '" + address + "': the program published it — it needs root";
}

TEST_F(Kept, WhatTheProgramPublishedStaysBelowRoot) {
    const std::string fixed = "this is part of the namespace's own structure";
    // The root column separates two rules. Shipped files, /scripts/bin and the declared setting
    // are kept only by the level, so root removes them. /bin/cat, /scripts, /settings and /mnt/mem
    // belong to the structure, and root is refused as well, with a different text. In the last two
    // rows a user changes a value inside /settings and adds a script to /scripts/bin, though the
    // same user may remove neither directory.
    check({
        {"rm /bin/cat", published("remove", "/bin/cat"), "cannot remove '/bin/cat': " + fixed},
        {"write /bin/cat x", published("write", "/bin/cat"), "not writable"},
        {"rm /scripts/bin/kept-demo", published("remove", "/scripts/bin/kept-demo"), ""},
        {"write /scripts/bin/kept-demo 'print(2)'", published("write", "/scripts/bin/kept-demo"), ""},
        {"write /scripts/lib/kept-demo 'return 1'", published("write", "/scripts/lib/kept-demo"), ""},
        {"rm -r /scripts/bin", published("remove", "/scripts/bin"), ""},
        {"rm -r /scripts", published("remove", "/scripts"), "cannot remove '/scripts': " + fixed},
        {"rm -r /settings/kept", published("remove", "/settings/kept"), ""},
        {"rm /settings/kept/level", published("remove", "/settings/kept/level"), ""},
        {"rm -r /settings", published("remove", "/settings"), "cannot remove '/settings': " + fixed},
        {"rm /mnt/mem", published("remove", "/mnt/mem"), "cannot remove '/mnt/mem': " + fixed},
        // A declared setting's value keeps its own rules; a user's own commands come and go.
        {"write /settings/kept/level 2", "", ""},
        {"write /scripts/bin/mine 'print(1)'", "", ""},
    });
}

TEST_F(Kept, AUserMayRemoveTheCommandsTheyMade) {
    fresh_tree();
    // check() starts each line on a new tree, so it cannot show a command that depends on an
    // earlier one. Here the write and the removal share one tree.
    EXPECT_EQ(run("write /scripts/bin/mine 'print(1)'").status, 0);
    EXPECT_EQ(run("rm /scripts/bin/mine").error, "");
    EXPECT_FALSE(infra::exists("/scripts/bin/mine"));
}

TEST_F(Kept, ReadOnlyNodesAndLogsRefuseWrites) {
    const std::string log_refusal = "a log is written through `log`, not directly";
    // Root passes the read-only mark on a plain value, but neither a node that refuses by itself
    // nor a log. Appending is tried besides replacing, since it must not be a way around either
    // rule.
    check({
        {"write /mnt/mem/ro 2", "/mnt/mem/ro is read-only", ""},
        {"write -a /mnt/mem/ro 2", "/mnt/mem/ro is read-only", ""},
        // Its own text at every level.
        {"write /mnt/mem/field 2", "this field follows the device", "this field follows the device"},
        {"write /log/all forged", log_refusal, log_refusal},
        {"write -a /log/kept forged", log_refusal, log_refusal},
    });
}

}  // namespace
