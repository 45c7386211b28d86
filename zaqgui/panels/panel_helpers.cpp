/*
 * Small stateless helpers: the groupRow overloads end in the one taking a constant vector, which
 * alone creates a box or drops an unused one, and the others answer questions about a tree address
 * or turn text into numbers.
 */
#include "zaqgui/panels/panel_helpers.hpp"

#include <QCoreApplication>
#include <QGroupBox>
#include <QHBoxLayout>

#include "infra/tree/privilege.hpp"
#include "infra/tree/value_text.hpp"
#include "zaqgui/gui_utils.hpp"

namespace zaqgui {

QWidget* groupRow(const QString& title, const std::vector<QWidget*>& widgets) {
    auto* box = new QGroupBox(title);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(6, 2, 6, 2);
    layout->setSpacing(4);
    bool any = false;
    for (QWidget* widget : widgets) {
        if (!widget) continue;
        layout->addWidget(widget, 0);
        any = true;
    }
    if (any) return box;
    // No widget was added, so deleting the box takes none of the caller's widgets with it; its
    // layout goes too.
    delete box;
    return nullptr;
}

QWidget* groupRow(const QString& title, std::initializer_list<QWidget*> widgets) {
    return groupRow(title, std::vector<QWidget*>(widgets));
}

QWidget* groupRow(QWidget* parent, const QString& title, std::vector<QWidget*>& widgets,
                  std::initializer_list<QWidget*> more) {
    // The caller's vector grows here, nulls included and even when the result is null, so a second
    // call with the same vector would append again.
    widgets.insert(widgets.end(), more.begin(), more.end());
    QWidget* box = groupRow(title, widgets);
    if (box) box->setParent(parent);
    return box;
}

// For example /a/b/c gives /a, and /a/b gives /.
infra::path grandparentOf(const infra::path& address) {
    if (address.is_root()) return address;
    const infra::path parent = address.parent();
    if (parent.is_root()) return parent;
    return parent.parent();
}

std::string leaseNote(const infra::path& address) {
    const auto lease = infra::lease_at(address);
    if (!lease) return {};
    if (!lease->what.empty()) return lease->what;
    return QCoreApplication::translate("zaqgui", "Reserved by %1").arg(toQString(lease->holder)).toStdString();
}

std::optional<double> asNumber(std::string_view text) { return infra::as_number(text); }

std::int64_t asInteger(std::string_view text, int fallback) { return infra::as_integer(text, fallback); }

}  // namespace zaqgui
