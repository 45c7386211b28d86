#pragma once
// The built-in command set.

#include <cstddef>

namespace commands {

// How many verbs the command files declared. The program calls it once so that
// the linker keeps the library whose static initialisation declares them.
std::size_t verb_count();

}  // namespace commands
