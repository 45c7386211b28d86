#pragma once
// The colours of a status by what it means, in the one place every widget, form and the
// theme read them: a light and a dark value for each role, the theme choosing which.
//
// A widget marked as changed, faulted or refused carries the mark as a property; one section
// of the application's style sheet, made here for the shade on screen, paints it.

#include <QString>

#include <string_view>

class QWidget;

namespace zaqgui {

enum class StatusRole { ok, warning, info, idle, fault };
// Which background the colours stand on; dark until a theme says otherwise.
enum class StatusShade { dark, light };

// "#rrggbb", lower case.
std::string_view statusColour(StatusRole role, StatusShade shade);
// In the shade the theme last chose.
std::string_view statusColour(StatusRole role);
QString statusQColour(StatusRole role);
// Set by the theme as it is applied (GUI thread); read from any thread.
void setStatusShade(StatusShade shade);
StatusShade statusShade();

// What a widget is marked as: a field's label changed but not applied (warning) or refused
// (fault), a bound widget whose line was refused (a frame and text in the fault colour).
enum class Mark { none, changed, fault, refused };
// The property the marks are keyed by; its value is "changed", "fault" or "refused", absent
// for none.
inline constexpr const char* mark_property = "zaqguiMark";

// Marks the widget and paints it at once (GUI thread). In a program whose application style
// sheet does not carry the marks yet (no theme applied), the first mark puts them there.
void setMark(QWidget* widget, Mark mark);
Mark markOf(const QWidget* widget);

// The application style sheet's section that paints the marks in the shade.
QString marksStyleSheet(StatusShade shade);
// Sets the application's style sheet to `sheet` followed by the marks in the shade on screen
// (GUI thread); the theme sets every sheet through here.
void setApplicationStyleSheet(const QString& sheet);

}  // namespace zaqgui
