#pragma once
// Single key presses for programs that read them ("up", "enter", "q", "eof" ...).

#include <cstdint>
#include <optional>
#include <string>

namespace console {

class Keys {
public:
    virtual ~Keys() = default;
    // A negative timeout waits without limit; nothing when none came in time.
    virtual std::optional<std::string> next(double timeout_seconds) = 0;
    virtual std::uint64_t rows() = 0;
    virtual std::uint64_t columns() = 0;
};

}  // namespace console
