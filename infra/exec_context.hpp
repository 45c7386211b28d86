#pragma once
// What a command runs in, and the few command-layer records the node classes touch:
// leases and holds, the script engine interface and verb declarations.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/path.hpp"
#include "infra/privilege.hpp"
#include "infra/watch.hpp"

namespace infra {

class Node;
class Out;
class ExecContext;
class SessionAccess;
class Question;
class WatchTree;

// What a hold attaches to every node it holds; compared by pointer only.
struct Lease {
    std::string holder;
    std::string what;
    std::weak_ptr<int> alive;  // the hold's token; the lease is void once it expires
};

struct Held {
    struct Entry {
        std::weak_ptr<Node> node;
        path address;
    };
    // The shared state of one hold; releasing detaches its lease from the nodes.
    struct State {
        std::shared_ptr<int> token;
        std::shared_ptr<Lease> lease;
        std::vector<Entry> entries;
        std::string holder;

        State() = default;
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        ~State();
        void release();
    };
};

// Guards privilege changes and the hold lists (created on first use).
std::mutex& privilege_mutex();

struct ScriptCheck {
    std::int32_t status = 0;  // 0 complete, 1 incomplete, 2 error
    std::string message;
};

// The script interpreter interface; one instance per holder.
class Script {
public:
    virtual ~Script() = default;
    virtual ScriptCheck check(std::string_view source) = 0;
    virtual std::expected<int, std::string> run(std::string_view source, const std::vector<std::string>& words,
                                                int print_results) = 0;
    virtual void attach(ExecContext* context) = 0;
    virtual int global_kind(std::string_view name) = 0;
};

using VerbHandler = std::expected<int, std::string> (*)(ExecContext&, const std::vector<std::string>&);
using VerbStatusHandler = int (*)(ExecContext&, const std::vector<std::string>&);

// The static record of a declared command.
struct Verb {
    std::string_view name{};
    std::string_view usage{};
    VerbStatusHandler run_status = nullptr;
    VerbHandler run = nullptr;
    std::string_view script{};          // script text that is the body
    std::string_view script_address{};  // address of a node holding the script
    std::string_view dir{};             // relative to the root; empty means "bin"
    Privilege exec_privilege = Privilege::user;
    std::string_view help{};
};

// The interrupt cell of the run a context belongs to.
struct InterruptFlag {
    std::atomic<bool> raised{false};
    std::atomic<std::uint64_t> count{0};
};

// The outcome of one reported run.
struct InvokeResult {
    int status = 0;
    bool has_status = false;
    std::optional<path> answer;
    std::string error;
};

// The result record of the reported run on this thread, or null.
InvokeResult* running_result() noexcept;
InvokeResult* swap_running_result(InvokeResult* result) noexcept;

class ExecContext {
public:
    // One entry of the `watch` command's set. Members are destroyed in reverse order:
    // the subtree watch closes first, then the node watch is cancelled, then the output goes.
    struct WatchSetEntry {
        std::shared_ptr<Out> out;
        Watch watch;
        std::shared_ptr<WatchTree> tree;
    };

    ExecContext();
    // A context that writes to `out` and otherwise continues `source`; it takes over the
    // source's watch set.
    ExecContext(ExecContext& source, std::shared_ptr<Out> out);
    ExecContext(const ExecContext&) = delete;
    ExecContext& operator=(const ExecContext&) = delete;
    ~ExecContext();

    // Records `text` as the running invocation's error and prints it in red; returns 1.
    int error(std::string_view text);
    // Records `address` as the running invocation's answer and prints it; returns 0.
    int answer(const path& address);

    std::shared_ptr<Out> out;
    std::string_view session;  // an interned session address, or empty
    std::shared_ptr<InterruptFlag> run;
    std::shared_ptr<std::atomic<Privilege>> privilege;
    std::shared_ptr<std::atomic<Dialog>> dialog;
    std::shared_ptr<std::atomic<Draw>> draw;
    std::string cwd = "/";
    std::string front_label;
    std::string front_id;
    std::vector<std::weak_ptr<Lease>> holds;
    std::shared_ptr<SessionAccess> access;
    std::function<void(std::shared_ptr<Question>)> ask;
    bool interactive = false;
    Script* script = nullptr;
    std::map<std::string, WatchSetEntry> watches;
};

// Resolves `address` and reads the whole value of the node found.
std::expected<std::string, std::string> read_address(std::string_view address);

}  // namespace infra
