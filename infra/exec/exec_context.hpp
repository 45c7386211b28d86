#pragma once
// What a command runs in, and the few command-layer records the node classes touch:
// the script engine interface and verb declarations.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/exec/choice_heading.hpp"
#include "infra/exec/holds.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/watch.hpp"
#include "infra/watch/watch_tree.hpp"

namespace infra {

class Node;
class Out;
class ExecContext;
class SessionAccess;
class Question;
class Keys;

namespace tasks {
class Scope;
}

// Whether a text is a whole script: complete, cut short (more lines would finish it) or
// in error (the message says where).
enum class ScriptStatus : std::int32_t { complete = 0, incomplete = 1, error = 2 };

struct ScriptCheck {
    ScriptStatus status = ScriptStatus::complete;
    std::string message;
};

// The script interpreter interface; one instance per holder.
class Script {
public:
    virtual ~Script() = default;
    virtual ScriptCheck check(std::string_view source) = 0;
    virtual Result<int> run(std::string_view source, const std::vector<std::string>& words, int print_results) = 0;
    virtual void attach(ExecContext* context) = 0;
    virtual int global_kind(std::string_view name) = 0;
};

using VerbHandler = Result<int> (*)(ExecContext&, const std::vector<std::string>&);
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

    // Raised, or a Ctrl+C is pending for it (infra/interrupt.hpp).
    bool is_raised() const noexcept;

    // Waits that sleep on something of their own, woken by every raise (InterruptWake).
    std::mutex wake_mutex;
    std::vector<const std::function<void()>*> wakers;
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

// The session's two presentation cells, shared by the session and its contexts.
struct Presentation {
    std::shared_ptr<std::atomic<Dialog>> dialog;
    std::shared_ptr<std::atomic<Draw>> draw;
};

// Reads one line the person types after the prompt; empty when input ended.
using LineReader = std::function<std::optional<std::string>(std::string_view prompt)>;
// Offers the choices under the title with one preselected, the headings drawn as lines of
// their own above the choices they name; the index picked, or empty.
using ChoiceReader =
    std::function<std::optional<std::size_t>(std::string_view title, const std::vector<std::string>& choices,
                                             std::size_t initial, std::span<const ChoiceHeading> headings)>;

// The build's identity as the program's entry gives it; every context made afterwards
// starts with it.
void set_build_identity(std::string_view product, std::string_view version);

// What a person's front end lends the commands run in a context. It is installed and
// removed as one (`context.frontend = {}`), so no hook outlives the terminal it reads.
struct Frontend {
    enum Kind : std::int32_t { none = 0, terminal = 1, graphical = 2 };

    LineReader read_line;
    LineReader read_secret;  // input not shown; empty when the front end cannot hide it
    ChoiceReader choose_dialog;
    ChoiceReader cursor_handler;                       // only its presence matters to choosing
    std::function<std::shared_ptr<Keys>()> open_keys;  // single key presses; empty when the front end has none
    std::function<void(std::shared_ptr<Question>)> ask;
    Kind kind = none;
};

// The cells a session shares with every context that runs in it: where output goes,
// the interrupt of its run, its level, how it presents choices and its directory.
struct SessionCells {
    std::shared_ptr<Out> out;
    std::shared_ptr<InterruptFlag> run;
    std::shared_ptr<std::atomic<Privilege>> privilege;
    Presentation presentation;
    std::shared_ptr<std::string> cwd = std::make_shared<std::string>("/");
};

class ExecContext : public SessionCells {
public:
    ExecContext();
    // A context that writes to `out` and otherwise continues `source`. It takes over the
    // source's named watches and hands them back, with `exit_requested`, when it goes, so
    // that `watch`, `unwatch` and `exit` in a captured run act on the source.
    ExecContext(ExecContext& source, std::shared_ptr<Out> out);
    ExecContext(const ExecContext&) = delete;
    ExecContext& operator=(const ExecContext&) = delete;
    ~ExecContext();

    // Records `text` as the running invocation's error and prints it in red; returns 1.
    int error(std::string_view text);
    // Records `address` as the running invocation's answer and prints it; returns 0.
    int answer(const path& address);
    // Someone answers questions put here: a handler, or a person at the context.
    bool can_ask() const noexcept { return static_cast<bool>(frontend.ask) || interactive; }

    Script* script = nullptr;
    Frontend frontend;
    std::string_view session;  // an interned session address, or empty
    std::string front_label;
    std::string front_id;
    std::string product;  // the build's identity
    std::string product_version;
    bool exit_requested = false;
    std::vector<std::weak_ptr<Lease>> holds;
    std::shared_ptr<tasks::Scope> task_scope;  // may be null
    std::shared_ptr<SessionAccess> access;
    bool interactive = false;
    std::map<std::string, WatchQueue> watches;

private:
    ExecContext* source_ = nullptr;  // set in a derived context
};

// While it lives, what this thread makes or changes carries the context's level
// (Node::made_at); the thread's previous maker comes back when it goes.
class MakerScope {
public:
    explicit MakerScope(const ExecContext& context) noexcept;
    ~MakerScope() { swap_current_maker(previous_); }
    MakerScope(const MakerScope&) = delete;
    MakerScope& operator=(const MakerScope&) = delete;

private:
    const std::atomic<Privilege>* previous_;
};

}  // namespace infra
