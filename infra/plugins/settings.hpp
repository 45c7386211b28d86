#pragma once
// Settings: their description as metadata, and their persistence in the settings
// file. The file holds "path = value" lines, sorted, only for values that differ
// from their declared default; "@hex:" encodes values that would not survive a line.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "infra/tree/node.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/setting.hpp"

namespace infra {

class MemValue;

namespace settings {

// caption = title, hint = description, "settings.default" and, with choices,
// "settings.choices".
Meta make_meta(const Setting& setting, std::string_view section);
// The setting's node, holding its default: with choices, a value that takes only
// those words ("'{}' is not one of: {}"); with a kind, only values of that kind. A
// refusal starts with the address when one is given.
std::shared_ptr<MemValue> make_value(const Setting& setting, std::string_view section, std::string_view address = {});
// Why the text is not a value of the setting's kind, or empty when it is.
std::string kind_refusal(const Setting& setting, std::string_view text);
// Whether a declaration names this path below /settings.
bool is_declared(std::string_view relative);

// Binds /settings of the live tree to the file: loads it, watches /settings and
// rewrites the whole file after every change. Values for settings that do not exist
// yet stay pending (and in the file) until their node appears.
infra::Result<void> persist_to(std::filesystem::path file);
// Ends the binding of the live tree, so no write follows its teardown.
void detach();
// Ends the binding in force, whatever tree it belongs to.
void stop();
infra::Result<void> save_now();
// The bound file, or an empty path.
std::filesystem::path bound_file();

}  // namespace settings
}  // namespace infra
