/*
 * Reads a setting from the tree on every call, passing the declared default, parsed to the
 * requested type, as the fallback.
 */
#include "infra/tree/setting.hpp"

#include "infra/tree/value_text.hpp"
#include "infra/tree/values.hpp"

namespace infra {

// A declaration holds its path without the /settings prefix, which is joined on here for every
// reader.
path setting_address(const Setting& setting) { return path("/settings") / setting.path; }

std::string setting_text(const Setting& setting) {
    return unchecked::text_or(setting_address(setting), setting.default_value);
}

std::string setting_line(const Setting& setting) {
    return unchecked::text_line_or(setting_address(setting), setting.default_value);
}

std::int64_t setting_integer(const Setting& setting) {
    // The default is declared as text, so it is parsed on each call.
    return unchecked::integer_or(setting_address(setting), as_integer(setting.default_value, 0));
}

double setting_number(const Setting& setting) {
    return unchecked::number_or(setting_address(setting), text_to_double(setting.default_value, 0));
}

bool setting_flag(const Setting& setting) {
    return unchecked::flag_or(setting_address(setting), as_flag(setting.default_value, false));
}

}  // namespace infra
