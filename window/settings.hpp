#pragma once
// What the main window and its rows look like: the settings under /settings/window and the
// small readers the window code shares. A key is the setting's path below /settings.

#include <string>
#include <string_view>

#include "infra/tree/path.hpp"
#include "infra/tree/setting.hpp"

namespace window {

// The window's own settings, read through these declarations (infra::setting_flag and kin).
extern const infra::Setting layout_setting;
extern const infra::Setting console_min_setting;
extern const infra::Setting console_collapsible_setting;
extern const infra::Setting console_hidden_setting;
extern const infra::Setting tabs_source_setting;
extern const infra::Setting tabs_closable_setting;
extern const infra::Setting remember_geometry_setting;
extern const infra::Setting faces_on_connect_setting;
extern const infra::Setting status_bar_enabled_setting;
extern const infra::Setting status_bar_source_setting;
extern const infra::Setting status_bar_progress_setting;
extern const infra::Setting status_bar_identity_setting;
extern const infra::Setting status_bar_separator_setting;
extern const infra::Setting status_bar_version_setting;
// The caption of the toolbar's connect button, which the panel area's start names.
extern const infra::Setting toolbar_connect_caption_setting;

// "/settings/" followed by the key.
std::string settingPath(std::string_view key);
// A whole-number setting that fits an int; the declared default when it does not.
int settingInt(const infra::Setting& setting);
// The text of base/name as read, empty on any failure.
std::string readChild(const infra::path& base, std::string_view name);
// A link's target one step on ("/" when it cannot be worked out), an existing node's own
// address, "/" for anything else.
infra::path resolveAddress(const infra::path& address);
// /panels/current, where the panel tabs say which panel is in front.
infra::path currentPanelNode();

// Declares the window settings once; the module calls it at static initialisation.
void declareSettings();
// A toolbar entry's command and menu decide what a person's click runs at the console's
// privilege, so below poweruser nobody may change them or add entries.
void guardToolbarEntries();

}  // namespace window
