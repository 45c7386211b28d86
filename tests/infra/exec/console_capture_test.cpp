/*
 * Runs each capture scenario in a forked child and judges it from the parent. run_in_child gives
 * the body a fresh temporary directory, points stdout and stderr at a plain file, and carries the
 * string the body returns back through a pipe. The parent then compares three things: that report,
 * the text that reached the original descriptors, and the file names left behind. Bodies therefore
 * write what they observe into the report instead of asserting on it, and RecordingNode shows both
 * the captured text and how it was split into writes.
 */
#include "infra/exec/console_capture.hpp"

#include "infra/tree/node.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An output node that keeps every write it receives.
class RecordingNode : public infra::Node {
public:
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<void> write(std::string_view text) override {
        // Writes can arrive from another thread while the test body polls text(), so the lock
        // covers both sides.
        std::lock_guard guard(mutex_);
        chunks_.emplace_back(text);
        return {};
    }
    std::vector<std::string> chunks() const {
        std::lock_guard guard(mutex_);
        return chunks_;
    }
    std::string text() const {
        std::string out;
        // chunks() locks and returns a copy, so the joining runs without the mutex. Locking here
        // as well would deadlock, because std::mutex is not recursive.
        for (const auto& chunk : chunks()) out += chunk;
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> chunks_;
};

// A capture redirects the whole process's descriptors, so each case runs in a child
// with its own temporary directory and its standard descriptors on a file of its own.
struct ChildRun {
    // The child's exit code, or 128 plus the signal number if a signal killed it. 0 means the body
    // returned and 2 means it threw.
    int status = -1;
    pid_t pid = -1;
    std::string report;                 // what the body returned
    std::string former_output;          // what reached the child's original descriptors
    std::vector<std::string> leftover;  // names left in the child's temporary directory
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The name a capture file is expected to have: process 4242 with number 0 gives
// "console-capture-4242-0.out".
std::string capture_name(pid_t pid, int number) {
    return "console-capture-" + std::to_string(pid) + "-" + std::to_string(number) + ".out";
}

ChildRun run_in_child(const std::function<std::string(const fs::path& tmp)>& body) {
    // mkdtemp replaces the X characters in place, so it needs a writable string that outlives the
    // call.
    std::string pattern = (fs::temp_directory_path() / "capture-test-XXXXXX").string();
    const fs::path base = ::mkdtemp(pattern.data());
    const fs::path tmp = base / "tmp";
    fs::create_directory(tmp);
    const fs::path former = base / "former.out";

    int report_pipe[2];
    if (::pipe(report_pipe) != 0) throw std::runtime_error("pipe failed");
    // Text still buffered at the fork would exist in both processes, and the child's own flush
    // would then put it into former.out.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report_pipe[0]);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        // Both standard descriptors are duplicated from this single open, so they share one file
        // offset. Text written to stdout and stderr lands in the order it was written instead of
        // overwriting itself.
        const int out = ::open(former.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::close(out);
        std::string report;
        int code = 0;
        try {
            // Nothing may escape from the body, or the child would unwind into its copy of the
            // test runner. An exception becomes the report and status 2, which the parent prints
            // when its status check fails.
            report = body(tmp);
        } catch (const std::exception& e) {
            report = std::string("exception: ") + e.what();
            code = 2;
        }
        // _exit below does not flush stdio, so pending text has to be pushed out by hand.
        std::fflush(stdout);
        std::fflush(stderr);
        // A write to a pipe may take only part of the data, so the loop continues from the first
        // byte not yet sent.
        for (std::size_t done = 0; done < report.size();) {
            const ssize_t n = ::write(report_pipe[1], report.data() + done, report.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(code);
    }
    ::close(report_pipe[1]);
    ChildRun run;
    run.pid = pid;
    char buffer[4096];
    // The loop ends at end of file, which needs the parent's own write end closed first. Reading
    // comes before waitpid because a report larger than the pipe's buffer would leave the child
    // stuck in write while the parent waited for it to exit.
    for (ssize_t n; (n = ::read(report_pipe[0], buffer, sizeof buffer)) > 0;)
        run.report.append(buffer, static_cast<std::size_t>(n));
    ::close(report_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit keeps its code; a death by signal 9 becomes 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Both are collected after the child has ended and before remove_all deletes the directory
    // they are read from.
    run.former_output = read_file(former);
    run.leftover = names_in(tmp);
    fs::remove_all(base);
    return run;
}

// Writes straight to the descriptor, past the stdio buffers, so its place among printf output
// depends on what was flushed before it.
void print_raw(int fd, std::string_view text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(ConsoleCapture, CatchesEveryWayOfPrintingAndRestoresTheDescriptors) {
    const ChildRun run = run_in_child([](const fs::path& tmp) {
        std::printf("before\n");
        // Flushed before the capture starts; if it were still buffered, "before" would end up in
        // the captured text.
        std::fflush(stdout);
        std::string report;
        RecordingNode node;
        {
            // With an interval of an hour no periodic copy falls within the test, so the text has
            // to arrive when the capture is destroyed.
            infra::ConsoleCapture capture(node, 1h);
            report += capture.active() ? "active\n" : "inactive\n";
            for (const auto& name : names_in(tmp)) report += "file " + name + "\n";
            std::printf("one\n");
            std::fflush(stdout);
            std::fprintf(stderr, "two\n");
            print_raw(STDERR_FILENO, "three\n");
            // A forked process inherits the redirected descriptors, so its output belongs to the
            // capture too. It leaves through _exit, which keeps it from running its copy of the
            // capture's destructor.
            if (const pid_t child = ::fork(); child == 0) {
                print_raw(STDOUT_FILENO, "child\n");
                ::_exit(0);
            } else {
                ::waitpid(child, nullptr, 0);
            }
            // Stays in the stdio buffer on purpose: ending the capture has to flush it before the
            // descriptors are restored, or it would come out next to "after".
            std::printf("unflushed");
            report += "during " + node.text() + "|\n";
        }
        std::printf("after\n");
        std::fflush(stdout);
        print_raw(STDERR_FILENO, "raw after\n");
        return report + "end " + node.text();
    });
    ASSERT_EQ(run.status, 0) << run.report;
    // "during |" shows that the node was still empty inside the block. The captured text keeps the
    // order of writing, with the unflushed part last.
    EXPECT_EQ(run.report,
              "active\nfile " + capture_name(run.pid, 0) + "\nduring |\nend one\ntwo\nthree\nchild\nunflushed");
    EXPECT_EQ(run.former_output, "before\nafter\nraw after\n");
    EXPECT_TRUE(run.leftover.empty());
}

TEST(ConsoleCapture, OnlyOneCaptureAtATime) {
    const ChildRun run = run_in_child([](const fs::path& tmp) {
        std::string report;
        RecordingNode first_node, second_node, third_node;
        {
            auto first = std::make_unique<infra::ConsoleCapture>(first_node, 1h);
            {
                infra::ConsoleCapture second(second_node, 1h);
                report += std::string("second ") + (second.active() ? "active" : "inactive") + "\n";
            }
            // Written after the refused capture is gone, which shows that its destruction did not
            // undo the first one's redirection.
            print_raw(STDOUT_FILENO, "to the first");
            report += std::string("first ") + (first->active() ? "active" : "inactive") + "\n";
            first.reset();
        }
        infra::ConsoleCapture third(third_node, 1h);
        report += std::string("third ") + (third.active() ? "active" : "inactive") + "\n";
        for (const auto& name : names_in(tmp)) report += "file " + name + "\n";
        report += "first got " + first_node.text() + "\n";
        report += "second got " + std::to_string(second_node.chunks().size()) + " writes\n";
        return report;
    });
    ASSERT_EQ(run.status, 0) << run.report;
    // The third capture's file has number 1, so the refused second capture used up no number.
    EXPECT_EQ(run.report, "second inactive\nfirst active\nthird active\nfile " + capture_name(run.pid, 1) +
                              "\nfirst got to the first\nsecond got 0 writes\n");
    EXPECT_EQ(run.former_output, "");
}

TEST(ConsoleCapture, ExistingFileOfTheSameNameIsLeftAloneAndTheCaptureStaysInactive) {
    const ChildRun run = run_in_child([](const fs::path& tmp) {
        std::string report;
        // Takes the name this process's first capture would use. getpid() gives the child's id
        // here, the same one the parent later sees as run.pid.
        write_file(tmp / capture_name(::getpid(), 0), "keep");
        RecordingNode node;
        {
            infra::ConsoleCapture blocked(node, 1h);
            report += std::string(blocked.active() ? "active" : "inactive") + "\n";
            print_raw(STDOUT_FILENO, "visible\n");
        }
        {
            // Becomes active although file 0 still exists, so a failed attempt does not block the
            // ones after it.
            infra::ConsoleCapture next(node, 1h);  // prints nothing
            report += std::string(next.active() ? "active" : "inactive") + "\n";
        }
        // A capture that caught nothing makes no write at all, not even an empty one.
        report += "writes " + std::to_string(node.chunks().size()) + "\n";
        report += "kept " + read_file(tmp / capture_name(::getpid(), 0)) + "\n";
        return report;
    });
    ASSERT_EQ(run.status, 0) << run.report;
    EXPECT_EQ(run.report, "inactive\nactive\nwrites 0\nkept keep\n");
    EXPECT_EQ(run.former_output, "visible\n");
    EXPECT_EQ(run.leftover, std::vector<std::string>{capture_name(run.pid, 0)});
}

// TMPDIR names a directory that does not exist, so no capture file can be made. Output must then
// keep flowing to the original descriptors, where the parent finds "visible".
TEST(ConsoleCapture, UnusableTemporaryDirectoryLeavesTheCaptureInactive) {
    const ChildRun run = run_in_child([](const fs::path& tmp) {
        ::setenv("TMPDIR", (tmp / "missing").c_str(), 1);
        RecordingNode node;
        std::string report;
        {
            infra::ConsoleCapture capture(node, 1h);
            report = capture.active() ? "active" : "inactive";
            print_raw(STDOUT_FILENO, "visible\n");
        }
        ::setenv("TMPDIR", tmp.c_str(), 1);
        infra::ConsoleCapture next(node, 1h);  // the slot was given back
        return report + (next.active() ? " then active" : " then inactive");
    });
    ASSERT_EQ(run.status, 0) << run.report;
    EXPECT_EQ(run.report, "inactive then active");
    EXPECT_EQ(run.former_output, "visible\n");
}

TEST(ConsoleCapture, LargeCaptureArrivesInBoundedChunks) {
    const ChildRun run = run_in_child([](const fs::path&) {
        std::string data(200000, '\0');
        // The letters repeat every 26 bytes, which does not divide 65536, so chunks that were
        // lost, repeated or swapped would change the joined text.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
        RecordingNode node;
        {
            infra::ConsoleCapture capture(node, 1h);
            print_raw(STDOUT_FILENO, data);
        }
        std::string report;
        for (const auto& chunk : node.chunks()) report += std::to_string(chunk.size()) + " ";
        return report + (node.text() == data ? "intact" : "damaged");
    });
    ASSERT_EQ(run.status, 0) << run.report;
    // 200000 bytes are three chunks of 65536, which make 196608, and a remainder of 3392.
    EXPECT_EQ(run.report, "65536 65536 65536 3392 intact");
}

TEST(ConsoleCapture, CopiesPeriodicallyWhileActive) {
    const ChildRun run = run_in_child([](const fs::path&) {
        RecordingNode node;
        std::string report;
        {
            infra::ConsoleCapture capture(node, 5ms);
            std::printf("tick\n");  // left in the stdio buffer: the copy must flush it
            // The loop normally ends after a few milliseconds; the deadline turns a copy that
            // never comes into a failed comparison instead of a hang.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (node.text().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
            report += "while active: " + node.text();
            // May be picked up by a periodic copy or by the final one. The test compares the
            // joined text, so either is fine as long as "tick" is not delivered twice.
            print_raw(STDERR_FILENO, "tock\n");
        }
        return report + "at the end: " + node.text();
    });
    ASSERT_EQ(run.status, 0) << run.report;
    EXPECT_EQ(run.report, "while active: tick\nat the end: tick\ntock\n");
}

TEST(ConsoleCapture, RemovesCaptureFilesOfDeadProcessesAtStart) {
    const ChildRun run = run_in_child([](const fs::path& tmp) {
        // Yields the id of a process that has ended. It must also be waited for, since until then
        // the id still belongs to a zombie.
        const pid_t dead = ::fork();
        if (dead == 0) ::_exit(0);
        ::waitpid(dead, nullptr, 0);
        // The parent is blocked reading the report, so its id is sure to belong to a live process.
        const pid_t alive = ::getppid();
        const std::string dead_file = capture_name(dead, 3);
        const std::string alive_file = capture_name(alive, 3);
        // Carries the dead process's id but has "x" where the number belongs, so it is not a
        // capture file's name and must survive.
        const std::string not_ours = "console-capture-" + std::to_string(dead) + "-x.out";
        const std::string dead_dir = capture_name(dead, 4);
        write_file(tmp / dead_file, "stale");
        write_file(tmp / alive_file, "live");
        write_file(tmp / not_ours, "other");
        // A directory stays even when its name matches that of a dead process's capture file.
        fs::create_directory(tmp / dead_dir);
        RecordingNode node;
        infra::ConsoleCapture capture(node, 1h);
        std::string report = capture.active() ? "active\n" : "inactive\n";
        for (const auto& name : names_in(tmp)) {
            if (name == dead_file)
                report += "dead file\n";
            else if (name == alive_file)
                report += "alive file\n";
            else if (name == not_ours)
                report += "other name\n";
            else if (name == dead_dir)
                report += "directory\n";
            else if (name == capture_name(::getpid(), 0))
                report += "own file\n";
            else
                report += "unexpected " + name + "\n";
        }
        return report;
    });
    ASSERT_EQ(run.status, 0) << run.report;
    // Sorted by name, so the order depends on the process ids; compare as a set.
    std::vector<std::string> lines;
    std::istringstream in(run.report);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    // "dead file" is the one entry missing: only the regular file with a full capture name and a
    // dead process's id is removed.
    EXPECT_EQ(lines, (std::vector<std::string>{"active", "alive file", "directory", "other name", "own file"}));
}

}  // namespace
