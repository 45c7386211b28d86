#pragma once
// What the whole Qt application looks like: the dark and light Fusion palettes, or a
// stylesheet stored as a node under /themes. The setting `theme` says which; the module
// applies it when the front end is ready and again whenever it changes. Whichever it is, the
// application's style sheet ends with the status marks in its shade (zaqgui/status_colours.hpp).

#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/result.hpp"

class QApplication;

namespace infra {
class ExecContext;
}

namespace themes {

// Applies the theme now (GUI thread); false when nothing was applied.
bool applyTheme(std::string_view name);
void applyDarkPalette(QApplication* application);
void applyLightPalette(QApplication* application);
// "dark", "light", then the names under /themes in listing order.
std::vector<std::string> themeNames();
// The theme applyTheme last applied; "dark" before anything was.
std::string onScreenTheme();
// The `theme` verb.
infra::Result<int> runTheme(infra::ExecContext& context, const std::vector<std::string>& words);
void printThemeList(infra::ExecContext& context);

// Whether a stylesheet's first background colour is dark, which picks the palette beneath it.
bool darkBackground(std::string_view stylesheet);

// Keeps the module's library in a program that names nothing else of it.
int module_anchor();

}  // namespace themes
