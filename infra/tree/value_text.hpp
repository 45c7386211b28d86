#pragma once
// Text conversions shared by every reader of values: one set of rules, so a
// text accepted here is accepted by scripts, widgets and settings alike.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/result.hpp"

namespace infra {

// Tab, line feed, carriage return and space; vertical tab and form feed are not blank.
std::string_view trim(std::string_view text);

// General-format double from [first, last); the first unconsumed character, or
// null when no number starts there. An out-of-range text stores an infinity.
const char* parse_double(const char* first, const char* last, double& out);

// The whole trimmed text as a finite number.
std::optional<double> as_number(std::string_view text);
double text_to_double(std::string_view text, double fallback);
// Decimal digits as a signed 64-bit value; other numbers truncated toward zero.
std::int64_t as_integer(std::string_view text, std::int64_t fallback);
// 1 on yes true / 0 off no false, any case, blanks around allowed.
bool as_flag(std::string_view text, bool fallback);

// Runs between blanks and commas.
std::vector<std::string> split_words(std::string_view text);
infra::Result<std::vector<double>> parse_samples(std::string_view text);
std::vector<double> try_parse_samples(std::string_view text);
std::string format_samples(std::span<const double> samples, bool whole);

std::string compact_number(double x);
// A rate for people: "1.23M", "4.5k" or "17".
inline std::string rate_text(double value) { return compact_number(value); }
// Current UTC wall time, whole seconds, "YYYY-MM-DD HH:MM:SS".
std::string now_text();
std::string end_with_newline(std::string text);
// FIPS 180-4 SHA-256 of the bytes, 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

}  // namespace infra
