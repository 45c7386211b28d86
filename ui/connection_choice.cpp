/*
 * Lets the person choose between probing every protocol and binding one named profile at a unit
 * address, and stores that choice in two settings. The widget reads both settings once, while it
 * is built, keeps its note and enabled boxes in step through refresh(), and writes only from
 * apply(), which runs when the dialog around it is accepted. list_bindable_protocols() fills its
 * combo box and choice_label() words its note. The factory at the end is registered during static
 * initialisation, under the name a panel kind can ask for.
 */
#include "ui/connection_choice.hpp"

#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QLabel>
#include <QRadioButton>
#include <QShowEvent>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QWidget>

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "infra/exec/log.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/deferred.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/setting.hpp"
#include "infra/tree/values.hpp"
#include "plugins/devices/cpp/commands/protocols.hpp"
#include "tools/catalog.hpp"
#include "zaqgui/block/number_editor.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/panels/faces.hpp"
#include "zaqgui/panels/node_panel.hpp"

// Unchecked reads (infra::unchecked::*_or): the dialog's own settings and the shipped profiles, read to offer a choice;
// connecting is a console line.

namespace ui {

namespace {

// Holds "automatic" or the full address of a profile. An empty value counts as "automatic" when it
// is read back.
const infra::path manual_setting("/settings/probe/manual");
// The chooser saves only when the dialog that hosts it is accepted.
class ConnectionChoice : public QWidget {
public:
    explicit ConnectionChoice(const infra::path& /*about*/) {
        auto* layout = new QVBoxLayout(this);
        auto* intro = new QLabel(tr("Most instruments say who they are when a cable comes up. One that cannot — a "
                                    "Modbus slave has no such register — has to be named."),
                                 this);
        intro->setWordWrap(true);
        layout->addWidget(intro);
        ask_ = new QRadioButton(tr("Ask every protocol what is on the cable"), this);
        bind_ = new QRadioButton(tr("Bind one that cannot be asked"), this);
        ask_->setObjectName(QStringLiteral("connection-ask"));
        bind_->setObjectName(QStringLiteral("connection-bind"));
        layout->addWidget(ask_);
        layout->addWidget(bind_);

        instrument_ = new QComboBox(this);
        instrument_->setObjectName(QStringLiteral("connection-instrument"));
        // Each item shows the profile's bare name and carries its full address as data. The
        // address is what gets stored, since two protocols may have profiles of the same name.
        for (const infra::path& profile : list_bindable_protocols())
            instrument_->addItem(zaqgui::toQString(profile.name()), zaqgui::toQString(profile.str()));
        // Its own box, not one bound to the setting: the setting is written only when the dialog is accepted.
        // The setting takes any address a protocol may mean; the buses that bind by hand number their units
        // 1 to 247.
        zaqgui::NumberSpec unit = zaqgui::numberSpecOf(dev::manual_address_setting);
        // The limits can only narrow what the setting declares: a range of 0 to 255 becomes 1 to
        // 247, while 5 to 100 stays as it is.
        unit.low = std::max(unit.low, 1.0);
        unit.high = std::min(unit.high, 247.0);
        address_ = new QSpinBox(this);
        address_->setObjectName(QStringLiteral("connection-address"));
        zaqgui::setWholeRange(address_, unit);
        address_->setToolTip(tr("the unit address on that bus"));
        auto* form = new QFormLayout;
        form->addRow(tr("Instrument:"), instrument_);
        form->addRow(tr("Address:"), address_);
        layout->addLayout(form, 0);
        note_ = new QLabel(this);
        note_->setObjectName(QStringLiteral("connection-note"));
        note_->setWordWrap(true);
        note_->setTextFormat(Qt::PlainText);
        layout->addWidget(note_);
        layout->addStretch(1);

        const std::string stored = infra::unchecked::text_line_or(manual_setting, "");
        QString gone;
        if (stored.empty() || stored == "automatic") {
            ask_->setChecked(true);
        } else {
            // The full address is tried first, then the bare name, so a setting that holds only a
            // name still finds its profile. Where several protocols share that name, the first one
            // listed is taken.
            int index = instrument_->findData(zaqgui::toQString(stored));
            if (index < 0) index = instrument_->findText(zaqgui::toQString(stored), Qt::MatchExactly);
            if (index >= 0) {
                bind_->setChecked(true);
                instrument_->setCurrentIndex(index);
            } else {
                // Binding whatever stands first would name an instrument nobody chose.
                ask_->setChecked(true);
                gone = tr("%1: no longer registered — pick one, or ask every protocol").arg(zaqgui::toQString(stored));
            }
        }
        // Clamped as a 64-bit value before the cast, so a large stored number cannot wrap into a
        // valid-looking address. With an upper limit of 247, a stored 300 shows as 247.
        address_->setValue(static_cast<int>(std::clamp<std::int64_t>(
            infra::setting_integer(dev::manual_address_setting), address_->minimum(), address_->maximum())));

        // Connected after the stored choice is in place, so the single refresh() below draws the
        // first state. One radio button is enough to watch: the two exclude each other, so
        // choosing either one toggles this one.
        connect(bind_, &QRadioButton::toggled, this, [this] { refresh(); });
        connect(instrument_, &QComboBox::currentTextChanged, this, [this] { refresh(); });
        refresh();
        if (instrument_->count() == 0) {
            bind_->setEnabled(false);
            bind_->setToolTip(tr("no family in this build declares an instrument that has to be named"));
            ask_->setChecked(true);
        }
        // Must follow refresh(), which writes the note itself. The message stays until the next
        // toggle or selection replaces it.
        if (!gone.isEmpty()) note_->setText(gone);
    }

protected:
    // The dialog is looked up here because the constructor runs before the widget has been placed
    // in any window. The flag keeps a second show from connecting again, which would store the
    // choice twice. In a window that is no dialog the flag stays false and the next show looks
    // again.
    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        if (hooked_) return;
        if (auto* dialog = qobject_cast<QDialog*>(window())) {
            hooked_ = true;
            connect(dialog, &QDialog::accepted, this, [this] { apply(); });
        }
    }

private:
    void refresh() {
        const bool bound = bind_->isChecked();
        instrument_->setEnabled(bound);
        address_->setEnabled(bound);
        if (bound && instrument_->count() > 0)
            note_->setText(choice_label(instrument_->currentData().toString().toStdString()));
        else
            note_->setText(tr("Nothing is named, so every protocol with a probe is asked."));
    }

    // Written as the console's session writes, with its privilege; the address goes
    // first, since the profile is what selects the next probe's strategy.
    void apply() {
        // The automatic branch leaves the stored address alone. In the other branch a failed
        // address write skips the profile write, so a profile is never selected after its address
        // was refused.
        infra::Result<void> written;
        if (ask_->isChecked() || instrument_->count() == 0) {
            written = zaqgui::writeNodeWaiting(manual_setting, "automatic");
        } else {
            written = zaqgui::writeNodeWaiting(infra::setting_address(dev::manual_address_setting),
                                               fmt::format("{}", address_->value()));
            if (written)
                written = zaqgui::writeNodeWaiting(manual_setting, instrument_->currentData().toString().toStdString());
        }
        // Logged as well as noted, because the dialog is already closing when it reports
        // acceptance and the note may go unseen.
        if (!written) {
            note_->setText(zaqgui::toQString(written.error()));
            infra::log("panels", fmt::format("the connection choice was not stored: {}", written.error()),
                       infra::LogLevel::warning);
        }
    }

    QRadioButton* ask_ = nullptr;
    QRadioButton* bind_ = nullptr;
    QComboBox* instrument_ = nullptr;
    QSpinBox* address_ = nullptr;
    QLabel* note_ = nullptr;
    bool hooked_ = false;
};

}  // namespace

// A profile is listed when its protocol has bin/bind and the profile itself has both family and
// bin/attach. Every result has the form /protocols/registered/<protocol>/profiles/<profile>, and
// choice_label() relies on that depth.
std::vector<infra::path> list_bindable_protocols() {
    std::vector<infra::path> found;
    const infra::path registered("/protocols/registered");
    // Unchecked: the protocols' own registrations, listed to offer them.
    for (const std::string& protocol : infra::unchecked::list_names(registered)) {
        const infra::path home = registered / protocol;
        if (!infra::exists(home / "bin/bind")) continue;
        for (const std::string& profile : infra::unchecked::list_names(home / "profiles")) {
            const infra::path at = home / "profiles" / profile;
            if (infra::exists(at / "family") && infra::exists(at / "bin/attach")) found.push_back(at);
        }
    }
    return found;
}

// Two steps up from the profile lead past "profiles" to the protocol: for
// /protocols/registered/p/profiles/x the label ends in "x via p". The three texts are put in by
// one arg() call, so a percent sign in one of them is not taken for a place marker.
QString choice_label(const std::string& profile) {
    const infra::path at(profile);
    const std::string family = infra::unchecked::text_line_or(at / "family", "");
    return QObject::tr("%1: %2 via %3")
        .arg(zaqgui::toQString(family), zaqgui::toQString(at.name()), zaqgui::toQString(at.parent().parent().name()));
}

infra::Result<std::shared_ptr<void>> makeConnectionChoice(const infra::NodeRef& dir, const infra::path& at,
                                                          infra::Owner& owner, const std::vector<std::string>&) {
    return zaqgui::guardedPanel<ConnectionChoice>(infra::bind(at, dir), owner);
}

namespace {

// The comma expression runs the registration and then yields true, so initialising this constant
// is what makes the factory known.
[[maybe_unused]] const bool connection_provided = (infra::provide("ui/connection", &makeConnectionChoice), true);

}  // namespace

}  // namespace ui
