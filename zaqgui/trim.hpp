#pragma once
// The one trailing-blank trim of the GUI's texts; without Qt, so the declarations use it too.

#include <string_view>

namespace zaqgui {

// Without trailing spaces, carriage returns and line feeds; a tab is kept, as it can be data.
// The view is into the text given: keep that text alive while the view is used.
constexpr std::string_view trim_end(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

}  // namespace zaqgui
