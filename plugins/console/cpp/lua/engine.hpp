#pragma once
// The Lua interpreter behind infra::Script. One engine serves one execution context
// on one thread at a time: a session's console thread or a task's own thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/exec/exec_context.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/structure.hpp"

struct lua_State;

namespace console::lua {

class Engine final : public infra::Script {
public:
    // Throws std::runtime_error when the libraries cannot be opened.
    Engine();
    ~Engine() override;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    infra::ScriptCheck check(std::string_view source) override;
    infra::Result<int> run(std::string_view source, const std::vector<std::string>& args, int mode) override;
    void attach(infra::ExecContext* context) override { context_ = context; }
    int global_kind(std::string_view name) override;

    infra::ExecContext* context() const noexcept { return context_; }
    // Points the engine at another context (a capture's child) and returns the previous one.
    infra::ExecContext* redirect(infra::ExecContext* context) noexcept {
        infra::ExecContext* previous = context_;
        context_ = context;
        return previous;
    }
    lua_State* state() const noexcept { return state_; }

    // Whether everything this interpreter has run is the program's own code (infra/plugins/
    // program_code.hpp). Once it runs anything else (a typed line, a session's script or
    // library, a loaded text) it stays another's: that code may have changed its globals.
    bool runs_program_code() const noexcept { return own_code_.load(std::memory_order_acquire); }
    const std::atomic<bool>* program_code_flag() const noexcept { return &own_code_; }
    void ran_other_code() noexcept { own_code_.store(false, std::memory_order_release); }

    // An address the script read and, once it reads it again, the node found there.
    struct LastRead {
        std::string address;
        infra::KeptNode node;
    };
    // The last few addresses read, as a loop that polls several reads them in turn; the
    // oldest gives way to a new one.
    class RecentReads {
    public:
        LastRead* find(std::string_view address) noexcept {
            for (LastRead& read : reads_)
                if (read.address == address) return &read;
            return nullptr;
        }
        LastRead& replace_oldest(std::string_view address) {
            LastRead& read = reads_[next_];
            next_ = (next_ + 1) % reads_.size();
            read.address.assign(address);
            read.node.forget();
            return read;
        }

    private:
        std::array<LastRead, 4> reads_;
        std::size_t next_ = 0;
    };
    RecentReads& recent_reads() noexcept { return recent_reads_; }

    // Arms the cleanup deadline once a stop has been requested; true once the grace is over.
    bool cleanup_deadline_passed();
    std::int64_t grace_ms() const noexcept { return grace_ms_; }

private:
    lua_State* state_ = nullptr;
    infra::ExecContext* context_ = nullptr;
    std::atomic<bool> own_code_{true};
    std::int32_t depth_ = 0;
    std::uint64_t run_generation_ = 0;
    std::chrono::steady_clock::time_point deadline_{};
    bool deadline_armed_ = false;
    std::int64_t grace_ms_ = 2000;
    RecentReads recent_reads_;
};

// The engine whose state this is; null for a state no engine made.
Engine* engine_of(lua_State* L) noexcept;

// A fresh engine, as the registered script-engine factory makes it.
std::unique_ptr<infra::Script> make_engine();

// The cleanup grace for a setting's number: 2000 when not finite, else clamped to 10..30000.
std::int64_t clamp_grace(double ms) noexcept;

}  // namespace console::lua
