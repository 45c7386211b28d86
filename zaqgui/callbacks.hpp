#pragma once
// Process-wide callback slots through which the console and the main window plug into
// the GUI library. Every slot operation runs on the GUI thread (runInGui), so callers on
// any thread wait for it and the slots need no lock.

#include <QCoreApplication>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "zaqgui/gui_thread.hpp"

class QWidget;

namespace zaqgui {

// What the remote-control banner shows while another party holds control.
struct ControlNotice {
    std::string holder;
    std::string detail;
    bool waiting = false;
    std::function<void()> takeBack;
};

// An installation in one of the slots below, held by whoever installed it: it takes its
// handler out again when it goes, unless a later installation replaced it. Move-only.
class [[nodiscard]] SlotToken {
public:
    SlotToken() = default;
    explicit SlotToken(std::function<void()> clear) : clear_(std::move(clear)) {}
    SlotToken(SlotToken&& other) noexcept : clear_(std::exchange(other.clear_, nullptr)) {}
    SlotToken& operator=(SlotToken&& other) noexcept {
        if (this != &other) {
            reset();
            clear_ = std::exchange(other.clear_, nullptr);
        }
        return *this;
    }
    SlotToken(const SlotToken&) = delete;
    SlotToken& operator=(const SlotToken&) = delete;
    ~SlotToken() { reset(); }

    // Takes the handler out now; the token holds nothing afterwards.
    void reset() {
        if (auto clear = std::exchange(clear_, nullptr)) clear();
    }
    bool held() const { return static_cast<bool>(clear_); }

private:
    std::function<void()> clear_;
};

namespace detail {

// One slot: an owner (the application object at installation), a handler and an
// installation counter. Instances are function-local statics, one per slot.
template <class... Args>
class GuiCallbackSlot {
public:
    using Handler = std::function<void(Args...)>;

    // The new installation's token (1, 2, ...), or 0 when no GUI runs.
    std::uint64_t set(Handler handler) {
        std::uint64_t token = 0;
        runInGui([&] {
            Handler previous = std::exchange(handler_, std::move(handler));
            owner_ = QCoreApplication::instance();
            token = ++token_;
            previous = nullptr;  // destroyed here, on the GUI thread
        });
        return token;
    }

    // Removes the handler only while the token is that of the latest installation.
    void clear(std::uint64_t token) {
        runInGui([&] {
            if (token == token_) {
                Handler gone = std::move(handler_);
            }
        });
    }

    // Calls the live handler on the GUI thread; arguments pass by reference.
    bool invoke(Args... args) const {
        bool called = false;
        runInGui([&] {
            if (!owner_ || !handler_) return;
            Handler copy = handler_;  // the handler may replace or clear its own slot
            called = true;
            copy(std::forward<Args>(args)...);
        });
        return called;
    }

    bool present() const {
        bool live = false;
        runInGui([&] { live = owner_ && handler_; });
        return live;
    }

private:
    QPointer<QObject> owner_;
    Handler handler_;
    std::uint64_t token_ = 0;
};

template <class... Args>
class GuiCallback : public GuiCallbackSlot<Args...> {};

// The node writer: invoke answers the writer's outcome, or why nothing could write.
template <>
class GuiCallback<const infra::path&, const std::string&, infra::Result<void>&>
    : public GuiCallbackSlot<const infra::path&, const std::string&, infra::Result<void>&> {
public:
    using GuiCallbackSlot::invoke;
    infra::Result<void> invoke(const infra::path& address, const std::string& value) const;
};

// The command dispatcher: invoke answers the line's outcome, or that nobody runs lines.
template <>
class GuiCallback<const std::string&, infra::Result<void>&>
    : public GuiCallbackSlot<const std::string&, infra::Result<void>&> {
public:
    using GuiCallbackSlot::invoke;
    infra::Result<void> invoke(const std::string& line) const;
};

// A write the staged writer checked on the GUI thread; carried out where it may wait.
using NodeWrite = std::function<infra::Result<void>()>;
// A line's outcome, told once it ended; any thread.
using LineDone = std::function<void(infra::Result<void>)>;

using NodeWriterSlot = GuiCallback<const infra::path&, const std::string&, infra::Result<void>&>;
using StagedWriterSlot = GuiCallback<const infra::path&, const std::string&, infra::Result<NodeWrite>&>;
using DispatcherSlot = GuiCallback<const std::string&, infra::Result<void>&>;
// The line runner takes a line and tells its outcome later through the LineDone.
using LineRunnerSlot = GuiCallback<const std::string&, const LineDone&, infra::Result<void>&>;
using PanelTabSlot = GuiCallback<QWidget*, const infra::path&>;
using FlagSlot = GuiCallback<bool>;
using ControlNoticeSlot = GuiCallback<const std::optional<ControlNotice>&>;

// The slots of the system, each one instance per process.
NodeWriterSlot& nodeWriter();
StagedWriterSlot& stagedNodeWriter();
DispatcherSlot& commandDispatcher();
LineRunnerSlot& lineRunner();
PanelTabSlot& panelTab();
FlagSlot& exclusiveMode();
FlagSlot& promptInput();
ControlNoticeSlot& controlNotice();

}  // namespace detail

using NodeWriter = std::function<infra::Result<void>(const infra::path&, const std::string&)>;
using CommandDispatcher = std::function<infra::Result<void>(const std::string&)>;
using NodeWrite = detail::NodeWrite;
// Checks a write on the GUI thread (what needs the window) and hands back the part that
// waits for the instrument's answer.
using StagedNodeWriter = std::function<infra::Result<NodeWrite>(const infra::path&, const std::string&)>;
using NodeWriteDone = std::function<void(infra::Result<void>)>;
// Runs a line as the dispatcher does and tells `done` how it ended. The runner answers at
// once whether it took the line and calls the LineDone (any thread) once the line ended.
using LineRunner = std::function<infra::Result<void>(const std::string&, detail::LineDone)>;
using LineDone = detail::LineDone;
using PanelTabHandler = std::function<void(QWidget*, const infra::path&)>;
using FlagHandler = std::function<void(bool)>;
using ControlNoticeHandler = std::function<void(const std::optional<ControlNotice>&)>;

// How a widget acts. The later pair never holds the GUI thread: the outcome comes back to
// `done` on the GUI thread, later, while `context` lives. Both are for the GUI thread only.
//
// writeNodeLater: the staged writer checks the write here, the write runs on the writes'
// own worker (one at a time, in the order asked). Without a staged writer the plain writer
// answers at once, and `done` hears it later all the same.
void writeNodeLater(const infra::path& address, std::string value, QObject* context, NodeWriteDone done);
// runLineLater: a line nobody took is answered with why. Without a line runner the
// dispatcher's answer (taken or not) is the outcome.
void runLineLater(const std::string& line, QObject* context, LineDone done);

// The waiting pair, for the few callers that need the outcome before they go on: they hold
// the calling thread until the writer or dispatcher answered. Any thread.
infra::Result<void> writeNodeWaiting(const infra::path& address, const std::string& value);
infra::Result<void> runLineWaiting(const std::string& line);
bool commandDispatcherReady();

// Installing a handler. The hold* forms hand back the token that takes the handler out
// again when its holder goes; a window or widget keeps that. The set* forms answer the
// raw installation number (0 when no GUI runs), for code that clears by hand.
SlotToken holdNodeWriter(NodeWriter writer);
SlotToken holdStagedNodeWriter(StagedNodeWriter writer);
SlotToken holdCommandDispatcher(CommandDispatcher dispatcher);
SlotToken holdLineRunner(LineRunner runner);
SlotToken holdPanelTab(PanelTabHandler handler);
SlotToken holdExclusiveHandler(FlagHandler handler);
SlotToken holdPromptInputHandler(FlagHandler handler);
SlotToken holdControlNoticeHandler(ControlNoticeHandler handler);

std::uint64_t setNodeWriter(NodeWriter writer);
std::uint64_t setStagedNodeWriter(StagedNodeWriter writer);
std::uint64_t setCommandDispatcher(CommandDispatcher dispatcher);
std::uint64_t setCommandSink(std::function<void(const std::string&)> sink);
std::uint64_t setLineRunner(LineRunner runner);
std::uint64_t setExclusiveHandler(FlagHandler handler);
void clearExclusiveHandler(std::uint64_t token);
std::uint64_t setPromptInputHandler(FlagHandler handler);
void clearPromptInputHandler(std::uint64_t token);
std::uint64_t setControlNoticeHandler(ControlNoticeHandler handler);

// Tells the main window that exclusive mode starts (true) or ends (false).
bool applyExclusiveHandler(bool on);
bool setPromptInputEnabled(bool enabled);
bool showControlNotice(std::optional<ControlNotice> notice);

}  // namespace zaqgui
