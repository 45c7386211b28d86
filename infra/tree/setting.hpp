#pragma once
// A setting's declaration, and its value read through it: every layer that reads a
// setting names the declaration, so its default is written once.

#include <cstdint>
#include <string>
#include <string_view>

#include "infra/tree/path.hpp"

namespace infra {

// What a setting's value must read as; text takes anything (or the choices).
enum class SettingKind { text, seconds, milliseconds, count, port, flag };

struct Setting {
    // A record names the fields it sets (`.path = …`); the others are empty.
    std::string_view path{};  // relative to /settings
    std::string_view default_value{};
    std::string_view title{};
    std::string_view description{};
    std::string_view choices{};  // allowed words separated by spaces; empty = free text
    std::string_view section{};
    SettingKind kind = SettingKind::text;
    // The whole numbers a seconds, milliseconds or count setting takes, both included.
    std::int64_t lowest = 0;
    std::int64_t highest = 0;
};

// A declared setting's value as it stands, read through its declaration: where the
// tree holds none, or none of the type asked for, the declared default.
path setting_address(const Setting& setting);
std::string setting_text(const Setting& setting);
// The text without its line ends.
std::string setting_line(const Setting& setting);
std::int64_t setting_integer(const Setting& setting);
double setting_number(const Setting& setting);
bool setting_flag(const Setting& setting);

}  // namespace infra
