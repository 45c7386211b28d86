#include "zaqgui/callbacks.hpp"
#include "infra/tree/result.hpp"

#include <exception>

namespace zaqgui {
namespace detail {

NodeWriterSlot& nodeWriter() {
    static NodeWriterSlot slot;
    return slot;
}
DispatcherSlot& commandDispatcher() {
    static DispatcherSlot slot;
    return slot;
}
PanelTabSlot& panelTab() {
    static PanelTabSlot slot;
    return slot;
}
FlagSlot& exclusiveMode() {
    static FlagSlot slot;
    return slot;
}
FlagSlot& promptInput() {
    static FlagSlot slot;
    return slot;
}
ControlNoticeSlot& controlNotice() {
    static ControlNoticeSlot slot;
    return slot;
}

infra::Result<void> NodeWriterSlot::invoke(const infra::path& address, const std::string& value) const {
    infra::Result<void> result = infra::fail("no UI session is available for writing");
    try {
        GuiCallbackSlot::invoke(address, value, result);
    } catch (const std::exception& failure) {
        result = infra::fail(failure.what());
    }
    return result;
}

infra::Result<void> DispatcherSlot::invoke(const std::string& line) const {
    infra::Result<void> result = infra::fail("no command dispatcher is available");
    try {
        GuiCallbackSlot::invoke(line, result);
    } catch (const std::exception& failure) {
        result = infra::fail(failure.what());
    }
    return result;
}

}  // namespace detail

namespace {

// Touched only on the GUI thread.
bool& prompt_input_state() {
    static bool enabled = true;
    return enabled;
}
std::optional<ControlNotice>& last_notice() {
    static std::optional<ControlNotice> notice;
    return notice;
}

}  // namespace

std::uint64_t setNodeWriter(NodeWriter writer) {
    if (!writer) return detail::nodeWriter().set({});
    return detail::nodeWriter().set(
        [writer = std::move(writer)](const infra::path& address, const std::string& value,
                                     infra::Result<void>& result) { result = writer(address, value); });
}

std::uint64_t setCommandDispatcher(CommandDispatcher dispatcher) {
    if (!dispatcher) return detail::commandDispatcher().set({});
    return detail::commandDispatcher().set(
        [dispatcher = std::move(dispatcher)](const std::string& line, infra::Result<void>& result) {
            result = dispatcher(line);
        });
}

std::uint64_t setCommandSink(std::function<void(const std::string&)> sink) {
    if (!sink) return detail::commandDispatcher().set({});
    return setCommandDispatcher([sink = std::move(sink)](const std::string& line) -> infra::Result<void> {
        sink(line);
        return {};
    });
}

bool dispatchCommand(const std::string& line) { return detail::commandDispatcher().invoke(line).has_value(); }

bool commandDispatcherReady() { return detail::commandDispatcher().present(); }

std::uint64_t setExclusiveHandler(std::function<void(bool)> handler) {
    return detail::exclusiveMode().set(std::move(handler));
}

void clearExclusiveHandler(std::uint64_t token) { detail::exclusiveMode().clear(token); }

bool applyExclusiveHandler(bool on) { return detail::exclusiveMode().invoke(on); }

std::uint64_t setPromptInputHandler(std::function<void(bool)> handler) {
    std::uint64_t token = 0;
    runInGui([&] {
        token = detail::promptInput().set(std::move(handler));
        detail::promptInput().invoke(prompt_input_state());
    });
    return token;
}

void clearPromptInputHandler(std::uint64_t token) { detail::promptInput().clear(token); }

bool setPromptInputEnabled(bool enabled) {
    bool told = false;
    runInGui([&] {
        prompt_input_state() = enabled;
        told = detail::promptInput().invoke(enabled);
    });
    return told;
}

std::uint64_t setControlNoticeHandler(std::function<void(const std::optional<ControlNotice>&)> handler) {
    std::uint64_t token = 0;
    runInGui([&] {
        token = detail::controlNotice().set(std::move(handler));
        const std::optional<ControlNotice> copy = last_notice();
        detail::controlNotice().invoke(copy);
    });
    return token;
}

bool showControlNotice(std::optional<ControlNotice> notice) {
    bool told = false;
    runInGui([&] {
        last_notice() = std::move(notice);
        const std::optional<ControlNotice> copy = last_notice();
        told = detail::controlNotice().invoke(copy);
    });
    return told;
}

}  // namespace zaqgui
