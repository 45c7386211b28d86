#include "infra/exec/console_capture.hpp"

#include "infra/tree/node.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace infra {

namespace fs = std::filesystem;

struct ConsoleCapture::State {
    Node* output;
    fs::path path;  // empty when there is no file of ours to delete
    int file = -1;
    int saved_output = -1;
    int saved_error = -1;
    std::mutex lock;  // serialises copying
    std::uint64_t copied = 0;
    bool active = false;
    bool slot_held = false;
    std::vector<char> buffer;

    std::mutex wait_mutex;
    std::condition_variable_any wake;
    std::jthread flusher;

    explicit State(Node& node) : output(&node) {}
    void start(std::chrono::milliseconds flush_interval);
    void flush();
    void copy_new_bytes();
    void restore_descriptors() noexcept;
    void restore() noexcept;
};

namespace {

constexpr std::size_t chunk_size = 65536;
constexpr std::string_view file_prefix = "console-capture-";
constexpr std::string_view file_suffix = ".out";

// The capture that owns the standard descriptors, if any.
std::atomic<const void*> capture_slot{nullptr};
std::atomic<std::uint64_t> capture_counter{0};

fs::path console_capture_path(const fs::path& dir) {
    const std::uint64_t number = capture_counter.fetch_add(1);
    return dir / fmt::format("console-capture-{}-{}.out", static_cast<long long>(::getpid()), number);
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The process id in a capture file's name, when the name is one of ours.
std::optional<pid_t> capture_file_pid(std::string_view name) {
    if (!name.starts_with(file_prefix) || !name.ends_with(file_suffix)) return std::nullopt;
    name.remove_prefix(file_prefix.size());
    name.remove_suffix(file_suffix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view pid_text = name.substr(0, dash);
    if (!all_digits(pid_text) || !all_digits(name.substr(dash + 1))) return std::nullopt;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (ec != std::errc{} || end != pid_text.data() + pid_text.size() || pid <= 0) return std::nullopt;
    return pid;
}

// A crashed process leaves its capture file behind; remove those of this user whose
// process is gone. Files of live processes, of other users and non-files stay.
void remove_stale_captures(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto pid = capture_file_pid(it->path().filename().native());
        if (!pid || *pid == ::getpid()) continue;
        if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
        ::unlink(it->path().c_str());
    }
}

}  // namespace

void ConsoleCapture::State::start(std::chrono::milliseconds flush_interval) {
    const void* expected = nullptr;
    if (!capture_slot.compare_exchange_strong(expected, this)) return;
    slot_held = true;
    try {
        const fs::path dir = fs::temp_directory_path();
        remove_stale_captures(dir);
        path = console_capture_path(dir);
        buffer.resize(chunk_size);
        std::fflush(stdout);
        std::fflush(stderr);

        file = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (file < 0) {
            path.clear();  // someone else's file, or none: never delete it
            restore();
            return;
        }
        // The saved descriptors stay out of child processes; the redirected ones are
        // inherited on purpose, so children's output is caught too.
        saved_output = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        saved_error = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (saved_output < 0 || saved_error < 0 || ::dup2(file, STDOUT_FILENO) < 0 || ::dup2(file, STDERR_FILENO) < 0) {
            restore();
            return;
        }
        active = true;

        if (flush_interval > std::chrono::milliseconds::zero()) {
            flusher = std::jthread([this, flush_interval](std::stop_token stop) {
                std::unique_lock waiting(wait_mutex);
                while (!wake.wait_for(waiting, stop, flush_interval, [&] { return stop.stop_requested(); })) {
                    waiting.unlock();
                    try {
                        flush();
                    } catch (...) {
                        // a failing output node must not end the process
                    }
                    waiting.lock();
                }
            });
        }
    } catch (...) {
        restore();
    }
}

void ConsoleCapture::State::flush() {
    std::unique_lock guard(lock, std::try_to_lock);
    if (!guard || !active) return;
    std::fflush(stdout);
    std::fflush(stderr);
    copy_new_bytes();
}

// Hands what the file gained since the last copy to the output node; the caller holds the lock.
void ConsoleCapture::State::copy_new_bytes() {
    struct stat info {};
    if (file < 0 || ::fstat(file, &info) != 0 || info.st_size < 0) return;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    while (copied < size) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - copied, buffer.size()));
        const ssize_t got = ::pread(file, buffer.data(), want, static_cast<off_t>(copied));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        copied += static_cast<std::uint64_t>(got);
        (void)output->write(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
}

void ConsoleCapture::State::restore_descriptors() noexcept {
    if (saved_output >= 0) {
        std::fflush(stdout);
        ::dup2(saved_output, STDOUT_FILENO);
        ::close(saved_output);
        saved_output = -1;
    }
    if (saved_error >= 0) {
        std::fflush(stderr);
        ::dup2(saved_error, STDERR_FILENO);
        ::close(saved_error);
        saved_error = -1;
    }
}

void ConsoleCapture::State::restore() noexcept {
    restore_descriptors();
    if (file >= 0) {
        ::close(file);
        file = -1;
    }
    if (!path.empty()) {
        std::error_code ignored;
        fs::remove(path, ignored);
        path.clear();
    }
    active = false;
    if (slot_held) {
        capture_slot.exchange(nullptr);
        slot_held = false;
    }
}

ConsoleCapture::ConsoleCapture(Node& output, std::chrono::milliseconds flush_interval) {
    try {
        state_ = std::make_unique<State>(output);
    } catch (...) {
        return;  // stays inactive
    }
    state_->start(flush_interval);
}

ConsoleCapture::~ConsoleCapture() {
    if (!state_) return;
    if (state_->flusher.joinable()) {
        state_->flusher.request_stop();
        state_->flusher.join();
    }
    if (state_->active) {
        // Give the descriptors back before the last copy, so nothing printed meanwhile
        // by another thread lands in a file that is about to go.
        state_->restore_descriptors();
        try {
            std::lock_guard guard(state_->lock);
            state_->copy_new_bytes();
        } catch (...) {
            // the file is removed below whatever the node did
        }
    }
    state_->restore();
}

bool ConsoleCapture::active() const noexcept { return state_ && state_->active; }

}  // namespace infra
