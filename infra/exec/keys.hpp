#pragma once
// A session's source of single key presses, which a front end lends to programs that
// read keys one at a time. Holding one keeps the terminal in single-key mode; dropping
// the last reference gives it back to line input.

#include <cstdint>
#include <optional>
#include <string>

namespace infra {

class Keys {
public:
    virtual ~Keys() = default;
    // A key's word ("up", "enter", "esc", "interrupt", "eof", ... or the typed text);
    // a negative timeout waits without limit; nothing when none came in time.
    virtual std::optional<std::string> next(double timeout_seconds) = 0;
    // The terminal's size; 0 when unknown.
    virtual std::uint64_t rows() = 0;
    virtual std::uint64_t columns() = 0;
};

}  // namespace infra
