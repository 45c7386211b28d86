#pragma once
// The files compiled into the program from the shipped/ folder.

#include <cstddef>

namespace shipped {

// How many files were declared. The program calls it once so that the linker
// keeps the object whose static initialisation declares them.
std::size_t file_count();

}  // namespace shipped
