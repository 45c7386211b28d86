/*
 * Lays out groups of tool widgets as one strip or as tabs. buildRibbon reads the setting when
 * called, so a later change does not touch a ribbon already built. It then either flattens the
 * leading and page widgets into a single ribbonStrip, or makes one strip for each page and puts
 * the leading and trailing widgets in a strip above the tabs. ribbonStrip builds the row,
 * scrolling or wrapping, and places the trailing widgets beside it.
 */
#include "zaqgui/panels/ribbon.hpp"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

#include "infra/tree/values.hpp"
#include "zaqgui/panels/face_info.hpp"
#include "zaqgui/strips.hpp"
#include "zaqgui/widgets/flow_layout.hpp"

namespace zaqgui {

namespace {

std::vector<QWidget*> ribbon_present(const std::vector<QWidget*>& widgets) {
    std::vector<QWidget*> kept;
    std::copy_if(widgets.begin(), widgets.end(), std::back_inserter(kept), [](QWidget* w) { return w != nullptr; });
    return kept;
}

}  // namespace

QScrollArea* scrollStrip(QWidget* widget) { return scrollingStrip(widget); }

QWidget* ribbonStrip(const std::vector<QWidget*>& tools, const std::vector<QWidget*>& trailing, RibbonRows rows) {
    auto* row = new QWidget;
    QWidget* strip = nullptr;
    if (rows == RibbonRows::wrap) {
        auto* flow = new FlowLayout(row);
        flow->setContentsMargins(2, 0, 2, 0);
        for (QWidget* tool : ribbon_present(tools)) flow->addWidget(tool);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        // The height follows from the width here: a narrower panel wraps the tools onto more rows,
        // and the surrounding layout has to ask for that height or the lower rows are cut off.
        policy.setHeightForWidth(true);
        row->setSizePolicy(policy);
        strip = row;
    } else {
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(2, 0, 2, 0);
        layout->setSpacing(6);
        for (QWidget* tool : ribbon_present(tools)) layout->addWidget(tool);
        layout->addStretch(1);
        strip = scrollStrip(row);
    }
    const std::vector<QWidget*> tail = ribbon_present(trailing);
    if (tail.empty()) return strip;
    auto* outer = new QWidget;
    auto* line = new QHBoxLayout(outer);
    line->setContentsMargins(0, 0, 2, 0);
    line->setSpacing(6);
    // Only the strip stretches; the trailing widgets sit outside the scrolling area and stay in
    // view however far the tools are scrolled.
    line->addWidget(strip, 1);
    for (QWidget* widget : tail) line->addWidget(widget, 0, Qt::AlignTop);
    // A scrolling strip has one height at every width, so it can be fixed; a wrapping one must
    // stay free to grow.
    if (rows == RibbonRows::scroll) outer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return outer;
}

QWidget* buildRibbon(const std::vector<QWidget*>& leading, const std::vector<RibbonPage>& pages,
                     const std::vector<QWidget*>& trailing, RibbonRows rows) {
    // A value written with a line end still says tabs.
    const bool tabs = infra::setting_line(ribbon_setting) == "tabs";
    const std::vector<QWidget*> lead = ribbon_present(leading);
    const std::vector<QWidget*> tail = ribbon_present(trailing);
    if (!tabs) {
        std::vector<QWidget*> all = lead;
        for (const RibbonPage& page : pages)
            for (QWidget* widget : ribbon_present(page.widgets)) all.push_back(widget);
        if (all.empty() && tail.empty()) return new QWidget;
        return ribbonStrip(all, tail, rows);
    }
    auto* outer = new QWidget;
    auto* column = new QVBoxLayout(outer);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(1);
    if (!lead.empty() || !tail.empty()) column->addWidget(ribbonStrip(lead, tail, rows), 0);
    auto* book = new QTabWidget;
    book->setDocumentMode(true);
    book->setObjectName(QStringLiteral("ribbon-pages"));
    for (const RibbonPage& page : pages) {
        const std::vector<QWidget*> widgets = ribbon_present(page.widgets);
        // A page with no usable widget gets no tab, so a tab's index can differ from its index in
        // pages.
        if (widgets.empty()) continue;
        book->addTab(ribbonStrip(widgets, {}, rows), page.title);
    }
    if (book->count() > 0) {
        if (rows == RibbonRows::scroll) book->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        column->addWidget(book);
    } else {
        // The book has not joined the column yet, so no parent would delete it.
        delete book;
    }
    return outer;
}

}  // namespace zaqgui
