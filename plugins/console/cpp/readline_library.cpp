/*
 * Opens readline at run time and fills one table with the addresses of its functions and
 * variables, so that callers reach the library through pointers. The load runs once, on the first
 * request, and every caller gets the same outcome: a pointer to that one table, or the refusal
 * text.
 */
#include "plugins/console/cpp/readline_library.hpp"

#include <dlfcn.h>

#include <string>

namespace console {
namespace {

// Debian's libreadline8, the library the headers above come from.
constexpr const char* readline_file = "libreadline.so.8";

ReadlineLibrary api{};

// For a variable such as rl_point, dlsym gives the variable's address, so the table entry is a
// pointer to read or write through. Only the first name not found is kept for the message; the
// lookups after it still run.
template <typename T>
void find(void* library, const char* name, T& out, std::string& missing) {
    out = reinterpret_cast<T>(::dlsym(library, name));
    if (out == nullptr && missing.empty()) missing = name;
}

infra::Result<const ReadlineLibrary*> load() {
    void* library = ::dlopen(readline_file, RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        return infra::fail("line editing is unavailable: {} ({}); install the libreadline8 package", readline_file,
                           why ? why : "not found");
    }
    std::string missing;
    find(library, "rl_callback_handler_install", api.callback_handler_install, missing);
    find(library, "rl_callback_handler_remove", api.callback_handler_remove, missing);
    find(library, "rl_callback_read_char", api.callback_read_char, missing);
    find(library, "rl_bind_key", api.bind_key, missing);
    find(library, "rl_insert_text", api.insert_text, missing);
    find(library, "rl_replace_line", api.replace_line, missing);
    find(library, "rl_ding", api.ding, missing);
    find(library, "rl_on_new_line", api.on_new_line, missing);
    find(library, "rl_redisplay", api.redisplay, missing);
    find(library, "rl_clear_visible_line", api.clear_visible_line, missing);
    find(library, "rl_set_screen_size", api.set_screen_size, missing);
    find(library, "using_history", api.using_history, missing);
    find(library, "add_history", api.add_history, missing);
    find(library, "rl_line_buffer", api.line_buffer, missing);
    find(library, "rl_point", api.point, missing);
    find(library, "rl_end", api.end, missing);
    find(library, "rl_instream", api.instream, missing);
    find(library, "rl_outstream", api.outstream, missing);
    find(library, "rl_catch_signals", api.catch_signals, missing);
    // The table may be partly filled at this point, but its address is handed out only when every
    // name was found.
    if (!missing.empty()) {
        ::dlclose(library);
        return infra::fail("line editing is unavailable: {} lacks {}; install the libreadline8 package", readline_file,
                           missing);
    }
    return &api;  // the library stays loaded: its functions are bound to the terminal
}

}  // namespace

infra::Result<const ReadlineLibrary*> readline_library() {
    // A function-local static is initialised once even if threads race here. A failure is kept as
    // well, so installing the package helps only after a restart.
    static const infra::Result<const ReadlineLibrary*> loaded = load();
    return loaded;
}

}  // namespace console
