#pragma once
// Functions that live in a library loaded on first use (the window's widgets): the program
// declares at once what that library offers, and calls it through these, which load the
// library the first time something is needed. The library hands its functions over by name
// at its static initialisation; a program that links it has them from the start.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "infra/tree/result.hpp"

namespace infra {

class ExecContext;
class NodeRef;
class Owner;
class path;

using ProvidedFunction = void (*)();

// The libraries' files, each a path or a name looked for beside the program and then by the
// loader's search: the first is loaded at the first call through a deferred function, each
// later one only when a name is still missing from those before it. Set once at start-up,
// before a thread calls through a deferred function.
void set_deferred_libraries(std::vector<std::string> file_names);

// What the first library needs before it can load (Qt's libraries for the window's) loaded on a
// thread of its own as the libraries will be, then `after` run there (a warm-up of what they
// will first want), while the program goes on with its start: the first load of a library
// waits for those loads, await_warm_up() for all of it. Only libraries whose loading touches
// nothing of the program's (system libraries) belong here; one that does not load is left to
// the library's own load to report. Once, before the first call through a deferred function.
void warm_up_deferred(std::vector<std::string> file_names, std::function<void()> after);
// Returns once the warm-up is done, at once where none was started.
void await_warm_up();

// Called at the library's static initialisation; the same name twice keeps the first.
void provide_function(std::string_view name, ProvidedFunction function);

template <typename F>
requires std::is_function_v<F>
void provide(std::string_view name, F* function) {
    provide_function(name, reinterpret_cast<ProvidedFunction>(function));
}

// The function provided under the name, loading the library first when nothing has; the
// refusal says why the library did not load or what it lacked. A failed load is tried again
// by the next call.
Result<ProvidedFunction> provided(std::string_view name);
template <typename F>
requires std::is_function_v<F> Result<F*> provided_as(std::string_view name) {
    Result<ProvidedFunction> found = provided(name);
    if (!found) return fail(std::move(found.error()));
    return reinterpret_cast<F*>(*found);
}
// Without loading anything: null when nothing provided it yet.
ProvidedFunction provided_already(std::string_view name);

template <std::size_t N>
struct ProvidedName {
    constexpr ProvidedName(const char (&text)[N]) { std::copy_n(text, N, chars); }
    constexpr std::string_view view() const { return {chars, N - 1}; }
    char chars[N]{};
};

template <ProvidedName Name, typename Signature>
struct Deferred;

// Deferred<"name", Result<int>(ExecContext&, const std::vector<std::string>&)>::call is a
// plain function pointer of the provided function's type, for a verb, a kind's maker or any
// record that holds one.
template <ProvidedName Name, typename R, typename... A>
struct Deferred<Name, R(A...)> {
    static R call(A... args) {
        Result<ProvidedFunction> found = provided(Name.view());
        if (!found) return fail(std::move(found.error()));
        return reinterpret_cast<R (*)(A...)>(*found)(std::forward<A>(args)...);
    }
    // For a hook that matters only once the library is there (under a window): loads nothing.
    static void if_present(A... args) requires std::is_void_v<R> {
        if (ProvidedFunction found = provided_already(Name.view()))
            reinterpret_cast<void (*)(A...)>(found)(std::forward<A>(args)...);
    }
};

// A verb's body and a kind's maker that the library provides under the name.
using VerbSignature = Result<int>(ExecContext&, const std::vector<std::string>&);
using KindSignature = Result<std::shared_ptr<void>>(const NodeRef&, const path&, Owner&,
                                                    const std::vector<std::string>&);
template <ProvidedName Name>
inline constexpr auto deferred_verb = &Deferred<Name, VerbSignature>::call;
template <ProvidedName Name>
inline constexpr auto deferred_kind = &Deferred<Name, KindSignature>::call;

}  // namespace infra
