/*
 * Throws the failures that guarded turns back into results.
 */
#include "zipfs/error.hpp"

#include <stdexcept>

namespace zipfs {

void fail(std::string_view text) { throw std::runtime_error("zip: " + std::string(text)); }

}  // namespace zipfs
