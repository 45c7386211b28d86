// What no road below root may change: the program's own host files, what it published,
// read-only nodes and the logs, driven as command lines at user and at root.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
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
    infra::Result<void> write(std::string_view) override { return infra::fail("this field follows the device"); }
    infra::Meta meta() const override {
        infra::Meta built_in;
        built_in.readonly = true;
        return merged_meta(built_in);
    }
};

using commands::testing::Ran;

struct KeptCase {
    std::string line;
    std::string user_error;  // empty: it works at user
    std::string root_error;  // empty: it works at root
};

class Kept : public Shell {
protected:
    Kept() {
        char pattern[] = "/tmp/kept-test-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        host = made ? fs::path(made) : fs::path();
        os = "/mnt/os" + host.string();
        infra::set_program_files({host / "config/tavrin-console", host / "exe/plugins", host / "exe/imports"});
    }
    // The host files as they were, for each case.
    void fresh_host() {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(host, ec)) fs::remove_all(entry.path(), ec);
        fs::create_directories(host / "config/tavrin-console");
        fs::create_directories(host / "exe/plugins");
        put(host / "config/tavrin-console/settings", "privilege/start = user\n");
        put(host / "config/tavrin-console/history", "ls\n");
        put(host / "exe/plugins/x.so", "ELF");
        put(host / "elsewhere.txt", "free");
        fs::create_directory_symlink(host / "config/tavrin-console", host / "link");
    }
    ~Kept() override {
        infra::set_program_files({});
        std::error_code ec;
        fs::remove_all(host, ec);
    }

    static void put(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

    // A fresh tree for each case, so what one case removed at root is there for the next.
    void fresh_tree() {
        fresh_host();
        root.reset();
        root = std::make_unique<infra::Root>();
        ASSERT_TRUE(
            infra::insert("/mnt/os", std::make_shared<infra::OsDir>("/", infra::HostMode::read_write), nullptr));
        ASSERT_TRUE(infra::symlink(infra::path(os + "/config/tavrin-console"), "/mnt/mem/to-config", nullptr));
        value("/mnt/mem/ro", "1");
        infra::Meta frozen;
        frozen.readonly = true;
        ASSERT_TRUE(infra::set_meta("/mnt/mem/ro", frozen));
        ASSERT_TRUE(infra::insert("/mnt/mem/field", std::make_shared<OwnRefusal>(), nullptr));
        infra::log_info("kept", "a record");
    }

    void check(const std::vector<KeptCase>& cases) {
        for (const KeptCase& c : cases) {
            for (auto level : {infra::Privilege::user, infra::Privilege::root}) {
                fresh_tree();
                set_privilege(level);
                const std::string& want = level == infra::Privilege::user ? c.user_error : c.root_error;
                Ran ran = run(c.line);
                EXPECT_EQ(ran.error, want) << c.line << " at " << infra::privilege_name(level);
                if (want.empty()) {
                    EXPECT_EQ(ran.status, 0) << c.line << " at " << infra::privilege_name(level);
                }
            }
        }
    }

    fs::path host;
    std::string os;  // the temporary directory's address under /mnt/os
};

std::string own(const std::string& address) { return address + ": the program's own files need root"; }

TEST_F(Kept, TheProgramsOwnFilesNeedRootWhateverTheRoad) {
    const std::string settings = os + "/config/tavrin-console/settings";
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
        // A directory above them would take them along.
        {"rm -r " + os + "/config", own(os + "/config"), "cannot remove '" + os + "/config': Directory not empty"},
        // Host links and tree links are judged where they lead.
        {"cat " + os + "/link/settings", own(os + "/link/settings"), ""},
        {"cat /mnt/mem/to-config/settings", own("/mnt/mem/to-config/settings"), ""},
        {"cat " + os + "/exe/../config/tavrin-console/settings", own(settings), ""},
        // Beside them everything stays open.
        {"cat " + os + "/elsewhere.txt", "", ""},
        {"ls " + os + "/config", "", ""},
        {"write " + os + "/exe/notes.txt hi", "", ""},
    });
}

std::string published(const char* operation, const char* address) {
    return std::string("cannot ") + operation + " '" + address + "': the program published it — it needs root";
}

TEST_F(Kept, WhatTheProgramPublishedStaysBelowRoot) {
    const std::string fixed = "this is part of the namespace's own structure";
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
    EXPECT_EQ(run("write /scripts/bin/mine 'print(1)'").status, 0);
    EXPECT_EQ(run("rm /scripts/bin/mine").error, "");
    EXPECT_FALSE(infra::exists("/scripts/bin/mine"));
}

TEST_F(Kept, ReadOnlyNodesAndLogsRefuseWrites) {
    const std::string log_refusal = "a log is written through `log`, not directly";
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
