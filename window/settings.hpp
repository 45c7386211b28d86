#pragma once
// What the main window and its rows look like: the settings under /settings/window and the
// small readers the window code shares. A key is the setting's path below /settings.

#include <string>
#include <string_view>

#include "infra/tree/path.hpp"

namespace window {

// "/settings/" followed by the key.
std::string settingPath(std::string_view key);
// The setting's text as stored; empty when it cannot be read.
std::string settingText(std::string_view key);
// A flag word; the fallback when the node is missing or holds none.
bool settingFlag(std::string_view key, bool fallback);
// An integer; the fallback when the node is missing or does not parse.
int settingInt(std::string_view key, int fallback);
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
