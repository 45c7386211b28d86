#pragma once
// Typed access to the values at addresses: reads fall back, writes report.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "infra/tree/node.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/value_text.hpp"

namespace infra {

class Owner;

// Reads that ask no session's rights and hide a missing or unreadable value behind the
// fallback; a front end that reads for a person says why it may, or reads through infra::checked.
namespace unchecked {
std::string text_or(const path& address, std::string_view fallback);
std::string text_line_or(const path& address, std::string_view fallback);
double number_or(const path& address, double fallback);
std::int64_t integer_or(const path& address, std::int64_t fallback);
bool flag_or(const path& address, bool fallback);
}  // namespace unchecked
// The number of the first candidate that exists under the directory.
std::optional<double> first_number(const path& directory, std::span<const std::string_view> names);

// Writes an existing node, else makes a value there.
infra::Result<void> put(const path& address, std::string_view text, Owner* owner);
// Like put, but a new node is described by the note before it hangs.
infra::Result<void> publish(const path& address, std::string_view text, Owner* owner, Meta note);
// A temporary value: the previous text comes back on destruction unless someone
// changed the value meanwhile.
class ValueOverride {
public:
    ValueOverride(path address, std::string_view text);
    ~ValueOverride();
    ValueOverride(const ValueOverride&) = delete;
    ValueOverride& operator=(const ValueOverride&) = delete;

    bool applied() const noexcept { return applied_; }
    bool armed() const noexcept { return armed_; }

private:
    path address_;
    std::string previous_;
    std::uint64_t revision_ = 0;
    bool armed_ = false;
    bool applied_ = false;
};

}  // namespace infra
