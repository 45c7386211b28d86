#pragma once
// What a setting's node says of its declaration, kept among its metadata's extra entries: the
// settings store, the console and the window read and write them by these names alone.

#include <string>
#include <string_view>
#include <utility>

#include "infra/tree/node.hpp"

namespace infra {

enum class SettingMeta {
    default_value,  // the declared default, against which the settings file keeps only changes
    choices,        // the words it takes, separated by blanks
    hidden,         // "1": left out of the settings window
};

constexpr std::string_view setting_meta_key(SettingMeta entry) {
    switch (entry) {
    case SettingMeta::default_value: return "settings.default";
    case SettingMeta::choices: return "settings.choices";
    case SettingMeta::hidden: return "settings.hidden";
    }
    return {};
}

// The entry's text, or null where the node has none.
inline const std::string* setting_meta(const Meta& meta, SettingMeta entry) {
    auto found = meta.extra.find(std::string(setting_meta_key(entry)));
    return found == meta.extra.end() ? nullptr : &found->second;
}

inline std::string* setting_meta(Meta& meta, SettingMeta entry) {
    auto found = meta.extra.find(std::string(setting_meta_key(entry)));
    return found == meta.extra.end() ? nullptr : &found->second;
}

inline void set_setting_meta(Meta& meta, SettingMeta entry, std::string text) {
    meta.extra[std::string(setting_meta_key(entry))] = std::move(text);
}

inline void erase_setting_meta(Meta& meta, SettingMeta entry) {
    meta.extra.erase(std::string(setting_meta_key(entry)));
}

}  // namespace infra
