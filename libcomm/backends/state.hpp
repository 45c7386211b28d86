// The connection state a stream backend keeps behind the runtime's void*: made with its
// abort signal ready, and given back after the backend's own teardown.
#ifndef LIBCOMM_BACKENDS_STATE_HPP
#define LIBCOMM_BACKENDS_STATE_HPP

#include "libcomm/backend.h"

#include <new>

namespace libcomm {

template <typename State>
using AbortOf = libcomm_signal& (*)(State&);

// A new state whose abort signal (abort_of(state)) is ready, or nullptr.
template <typename State>
State* new_state(AbortOf<State> abort_of)
{
    auto* s = new (std::nothrow) State;
    if (!s)
        return nullptr;
    if (libcomm_signal_init(&abort_of(*s)) != 0) {
        delete s;
        return nullptr;
    }
    return s;
}

// new_state into *out: 0, or -1 with nothing made.
template <typename State>
int create_state(void** out, AbortOf<State> abort_of)
{
    State* s = new_state<State>(abort_of);
    if (!s)
        return -1;
    *out = s;
    return 0;
}

// Closes the abort signal and frees a state made by new_state.
template <typename State>
void delete_state(State* s, AbortOf<State> abort_of)
{
    libcomm_signal_close(&abort_of(*s));
    delete s;
}

// Runs the backend's teardown, then delete_state, and clears *state.
template <typename State, typename Teardown>
void destroy_state(void** state, AbortOf<State> abort_of, Teardown teardown)
{
    auto* s = static_cast<State*>(*state);
    if (!s)
        return;
    teardown(*s);
    delete_state(s, abort_of);
    *state = nullptr;
}

}  // namespace libcomm

#endif
