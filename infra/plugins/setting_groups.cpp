/*
 * Works on groups of declared settings below a directory: copies them, publishes them with their
 * defaults, and reads them with a fallback. The list of declarations drives all of it, so nodes
 * that it does not name are neither copied nor reset.
 */
#include "infra/plugins/setting_groups.hpp"

#include "infra/plugins/settings.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/value.hpp"
#include "infra/tree/value_text.hpp"
#include "infra/tree/values.hpp"

namespace infra {

infra::Result<void> copy_settings(const path& destination, const path& source, Owner* owner,
                                  std::span<const Setting> declared) {
    if (source.is_root()) return {};
    for (const Setting& setting : declared) {
        path from = source / setting.path;
        // A setting missing at the source leaves the destination's as it is.
        if (!exists(from)) continue;
        auto text = INFRA_TRY(unchecked::read(from));
        auto written = put(destination / setting.path, text, owner);
        // Stops at the first failure; settings copied before it stay written.
        if (!written) return written;
    }
    return {};
}

infra::Result<void> publish_settings(const path& directory, Owner* owner, std::span<const Setting> declared) {
    auto made = unchecked::mkdirp(directory, owner, true);
    if (!made) return made;
    for (const Setting& setting : declared) {
        const path address = directory / setting.path;
        // Publishing over an existing group resets its values to the defaults.
        if (exists(address)) {
            INFRA_TRY(unchecked::write(address, setting.default_value));
            continue;
        }
        auto hung = unchecked::insert(address, settings::make_value(setting, ""), owner);
        if (hung) continue;
        // The insert may have failed because another publisher made the node first; then it only
        // needs the default.
        if (!exists(address)) return hung;
        INFRA_TRY(unchecked::write(address, setting.default_value));
    }
    return {};
}

std::string declared_default(std::span<const Setting> declared, std::string_view name) {
    for (const Setting& setting : declared)
        if (setting.path == name) return std::string(setting.default_value);
    return {};
}

std::string SettingGroup::text(std::string_view name, std::optional<std::string> fallback) const {
    // A caller's fallback outranks the declared default.
    std::string use = fallback ? std::move(*fallback) : declared_default(declared, name);
    return unchecked::text_or(dir / name, use);
}

bool SettingGroup::flag(std::string_view name, std::optional<bool> fallback) const {
    // A name that is not declared falls back to false.
    bool use = fallback ? *fallback : as_flag(declared_default(declared, name), false);
    return as_flag(unchecked::text_or(dir / name, ""), use);
}

double SettingGroup::number(std::string_view name, std::optional<double> fallback) const {
    double use = fallback ? *fallback : text_to_double(declared_default(declared, name), 0);
    return unchecked::number_or(dir / name, use);
}

}  // namespace infra
