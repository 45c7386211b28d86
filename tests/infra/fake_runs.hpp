#pragma once
// Task runs for tests of what stands above runs: each runs a test's function
// on a thread of its own, and a starter that makes them and keeps what was asked.

#include <atomic>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/tasks.hpp"

namespace infra::testing {

class FakeRun : public tasks::Run {
public:
    using Body = std::function<void(FakeRun&)>;

    FakeRun(std::string id, Body body) : id_(std::move(id)), body_(std::move(body)) {}
    ~FakeRun() override {
        cancel();
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id())
                thread_.detach();
            else
                thread_.join();
        }
    }

    void start() {
        thread_ = std::thread([this] {
            if (body_) body_(*this);
            finished_.store(true);
        });
    }

    std::string_view id() const override { return id_; }
    void cancel() override {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        changed_.notify_all();
    }
    bool join() override {
        if (is_current()) return false;
        std::lock_guard lock(join_mutex_);
        if (thread_.joinable()) thread_.join();
        return true;
    }
    bool finished() const override { return finished_.load(); }
    bool is_current() const override { return thread_.get_id() == std::this_thread::get_id(); }

    bool cancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    // Lets a body waiting in hold() go on.
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    // In a body: waits until the run is cancelled or released.
    void hold() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return cancelled_ || released_; });
    }

private:
    std::string id_;
    Body body_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool cancelled_ = false;
    bool released_ = false;
    std::mutex join_mutex_;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

// What one start asked for.
struct Asked {
    std::string source;
    std::string script;
    std::vector<std::string> args;
    std::string into;
    std::string echo;
};

// Installs itself as the run starter while it lives. Each start makes a
// FakeRun with `body` (by default: hold until cancelled or released).
class FakeStarter {
public:
    FakeStarter() {
        previous_ = tasks::set_run_starter([this](tasks::RunRequest& request) { return start(request); });
    }
    ~FakeStarter() { tasks::set_run_starter(std::move(previous_)); }
    FakeStarter(const FakeStarter&) = delete;
    FakeStarter& operator=(const FakeStarter&) = delete;

    FakeRun::Body body = [](FakeRun& run) { run.hold(); };
    // Called inside the start before the run is made, on the starting thread.
    std::function<void()> during_start;

    // The next start waits inside until open_gate(); wait_in_gate() returns
    // once it is waiting there.
    void close_gate() {
        std::lock_guard lock(mutex_);
        gate_closed_ = true;
        waiting_ = false;
    }
    void wait_in_gate() {
        std::unique_lock lock(mutex_);
        gate_.wait(lock, [&] { return waiting_; });
    }
    void open_gate() {
        {
            std::lock_guard lock(mutex_);
            gate_closed_ = false;
        }
        gate_.notify_all();
    }

    std::vector<Asked> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    std::vector<std::shared_ptr<FakeRun>> runs() {
        std::lock_guard lock(mutex_);
        return runs_;
    }
    // Drops the starter's own references, as a reaped run's are.
    void forget_runs() {
        std::lock_guard lock(mutex_);
        runs_.clear();
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return runs_.size();
    }

private:
    std::expected<std::shared_ptr<tasks::Run>, std::string> start(tasks::RunRequest& request) {
        {
            std::unique_lock lock(mutex_);
            if (gate_closed_) {
                waiting_ = true;
                gate_.notify_all();
                gate_.wait(lock, [&] { return !gate_closed_; });
            }
        }
        if (during_start) during_start();
        auto run = std::make_shared<FakeRun>(std::to_string(next_++) + "-fake", body);
        {
            std::lock_guard lock(mutex_);
            asked_.push_back({std::string(request.source), std::string(request.script), request.args,
                              request.into.str(), std::string(request.echo)});
            runs_.push_back(run);
        }
        run->start();
        return run;
    }

    tasks::RunStarter previous_;
    std::mutex mutex_;
    std::vector<Asked> asked_;
    std::vector<std::shared_ptr<FakeRun>> runs_;
    std::condition_variable gate_;
    bool gate_closed_ = false;
    bool waiting_ = false;
    std::atomic<int> next_{0};
};

}  // namespace infra::testing
