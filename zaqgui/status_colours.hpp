#pragma once
// The colours of a status by what it means, in the one place every widget, form and the
// theme read them: a light and a dark value for each role, the theme choosing which.

#include <QString>

#include <string_view>

namespace zaqgui {

enum class StatusRole { ok, warning, info, idle, fault };
// Which background the colours stand on; dark until a theme says otherwise.
enum class StatusShade { dark, light };

// "#rrggbb", lower case.
std::string_view statusColour(StatusRole role, StatusShade shade);
// In the shade the theme last chose.
std::string_view statusColour(StatusRole role);
QString statusQColour(StatusRole role);
// The style sheet of a field's label marked in the role: "color:#RRGGBB; font-weight:bold;".
QString statusMark(StatusRole role);
// The style sheet a refused widget adds to its own: a frame and text in the fault colour.
QString refusedMark();
// Set by the theme as it is applied (GUI thread); read from any thread.
void setStatusShade(StatusShade shade);
StatusShade statusShade();

}  // namespace zaqgui
