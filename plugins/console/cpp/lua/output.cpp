// print, warnings, and commands run on a script's behalf with or without capture.
#include "plugins/console/cpp/lua/output.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "infra/exec/invoke.hpp"
#include "infra/exec/log.hpp"
#include "infra/plugins/settings.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/values.hpp"
#include "infra/tree/watch.hpp"
#include "plugins/console/cpp/lua/frame.hpp"
#include "plugins/console/cpp/lua/library.hpp"
#include "plugins/console/cpp/lua/settings.hpp"

namespace console::lua {

namespace {

// Sends what a script prints, warns and runs to its session instead of the process's own streams.
// install_warnings and install_print hook a Lua state. Print and write calls then go to the node
// of the current context, while warning pieces gather in one buffer until the message ends and is
// logged. run_and_push runs a command in that same context, or in a child context whose output is
// a LuaCapture, and turns the InvokeResult into Lua results. During a capture the engine is
// redirected to the child, so the redirect must be undone before the child is destroyed.
constexpr std::size_t warning_room = 4096;

// Plain data inside a Lua userdata, so no constructor or destructor runs for it. length stays
// within 0 to warning_room, and text has no terminating zero.
struct WarningBuffer {
    bool on;
    bool continuing;
    bool truncated;
    std::uint64_t length;
    char text[warning_room];
};

// The private registry key of the buffer.
const char warning_key = 0;

void warning(void* data, const char* piece, int continues) {
    auto* buffer = static_cast<WarningBuffer*>(data);
    std::string_view text(piece ? piece : "");
    // Only a message made of a single piece can be a control message. With warn("a", "@on") the
    // second piece arrives while continuing is set, so it is ordinary text. An unknown word after
    // the @ is dropped without being logged.
    if (!buffer->continuing && !continues && text.starts_with('@')) {
        if (text == "@on") buffer->on = true;
        if (text == "@off") buffer->on = false;
        return;
    }
    if (!buffer->on) {
        // Tracked even while warnings are off, or the tail of a split message could be mistaken
        // for a control message.
        buffer->continuing = continues != 0;
        return;
    }
    // Cannot wrap, because take never exceeds room. With 4090 bytes stored, a piece of 10 has room
    // for 6, sets truncated, and later pieces of that message add nothing.
    std::size_t room = warning_room - buffer->length;
    std::size_t take = text.size() < room ? text.size() : room;
    std::memcpy(buffer->text + buffer->length, text.data(), take);
    buffer->length += take;
    if (take < text.size()) buffer->truncated = true;
    buffer->continuing = continues != 0;
    if (continues) return;
    std::string line(buffer->text, buffer->length);
    if (buffer->truncated) line += " [warning truncated at 4096 bytes]";
    // Reset before logging, so a log call that throws still leaves the buffer empty for the next
    // message.
    buffer->length = 0;
    buffer->truncated = false;
    try {
        infra::log("lua", line, infra::LogLevel::warning);
    } catch (...) {
        // A warning must never raise into the interpreter.
    }
}

// Lua reports errors in finalizers as warnings, so one may still come while the state closes.
// Unhooking here keeps it from reaching a buffer that is being freed.
int warning_buffer_gc(lua_State* L) {
    lua_setwarnf(L, nullptr, nullptr);
    return 0;
}

int l_print(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    int n = lua_gettop(L);
    std::string line;
    for (int i = 1; i <= n; ++i) {
        if (i > 1) line += '\t';
        line += to_text(L, i);
    }
    // The whole line goes out in one write, and a call without arguments prints just the line end.
    // A failed write is dropped, so print does not raise for it.
    line += '\n';
    if (context.out && context.out->node) (void)context.out->node->write(line);
    return 0;
}

// io.write and io.stdout:write go to the session's output like print: the process's own
// standard output is not the console in the window, a pipe or an agent's session.
void write_console(lua_State* L, int first) {
    infra::ExecContext& context = context_of(L);
    std::string text;
    for (int i = first, n = lua_gettop(L); i <= n; ++i) {
        std::size_t length = 0;
        // Accepts strings and numbers and raises for other types. The pieces are gathered first,
        // so a bad third argument means the first two are not written either.
        const char* piece = luaL_checklstring(L, i, &length);
        text.append(piece, length);
    }
    if (!text.empty() && context.out && context.out->node) (void)context.out->node->write(text);
}

// Upvalue 1: io.stdout.
int l_io_write(lua_State* L) {
    write_console(L, 1);
    // Returning the file allows chaining, as in io.write("a"):write("b").
    lua_pushvalue(L, lua_upvalueindex(1));
    return 1;
}

// Upvalues: the files' own write, io.stdout.
int l_file_write(lua_State* L) {
    if (lua_rawequal(L, 1, lua_upvalueindex(2)) == 0) {
        lua_pushvalue(L, lua_upvalueindex(1));
        // For f:write("x", "y") the stack becomes write, f, x, y, so the top is 4 and the call
        // takes 3 arguments. The call replaces all of them with its results, which makes the new
        // top the number of results.
        lua_insert(L, 1);
        lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
        return lua_gettop(L);
    }
    write_console(L, 2);
    lua_settop(L, 1);
    return 1;
}

// Complete SGR sequences go, and the trailing line ends.
std::string strip_sgr(std::string_view text) {
    std::string plain = infra::strip_colours(text);
    while (!plain.empty() && (plain.back() == '\n' || plain.back() == '\r')) plain.pop_back();
    return plain;
}

// The last line a command printed as an error, seen as it is written to the session.
class PrintedError {
public:
    void seen(std::string_view text) {
        const std::optional<std::string_view> last = infra::last_error_line(text);
        if (!last) return;
        std::string reason = strip_sgr(*last);
        if (reason.empty()) return;
        std::lock_guard lock(mutex_);
        line_ = std::move(reason);
    }
    std::string line() const {
        std::lock_guard lock(mutex_);
        return line_;
    }

private:
    mutable std::mutex mutex_;
    std::string line_;
};

// A verb that printed its reason and returned a status failed for that reason.
void give_printed_reason(infra::InvokeResult& result, const std::string& printed) {
    // An error that already carries a reason stands; the printed line only fills in for one that
    // has none.
    if (!printed.empty() && infra::reasonless_error(result.error)) result.error = printed;
}

}  // namespace

LuaCapture::LuaCapture(std::uint64_t limit) : limit_(limit) {}

infra::Result<void> LuaCapture::write(std::string_view text) {
    std::lock_guard lock(mutex_);
    // A write is taken whole or refused whole. With a limit of 10 and 8 bytes held, 2 more fit but
    // 3 are refused, and after that even a single byte is refused.
    if (!overflowed_ && buffer_.size() + text.size() <= limit_) {
        buffer_.append(text);
        return {};
    }
    overflowed_ = true;
    return infra::fail("Lua capture byte limit exceeded");
}

std::pair<std::string, bool> LuaCapture::taken() const {
    std::lock_guard lock(mutex_);
    return {buffer_, overflowed_};
}

void install_warnings(lua_State* L) {
    auto* buffer = static_cast<WarningBuffer*>(lua_newuserdatauv(L, sizeof(WarningBuffer), 0));
    std::memset(buffer, 0, sizeof *buffer);
    // Warnings start switched on, so a script needs no warn("@on") to have them logged.
    buffer->on = true;
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, warning_buffer_gc);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    // Lua's warning hook holds only a raw pointer, so this registry entry is what keeps the
    // collector from freeing the buffer while it is in use.
    lua_rawsetp(L, LUA_REGISTRYINDEX, &warning_key);
    lua_setwarnf(L, warning, buffer);
}

void install_print(lua_State* L) {
    lua_pushcfunction(L, &guarded<l_print>);
    lua_setglobal(L, "print");

    lua_getglobal(L, "io");
    // Without an io library only print is replaced.
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    const int io = lua_gettop(L);
    lua_getfield(L, io, "stdout");
    const int out = lua_gettop(L);
    lua_pushvalue(L, out);
    lua_pushcclosure(L, &guarded<l_io_write>, 1);
    lua_setfield(L, io, "write");
    // Files share one method table: its write keeps serving every file but stdout.
    if (lua_getmetatable(L, out) != 0 && lua_getfield(L, -1, "__index") == LUA_TTABLE) {
        const int methods = lua_gettop(L);
        // The original write becomes the first upvalue before its field is overwritten, since
        // l_file_write still needs it for other files.
        lua_getfield(L, methods, "write");
        lua_pushvalue(L, out);
        lua_pushcclosure(L, &guarded<l_file_write>, 2);
        lua_setfield(L, methods, "write");
    }
    // Drops whatever the branches above left behind, however far they got.
    lua_settop(L, io - 1);
}

// Fields without a value are left out and read as nil in the script. The fourth slot is for
// output_ansi, which a capture adds.
void push_report(lua_State* L, const infra::InvokeResult& result) {
    lua_createtable(L, 0, 4);
    if (result.has_status) {
        lua_pushinteger(L, result.status);
        lua_setfield(L, -2, "status");
    }
    if (result.answer) {
        push_text(L, result.answer->str());
        lua_setfield(L, -2, "address");
    }
    if (!result.error.empty()) {
        push_text(L, result.error);
        lua_setfield(L, -2, "error");
    }
}

// Without capture or report a success pushes just the status. With report it pushes status or nil,
// error or nil, and the report. A capture pushes three results whatever report says: status, plain
// output and report, or nil, reason and report.
int run_and_push(lua_State* L, const Command& command, bool capture, bool report, FailedWith failed) {
    infra::ExecContext& context = context_of(L);
    // A failure with a reason answers nil and the reason, whatever status it ended on.
    const auto answers_status = [failed](const infra::InvokeResult& result) {
        // A command ending on status 2 with an error answers 2 under FailedWith::status and nil
        // under FailedWith::nil. With no error the status is answered in both modes.
        return result.has_status && (failed == FailedWith::status || result.error.empty());
    };
    const bool own_reason = failed == FailedWith::nil;
    if (!capture) {
        // Shared with the watch callback, so the object lives as long as either side still holds
        // it.
        auto printed = std::make_shared<PrintedError>();
        infra::Watch watch;
        if (own_reason && context.out && context.out->node)
            watch = context.out->node->add_watch(
                [printed](const infra::Event& event) {
                    if (event.kind == infra::event_kind::written) printed->seen(event.data);
                },
                infra::WatchFilter{.kinds = {infra::event_kind::written}});
        infra::InvokeResult result = infra::run_reported(context, command);
        // Cancelled before the line is read, so that later output in the session is not taken for
        // this command's reason.
        watch.cancel();
        if (own_reason) give_printed_reason(result, printed->line());
        if (report) {
            if (answers_status(result))
                lua_pushinteger(L, result.status);
            else
                lua_pushnil(L);
            if (result.error.empty())
                lua_pushnil(L);
            else
                push_text(L, result.error);
            push_report(L, result);
            return 3;
        }
        if (answers_status(result)) {
            lua_pushinteger(L, result.status);
            return 1;
        }
        return fail(L, result.error);
    }

    std::int64_t limit = infra::setting_integer(capture_max);
    // Checked before the command starts, so a bad setting has no side effects. The upper bound is
    // 64 MiB.
    if (limit < 1 || limit > 67108864) return fail(L, "lua/capture-max-bytes must be between 1 and 67108864");
    auto sink = std::make_shared<LuaCapture>(static_cast<std::uint64_t>(limit));
    infra::InvokeResult result;
    {
        infra::ExecContext child(context, std::make_shared<infra::Out>(sink));
        Engine* engine = engine_of(L);
        infra::ExecContext* previous = engine->redirect(&child);
        // Restores the previous context even when the command throws. It is declared after child
        // and so destroyed first, which keeps the engine from pointing at a dead context. In a
        // nested capture, previous is the outer capture's child.
        struct Back {
            Engine* engine;
            infra::ExecContext* previous;
            ~Back() { engine->redirect(previous); }
        } back{engine, previous};
        result = infra::run_reported(child, command);
    }
    auto [buffer, overflowed] = sink->taken();
    if (own_reason) {
        // The output is already complete here, so one pass over the buffer does the work of the
        // watch.
        PrintedError printed;
        printed.seen(buffer);
        give_printed_reason(result, printed.line());
    }
    if (overflowed) {
        // Comes after the printed reason so that the overflow wins. Clearing has_status forces the
        // nil answer in both modes and leaves the status out of the report.
        result.has_status = false;
        result.error = "Lua capture byte limit exceeded; use a stream or file for large output";
    }
    if (answers_status(result)) {
        lua_pushinteger(L, result.status);
        push_text(L, strip_sgr(buffer));
    } else {
        lua_pushnil(L);
        push_text(L, result.error);
    }
    push_report(L, result);
    push_text(L, buffer);
    // Set on success and failure alike, with colours and trailing line ends kept, so a failed
    // command's output still reaches the script.
    lua_setfield(L, -2, "output_ansi");
    return 3;
}

}  // namespace console::lua
