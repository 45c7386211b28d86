#include "zaqgui/widgets/verb_bar.hpp"

#include <QHBoxLayout>
#include <QPushButton>

#include "infra/exec/command_line.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/console_access.hpp"
#include "zaqgui/gui_utils.hpp"

namespace zaqgui {

struct VerbBar::Private {
    infra::path address;
    QHBoxLayout* layout = nullptr;
    std::vector<std::string> names;
    std::vector<QPushButton*> buttons;
};

VerbBar::VerbBar(infra::path address, QWidget* parent) : QWidget(parent), d(std::make_unique<Private>()) {
    d->address = std::move(address);
    d->layout = new QHBoxLayout(this);
    d->layout->setContentsMargins(0, 0, 0, 0);
    rebuild();
}

VerbBar::~VerbBar() = default;

void VerbBar::rebuild() {
    // Unchecked: the bound directory's verbs, listed to offer a button for each; a click is a console line.
    std::vector<std::string> names = infra::unchecked::list_names(d->address);
    if (names == d->names) return;
    d->names = std::move(names);
    while (QLayoutItem* item = d->layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    d->buttons.clear();
    for (const std::string& name : d->names) {
        const infra::path entry = d->address / name;
        auto* button = new QPushButton(toQString(name), this);
        const QString hint = toQString(infra::unchecked::stat(entry).hint);
        if (!hint.isEmpty()) button->setToolTip(hint);
        // Through the console's session, never as the program itself: its privilege and
        // holds decide, and what the verb prints lands in the console.
        connect(button, &QPushButton::clicked, button, [button, hint, entry, line = infra::quote_word(entry.str())] {
            // A verb a lower level put here does not run at this level by a click.
            if (auto trusted = ConsoleAccess().runs(entry); !trusted) {
                button->setToolTip(toQString(trusted.error()));
                return;
            }
            auto dispatched = runLineWaiting(line);
            button->setToolTip(dispatched ? hint : toQString(dispatched.error()));
        });
        d->layout->addWidget(button, 0);
        d->buttons.push_back(button);
    }
    d->layout->addStretch(1);
}

const infra::path& VerbBar::address() const { return d->address; }
std::vector<QPushButton*> VerbBar::buttons() const { return d->buttons; }

}  // namespace zaqgui
