// A save killed with SIGKILL at any moment leaves the old or the new archive whole:
// a child process saves a large workspace and is killed after spread delays.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../infra/temp_dir.hpp"
#include "fixtures.hpp"

// Spawns the save_child program on a fresh copy of an archive, follows its progress through a pipe
// on its standard output, and kills it part way. A first run goes to its end and supplies the new
// archive, its contents and the length of the save; twenty more runs are then killed at delays
// measured against that length. After each kill the folder is compared with both known outcomes.
// Child owns the process and the pipe, and must see "saving" before the clock starts.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using zipfs::testing::file_bytes;

// Handed on as text; the child parses it and shifts by 20, so "4" becomes an edit of 4194304
// bytes.
constexpr const char* edit_mib = "4";
// Bounds each single wait_for() or wait(), not the whole test.
constexpr auto patience = std::chrono::seconds(30);

// One run of the child in a folder holding w.zip.
class Child {
public:
    // The child's standard output becomes the write end of the pipe. The parent closes its own
    // write end after the spawn, for otherwise read() would never report the end of the output
    // when the child dies. If the pipe or the spawn fails, pid_ stays or becomes -1 and started()
    // is false.
    explicit Child(const std::filesystem::path& folder) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const std::string dir = folder.string();
        char* argv[] = {const_cast<char*>(TAVRIN_ZIPFS_SAVE_CHILD), const_cast<char*>(dir.c_str()),
                        const_cast<char*>("w.zip"), const_cast<char*>(edit_mib), nullptr};
        if (posix_spawn(&pid_, TAVRIN_ZIPFS_SAVE_CHILD, &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    // The check on pid_ is essential: kill() with -1 would signal every process it may reach.
    // wait() sets pid_ to -1 once the child is reaped, so a finished child is not signalled again.
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)wait();
        }
        if (out_ >= 0) ::close(out_);
    }

    // Waits for the line the child prints, within the patience; false when it never came.
    bool wait_for(std::string_view line) {
        const auto deadline = Clock::now() + patience;
        // said_ keeps everything read so far, so when "saving" and "saved" arrive in one read, the
        // second call finds its line without touching the pipe. The added newline keeps half a
        // line from matching.
        while (said_.find(std::string(line) + "\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the top, where the deadline decides.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buffer[256];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            // Zero means that the child closed its output by ending, so the line can no longer
            // come.
            if (n <= 0) return false;
            said_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    // To be called after started() and before wait(). A child that has already ended but is not
    // yet reaped still owns its pid, so a late kill does no harm.
    void kill_now() { ::kill(pid_, SIGKILL); }
    // The exit status, or -1 when the child did not end within the patience.
    int wait() {
        const auto deadline = Clock::now() + patience;
        for (;;) {
            int status = 0;
            // WNOHANG keeps the call from blocking, which is what lets the deadline take effect;
            // the loop asks again every 2 ms.
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                // A signal counts as an end, coded as 128 plus its number: SIGKILL gives 137,
                // which stays distinct from the -1 of a wait that failed.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (done < 0 || Clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string said_;
};

TEST(SaveUnderKill, TheHostFileIsAlwaysTheOldOrTheNewArchiveWhole) {
    const std::string old_bytes = file_bytes(zipfs::testing::fixture("stored"));
    // One undisturbed run gives the new archive and the save's length. A tree always writes
    // the same entries in the same length; the edit's time is its run's.
    std::string new_bytes, new_contents;
    Clock::duration save_time{};
    {
        infra::testing::TempDir folder;
        zipfs::testing::write_file(folder / "w.zip", old_bytes);
        Child child(folder.path());
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.wait_for("saving")) << "the child never started its save";
        const auto began = Clock::now();
        ASSERT_TRUE(child.wait_for("saved")) << "the child's save did not finish";
        save_time = Clock::now() - began;
        ASSERT_EQ(child.wait(), 0);
        new_bytes = file_bytes(folder / "w.zip");
        new_contents = zipfs::testing::python_contents(folder / "w.zip");
        // If both archives were equal, the loop below could not tell an old file from a new one.
        ASSERT_NE(new_bytes, old_bytes);
        ASSERT_EQ(zipfs::testing::peer_verdict(folder / "w.zip"), "");
    }
    int old_seen = 0, new_seen = 0;
    for (int i = 1; i <= 20; ++i) {
        infra::testing::TempDir folder;
        zipfs::testing::write_file(folder / "w.zip", old_bytes);
        Child child(folder.path());
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.wait_for("saving")) << "run " << i;
        // The delay grows in twentieths of the measured save: with 200 ms, run 1 is killed after
        // 10 ms and run 20 after the full 200.
        std::this_thread::sleep_for(save_time * i / 20);
        child.kill_now();
        ASSERT_NE(child.wait(), -1) << "run " << i << ": the killed child did not end";
        const std::string now = file_bytes(folder / "w.zip");
        // A new archive is recognised by its length and its contents, not byte by byte, because
        // the edit's timestamp differs between runs.
        const bool whole_new = now != old_bytes && now.size() == new_bytes.size() &&
                               zipfs::testing::python_contents(folder / "w.zip") == new_contents;
        ASSERT_TRUE(now == old_bytes || whole_new) << "run " << i << ": " << now.size() << " bytes";
        (now == old_bytes ? old_seen : new_seen) += 1;
        EXPECT_EQ(zipfs::testing::peer_verdict(folder / "w.zip"), "") << "run " << i;
        // A killed save may leave its temporary file behind, but at most one, and only under the
        // w.zip.part- prefix.
        std::size_t others = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            const std::string name = entry.path().filename();
            if (name == "w.zip") continue;
            EXPECT_TRUE(name.starts_with("w.zip.part-")) << name;
            ++others;
        }
        EXPECT_LE(others, 1U) << "run " << i;
    }
    std::cout << "killed saves: " << old_seen << " left the old archive, " << new_seen << " the new one\n";
}

}  // namespace
