#pragma once
// A console's session under /tty/<name>: its directory, its `out` stream, its busy mark and
// its execution context, and the terminal hooks a front end installs there.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/exec_context.hpp"
#include "infra/owner.hpp"

namespace infra {
class MemDir;
class StreamNode;
}  // namespace infra

namespace console {

// A source of single key presses ("up", "enter", "q", "eof" ...).
class Keys {
public:
    virtual ~Keys() = default;
    // A negative timeout waits without limit; nothing when none came in time.
    virtual std::optional<std::string> next(double timeout_seconds) = 0;
    virtual std::uint64_t rows() = 0;
    virtual std::uint64_t columns() = 0;
};


struct TtySessionConfig {
    std::string name;  // one segment under /tty
    std::int64_t duration_ms = 0;
    std::string product;
    std::string version;
};

class TtySession {
public:
    // Publishes /tty/<name> with `out` and `busy`; a session that cannot publish still works
    // with nodes of its own. The front end's line, PIN and choice readers sit in its context.
    explicit TtySession(TtySessionConfig config);
    ~TtySession();
    TtySession(TtySession const&) = delete;
    TtySession& operator=(TtySession const&) = delete;

    std::string const& address() const { return address_; }
    infra::Owner& owner() { return owner_; }
    std::shared_ptr<infra::MemDir> const& dir() const { return dir_; }
    std::shared_ptr<infra::StreamNode> const& out() const { return out_; }
    infra::Out& sink() { return *sink_; }
    infra::ExecContext& context() { return context_; }
    infra::InterruptFlag& run() { return *context_.run; }
    void set_script(infra::Script* script) { context_.script = script; }

    // Where programs that read single keys get them; empty when the terminal cannot.
    std::function<std::shared_ptr<Keys>()> open_keys;

private:
    TtySessionConfig config_;
    std::string address_;
    infra::Owner owner_;
    std::shared_ptr<infra::MemDir> dir_;
    std::shared_ptr<infra::StreamNode> out_;
    std::shared_ptr<infra::Node> busy_;
    std::shared_ptr<infra::Out> sink_;
    infra::ExecContext context_;
};

}  // namespace console
