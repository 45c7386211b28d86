#pragma once
// For tests of what stands above task runs: a run that runs a test's function
// on a thread of its own, and a script engine whose interpreters run a test's
// body inside real task runs and keep what each start asked for.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/script_engine.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"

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
    Result<void> level_allows(const ExecContext&) const override { return {}; }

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

// What one start asked for, as its script saw it.
struct Asked {
    std::string source;
    std::string script;
    std::vector<std::string> args;
    std::string into;
};

// One interpreter made for a task run, seen from the test.
class ScriptRun {
public:
    explicit ScriptRun(std::function<void(ScriptRun&)> body) : body_(std::move(body)) {}

    // The run's id, its interrupt flag and context, once its thread attached the interpreter.
    std::string id() {
        wait_attached();
        std::lock_guard lock(mutex_);
        return id_;
    }
    bool cancelled() {
        wait_attached();
        std::lock_guard lock(mutex_);
        return flag_ && flag_->raised.load();
    }
    // The task is no longer among the unfinished runs.
    bool finished() {
        const std::string own = id();
        const auto ids = tasks::live_ids();
        return std::find(ids.begin(), ids.end(), own) == ids.end();
    }
    bool join() {
        while (!finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    // In a body: waits until the run is interrupted or released; an interrupt makes the outcome an error.
    void hold() {
        std::unique_lock lock(mutex_);
        while (!released_ && !(flag_ && flag_->raised.load())) changed_.wait_for(lock, std::chrono::milliseconds(2));
        if (!released_) result = infra::fail("interrupted");
    }

    ExecContext* context = nullptr;  // valid only inside the body
    std::string source;
    std::vector<std::string> args;
    infra::Result<int> result = 0;

    void attach(ExecContext* to) {
        {
            std::lock_guard lock(mutex_);
            if (to) {
                context = to;
                flag_ = to->run;
                id_ = std::string(to->session.substr(std::string_view("/tty/task-").size()));
                attached_ = true;
            } else {
                context = nullptr;
            }
        }
        changed_.notify_all();
    }
    infra::Result<int> run(std::string_view text, const std::vector<std::string>& words) {
        {
            std::lock_guard lock(mutex_);
            source = std::string(text);
            args = words;
            asked_ = Asked{source, unchecked::read_or_empty(path(tasks::live_path(id_)) / "script"), words,
                           std::string(tasks::current_answer())};
            ran_ = true;
        }
        changed_.notify_all();
        if (body_) body_(*this);
        return result;
    }
    Asked asked() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return ran_; });
        return asked_;
    }

private:
    void wait_attached() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return attached_; });
    }

    std::function<void(ScriptRun&)> body_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<InterruptFlag> flag_;
    std::string id_;
    bool attached_ = false;
    bool released_ = false;
    bool ran_ = false;
    Asked asked_;
};

class FakeScript final : public Script {
public:
    explicit FakeScript(std::shared_ptr<ScriptRun> control) : control_(std::move(control)) {}
    ScriptCheck check(std::string_view) override { return {}; }
    infra::Result<int> run(std::string_view source, const std::vector<std::string>& words, int) override {
        return control_->run(source, words);
    }
    void attach(ExecContext* context) override { control_->attach(context); }
    int global_kind(std::string_view) override { return 0; }

private:
    std::shared_ptr<ScriptRun> control_;
};

// Installs itself as the script engine while it lives. Each interpreter runs
// `body` (by default: hold until interrupted or released).
class FakeStarter {
public:
    FakeStarter() {
        register_script_engine([this] { return make(); });
    }
    ~FakeStarter() { register_script_engine(nullptr); }
    FakeStarter(const FakeStarter&) = delete;
    FakeStarter& operator=(const FakeStarter&) = delete;

    std::function<void(ScriptRun&)> body = [](ScriptRun& run) { run.hold(); };
    // Called inside the start as the interpreter is made, on the starting thread.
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
        std::vector<Asked> out;
        for (auto& run : runs()) out.push_back(run->asked());
        return out;
    }
    std::vector<std::shared_ptr<ScriptRun>> runs() {
        std::lock_guard lock(mutex_);
        return runs_;
    }
    void forget_runs() {
        std::lock_guard lock(mutex_);
        runs_.clear();
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return runs_.size();
    }

private:
    std::unique_ptr<Script> make() {
        {
            std::unique_lock lock(mutex_);
            if (gate_closed_) {
                waiting_ = true;
                gate_.notify_all();
                gate_.wait(lock, [&] { return !gate_closed_; });
            }
        }
        if (during_start) during_start();
        auto control = std::make_shared<ScriptRun>(body);
        {
            std::lock_guard lock(mutex_);
            runs_.push_back(control);
        }
        return std::make_unique<FakeScript>(control);
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<ScriptRun>> runs_;
    std::condition_variable gate_;
    bool gate_closed_ = false;
    bool waiting_ = false;
};

}  // namespace infra::testing
