#pragma once
// Real peers for the link tests: programs started in a process group of their own
// and ended with it, and free loopback ports.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace comm::testing {

// A child process running a shell line; killed (with its children) on destruction.
class Peer {
public:
    explicit Peer(const std::string& line) {
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                                   const_cast<char*>(line.c_str()), nullptr};
        if (posix_spawn(&pid_, "/bin/sh", nullptr, &attr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
    }
    ~Peer() { stop(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool started() const { return pid_ > 0; }
    void stop() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// A loopback TCP port nobody listens on right now.
int free_port();
// True once something accepts connections on the loopback port, within the limit.
bool wait_listening(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));
// True when the program is on the search path.
bool have(const char* program);

}  // namespace comm::testing
