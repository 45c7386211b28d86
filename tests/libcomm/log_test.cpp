/*
 * Checks the option table and the log: named modules with files of their own, a default log for
 * errors, and a handler that sees lines before the files do. Most tests write to a directory made
 * for that test and compare the file's whole text. The capturing handler puts lines in a shared
 * list under a mutex, and the tests take them out again; its return value decides whether the file
 * gets the line too. Teardown removes the handler and closes the logs before it deletes the
 * directory.
 */
#include "libcomm/libcomm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Line {
    std::string module;
    int level;
    std::string text;
};

std::mutex lines_mutex;
std::vector<Line> lines;
// 1 tells the library the line is taken care of, 0 lets it go on to the file.
std::atomic<int> handler_result{1};

// May run on whichever thread logs, hence the lock. A null module is stored as an empty string.
int capture(const char* module, int level, const char* text) {
    {
        std::lock_guard lock(lines_mutex);
        lines.push_back({module ? module : "", level, text});
    }
    return handler_result;
}

// Empties the list as it copies it, so each call returns only the lines since the last one.
std::vector<Line> taken() {
    std::lock_guard lock(lines_mutex);
    auto copy = lines;
    lines.clear();
    return copy;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Log : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run side by side out of each other's
        // files.
        dir_ = fs::temp_directory_path() / ("libcomm-log-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        // Called only to throw away lines left by an earlier test.
        taken();
        handler_result = 1;
    }
    void TearDown() override {
        libcomm_set_log_handler(nullptr);
        libcomm_log_close();
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST(Options, SixteenNamesAtMost) {
    // Each test runs in a process of its own, so the table starts empty here.
    int stored = 0;
    // Counts the calls that return 0: OPT_0 to OPT_15 fill the table and the last four are
    // refused. That is why OPT_17 gives back its fallback below.
    for (int i = 0; i < 20; ++i) stored += libcomm_set_option(("OPT_" + std::to_string(i)).c_str(), i) == 0;
    EXPECT_EQ(stored, 16);
    EXPECT_EQ(libcomm_set_option("OPT_3", 33), 0);  // replacing still works when full
    EXPECT_EQ(libcomm_get_option("OPT_3", -1), 33);
    EXPECT_EQ(libcomm_get_option("OPT_17", -1), -1);
    EXPECT_EQ(libcomm_get_option(nullptr, 9), 9);
    EXPECT_EQ(libcomm_set_option("", 1), -1);
    EXPECT_EQ(libcomm_set_option(nullptr, 1), -1);
    // A name of 32 characters is too long and is refused, not shortened.
    EXPECT_EQ(libcomm_set_option(std::string(32, 'x').c_str(), 1), -1);
}

TEST_F(Log, HandlerGetsLevelAndTextAndSuppressesTheFile) {
    fs::path file = dir_ / "comm.log";
    ASSERT_EQ(libcomm_log_add_module("COMM", 1, 0, 0, 0, file.c_str()), 0);
    libcomm_set_log_handler(capture);
    // Digits followed by a colon are the level and are cut from the text. The next line starts
    // with digits but has no colon, so it keeps them and gets level 0.
    libcomm_log("COMM", "42:link %s is up\n", "a");
    libcomm_log("COMM", "42 is a number\n");
    libcomm_log_error("bad %d\n", 7);
    auto got = taken();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].module, "COMM");
    EXPECT_EQ(got[0].level, 42);
    EXPECT_EQ(got[0].text, "link a is up\n");
    EXPECT_EQ(got[1].level, 0);
    EXPECT_EQ(got[1].text, "42 is a number\n");
    EXPECT_EQ(got[2].module, "ERROR");
    EXPECT_EQ(got[2].text, "bad 7\n");
    EXPECT_EQ(read_file(file), "");  // taken care of by the handler

    handler_result = 0;  // not taken: the file gets the line too
    libcomm_log_plain("COMM", "plain\n");
    EXPECT_EQ(taken().size(), 1u);
    EXPECT_EQ(read_file(file), "plain\n");
}

TEST_F(Log, ModuleFileHasTimeStampsAndSizeLimit) {
    fs::path file = dir_ / "limited.log";
    ASSERT_EQ(libcomm_log_add_module("LIM", 1, 0, 0, 60, file.c_str()), 0);
    libcomm_log_plain("LIM", "%s\n", std::string(20, 'a').c_str());  // 21 bytes
    libcomm_log_plain("LIM", "%s\n", std::string(20, 'b').c_str());  // 42
    libcomm_log_plain("LIM", "%s\n", std::string(20, 'c').c_str());  // would be 63: dropped
    libcomm_log_plain("LIM", "%s\n", std::string(10, 'd').c_str());  // 53: fits
    // The limit drops the line that would pass it but does not end the log: 42 + 11 = 53 still
    // fits in 60.
    EXPECT_EQ(read_file(file), std::string(20, 'a') + "\n" + std::string(20, 'b') + "\n" + std::string(10, 'd') + "\n");

    fs::path stamped = dir_ / "stamped.log";
    ASSERT_EQ(libcomm_log_add_module("TS", 1, 0, 0, 0, stamped.c_str()), 0);
    libcomm_log("TS", "hello\n");
    std::string text = read_file(stamped);
    // "dd/mm/YYYY HH:MM:SS hello\n"
    ASSERT_EQ(text.size(), 20u + 6u) << text;
    EXPECT_EQ(text[2], '/');
    EXPECT_EQ(text[5], '/');
    EXPECT_EQ(text[13], ':');
    EXPECT_EQ(text.substr(20), "hello\n");
}

TEST_F(Log, ModulesShareOneFileAndAppendStartsWithANewline) {
    fs::path file = dir_ / "shared.log";
    { std::ofstream(file) << "old"; }
    ASSERT_EQ(libcomm_log_add_module("ONE", 1, 0, 1, 0, file.c_str()), 0);
    // The second module joins the open file, so the newline that parts new text from "old" is
    // written once, not twice.
    ASSERT_EQ(libcomm_log_add_module("TWO", 1, 0, 1, 0, file.c_str()), 0);
    libcomm_log_plain("ONE", "1\n");
    libcomm_log_plain("TWO", "2\n");
    libcomm_log_plain("NOBODY", "dropped\n");
    EXPECT_EQ(read_file(file), "old\n1\n2\n");
    EXPECT_EQ(libcomm_log_set_echo("TWO", 0), 0);
    EXPECT_EQ(libcomm_log_set_echo("THREE", 0), -1);

    // The file now ends with a newline, so reopening it for append adds no empty line.
    ASSERT_EQ(libcomm_log_reopen(), 0);
    libcomm_log_plain("TWO", "3\n");
    EXPECT_EQ(read_file(file), "old\n1\n2\n3\n");
    EXPECT_EQ(libcomm_log_close(), 0);
    libcomm_log_plain("ONE", "gone\n");
    EXPECT_EQ(read_file(file), "old\n1\n2\n3\n");
}

TEST_F(Log, BadModulesAreRefused) {
    EXPECT_EQ(libcomm_log_add_module(std::string(20, 'm').c_str(), 0, 0, 0, 0, ""), -1);
    EXPECT_EQ(libcomm_log_add_module("X", 1, 0, 0, 0, (dir_ / "no/such/dir.log").c_str()), -1);
    // The path is too long and is refused even though the second argument is 0, unlike in the
    // calls that write a file.
    EXPECT_EQ(libcomm_log_add_module("Y", 0, 0, 0, 0, std::string(255, 'p').c_str()), -1);
    EXPECT_EQ(libcomm_log_set_default(1, 0, 0, 0, (dir_ / "no/such/dir.log").c_str()), -1);
}

TEST_F(Log, DefaultLogTakesErrorLines) {
    fs::path file = dir_ / "errors.log";
    ASSERT_EQ(libcomm_log_set_default(1, 0, 0, 0, file.c_str()), 0);
    libcomm_log_error("disk %s\n", "full");
    std::string text = read_file(file);
    ASSERT_GE(text.size(), 20u);
    // Skips the 20-character time stamp, which changes from run to run.
    EXPECT_EQ(text.substr(20), "disk full\n");
}

TEST_F(Log, HandlerChangeWaitsForRunningDeliveries) {
    // Static, because a lambda used as a plain function pointer cannot capture locals. They are
    // set again below as they keep their values if the test is repeated.
    static std::atomic<bool> inside{false}, release{false};
    static std::atomic<int> nested_calls{0};
    inside = false;
    release = false;
    nested_calls = 0;
    auto slow = [](const char*, int, const char* text) -> int {
        // Reached only if the nested line is delivered after all; it returns at once so the test
        // fails on the count and does not hang.
        if (std::string(text) == "nested\n") {
            ++nested_calls;
            return 1;
        }
        // Tells the test that the delivery is under way, so the handler is changed while this call
        // is still running.
        inside = true;
        libcomm_log(nullptr, "nested\n");  // does not reach the handler again
        while (!release) std::this_thread::yield();
        return 1;
    };
    libcomm_set_log_handler(slow);
    std::thread writer([] { libcomm_log(nullptr, "slow\n"); });
    while (!inside) std::this_thread::yield();
    std::atomic<bool> changed{false};
    std::thread changer([&] {
        libcomm_set_log_handler(capture);
        changed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(changed);  // still waiting for the slow delivery
    // Must come before the joins: the writer spins until it is set, and the changer waits for the
    // writer.
    release = true;
    writer.join();
    changer.join();
    EXPECT_TRUE(changed);
    EXPECT_EQ(nested_calls, 0);
    libcomm_log("M", "after\n");
    EXPECT_EQ(taken().size(), 1u);
}

}  // namespace
