#pragma once
// Privilege levels and the operations an access rule grades.

#include <cstdint>

namespace infra {

// A lower number means more rights.
enum class Privilege : std::uint8_t { root = 0, poweruser = 10, user = 20 };

// The checked operation; also the index into an `infra::Access`.
enum class AccessOp : std::uint8_t { read = 0, write = 1, exec = 2, remove = 3, create = 4, list = 5, show = 6 };

// A session's presentation: how questions are asked and how lists are drawn.
enum class Dialog : std::uint8_t { ui = 0, cli = 1 };
enum class Draw : std::uint8_t { cursor = 0, plain = 1 };

}  // namespace infra
