#pragma once
// Groups of declared settings at an address: published with their defaults, copied,
// and read with the declared default as the fallback.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "infra/plugins/declarations.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace infra {

class Owner;

infra::Result<void> copy_settings(const path& destination, const path& source, Owner* owner,
                                  std::span<const Setting> declared);
infra::Result<void> publish_settings(const path& directory, Owner* owner, std::span<const Setting> declared);

std::string declared_default(std::span<const Setting> declared, std::string_view name);

struct SettingGroup {
    path dir;
    std::span<const Setting> declared;

    std::string text(std::string_view name, std::optional<std::string> fallback = std::nullopt) const;
    bool flag(std::string_view name, std::optional<bool> fallback = std::nullopt) const;
    double number(std::string_view name, std::optional<double> fallback = std::nullopt) const;
};

}  // namespace infra
