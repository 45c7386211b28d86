#pragma once
// What a Designer .ui may ask of the window, judged on its text before Qt's loader makes a
// widget of it: a .ui may come from anyone (a file an agent shared, a layout a person was
// sent), and the loader makes whatever it is told, however large or deep.

#include <cstddef>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QSize>

#include "infra/tree/result.hpp"

namespace infra {
class Node;
}  // namespace infra

namespace tools {

struct UiLimits {
    std::size_t most_bytes = std::size_t{1} << 20;
    int most_widgets = 2000;  // widgets, spacers and actions
    int most_layouts = 1000;
    int most_elements = 50000;  // every element: a combo box's items, a table's rows
    int deepest = 40;           // widgets and layouts inside one another
    // A text's rich-text markup: elements inside one another, and tables, whose layout
    // takes about twice as long for each table further in.
    int deepest_markup = 32;
    int deepest_tables = 4;
    // Characters of one text; rich text lays out in time of its length at every resize.
    int longest_text = 32768;
    // Sizes are clamped to it; an empty one clamps to a large screen.
    QSize screen;
};

// The document as the loader may take it: every size, margin and count clamped to the
// screen, the lengths in style sheets and in rich text's markup too, and any text a widget
// could read as rich text or Markdown that would load something (an image, a background, a
// linked style sheet, a style's url) turned into text that shows its markup. Past a limit,
// or where the document names a file or address to load (a pixmap, an icon, a url, a style
// sheet's url) or sets properties from a style sheet, where a text is longer or nests its
// markup deeper than the limits, or where a grid or form layout places an item past as many
// rows or columns as it has items, why it is refused.
infra::Result<QByteArray> boundedUi(std::string_view xml, const UiLimits& limits = {});

// The text of a node holding a layout, refused unread when it is larger than a layout may be.
infra::Result<std::string> readLayout(infra::Node& node, const UiLimits& limits = {});

}  // namespace tools
