// The "Expert" group: the probe settings a new link is probed with, summarised in its title.
// Nothing is written here; Connect writes what the user changed.
#include <QBoxLayout>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/setting_meta.hpp"
#include "infra/tree/value_text.hpp"
#include "zaqgui/connect/connection_dialog.hpp"
#include "zaqgui/connect/dialog_state.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/widgets/connect_look.hpp"

namespace zaqgui {
namespace {

// Unchecked: the probe settings, shown for the person at the window to edit.
std::string probe_section_text(std::string_view key) { return infra::unchecked::read(probeSetting(key)).value_or(""); }

QString probe_section_hint(std::string_view key) { return toQString(infra::unchecked::stat(probeSetting(key)).hint); }

// Decides which controls get built: a key that is absent gets none, and its pointer in Private
// stays null, which probeSummary tests before each use.
bool probe_section_exists(std::string_view key) { return infra::exists(probeSetting(key)); }

// A value the box cannot read shows the setting's declared default.
QSpinBox* probe_section_spin(QWidget* parent, int low, int high, std::string_view key) {
    auto* spin = new QSpinBox(parent);
    spin->setRange(low, high);
    const infra::Meta meta = infra::unchecked::stat(probeSetting(key));
    const std::string* declared = infra::setting_meta(meta, infra::SettingMeta::default_value);
    // The declared default is text too, so it is parsed with low as its own fallback. A setting
    // with no default, or with one that is not a number, starts at low.
    const std::int64_t fallback = declared ? infra::as_integer(*declared, low) : low;
    // Clamping happens in 64 bits before the cast, so a huge stored number lands on a limit rather
    // than being cut to a wrong int. With limits 10 and 10000, a stored 70000 shows as 10000 and a
    // stored 5 as 10.
    spin->setValue(
        static_cast<int>(std::clamp<std::int64_t>(infra::as_integer(probe_section_text(key), fallback), low, high)));
    return spin;
}

void probe_section_note(std::map<std::string, std::string>& values, std::map<std::string, std::string>& baseline,
                        const std::string& key, const std::string& text) {
    // try_emplace leaves an existing entry alone, so the baseline keeps the first text noted for a
    // key while values follows the control. If address is noted as 80 and then 81, the baseline
    // stays 80 and the value becomes 81.
    baseline.try_emplace(key, text);
    values[key] = text;
}

}  // namespace

// Returns before making anything when none of the three leading settings exists. expertBox then
// stays null, so probeSummary, which uses it untested, must not be called.
void ConnectionDialog::buildProbeSection(QBoxLayout* layout) {
    if (!probe_section_exists("on-connect") && !probe_section_exists("address") && !probe_section_exists("scan"))
        return;
    Private& d = *d_;
    d.expertBox = new QGroupBox(tr("Expert"), this);
    d.expertBox->setCheckable(true);
    d.expertBox->setChecked(false);
    auto* boxLayout = new QVBoxLayout(d.expertBox);
    d.expertBody = new QWidget(d.expertBox);
    auto* body = new QVBoxLayout(d.expertBody);
    body->setContentsMargins(0, 0, 0, 0);
    boxLayout->addWidget(d.expertBody);

    if (probe_section_exists("on-connect")) {
        d.rawCheck = new QCheckBox(tr("Connect without probing (raw — find devices with “probe”)"), d.expertBody);
        // The tick is the inverse of the setting: the text 0 ticks it, and other text, or a failed
        // read, leaves it clear. probeSummary turns it back the same way, ticked to 0 and clear to
        // 1.
        d.rawCheck->setChecked(probe_section_text("on-connect") == "0");
        d.rawCheck->setToolTip(probe_section_hint("on-connect"));
        body->addWidget(d.rawCheck);
    }
    if (probe_section_exists("address")) {
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel(tr("Probe address:"), d.expertBody));
        d.addressSpin = probe_section_spin(d.expertBody, 0, 255, "address");
        d.addressSpin->setToolTip(probe_section_hint("address"));
        row->addWidget(d.addressSpin);
        row->addStretch(1);
        body->addLayout(row);
    }
    // The scan key alone brings the whole row; the two ends and the timeout are not looked up
    // separately.
    if (probe_section_exists("scan")) {
        auto* row = new QHBoxLayout;
        d.scanCheck = new QCheckBox(tr("Scan the bus after connecting:"), d.expertBody);
        d.scanCheck->setChecked(probe_section_text("scan") == "1");
        row->addWidget(d.scanCheck);
        d.scanFromSpin = probe_section_spin(d.expertBody, 0, 255, "scan-from");
        row->addWidget(d.scanFromSpin);
        row->addWidget(new QLabel(tr("…"), d.expertBody));
        d.scanToSpin = probe_section_spin(d.expertBody, 0, 255, "scan-to");
        row->addWidget(d.scanToSpin);
        d.timeoutSpin = probe_section_spin(d.expertBody, 10, 10000, "timeout");
        // The suffix is display only. probeSummary takes value(), so 250 ms is noted as plain 250.
        d.timeoutSpin->setSuffix(" ms");
        d.timeoutSpin->setToolTip(probe_section_hint("timeout"));
        row->addWidget(d.timeoutSpin);
        row->addStretch(1);
        body->addLayout(row);
    }

    // Connected after the controls have their starting values, so filling them does not run
    // probeSummary half way through the build. Null entries are controls that were not built.
    for (QCheckBox* check : {d.rawCheck, d.scanCheck})
        if (check) connect(check, &QCheckBox::toggled, this, [this] { probeSummary(); });
    for (QSpinBox* spin : {d.addressSpin, d.scanFromSpin, d.scanToSpin, d.timeoutSpin})
        if (spin) connect(spin, &QSpinBox::valueChanged, this, [this] { probeSummary(); });
    connect(d.expertBox, &QGroupBox::toggled, this, [this](bool on) {
        // The height is taken before the body appears, and the layout is activated before
        // minimumSizeHint is asked, so the hint already counts the body. The window grows when it
        // must and does not shrink back: 400 high with a minimum of 520 becomes 520, and closing
        // the group leaves it at 520.
        const int height = this->height();
        d_->expertBody->setVisible(on);
        this->layout()->activate();
        resize(width(), std::max(height, minimumSizeHint().height()));
    });
    // The box was unchecked before its toggled handler was connected, so the body has to be hidden
    // by hand to match.
    d.expertBody->hide();
    layout->addWidget(d.expertBox);
    // This first pass fixes the baseline from the untouched controls, so it must come after they
    // are all built and filled.
    probeSummary();
}

// Reads all the controls again on each change, whichever one sent the signal, then sets what is
// enabled and rebuilds the title from the same readings.
void ConnectionDialog::probeSummary() {
    Private& d = *d_;
    if (d.rawCheck)
        probe_section_note(d.probeValues, d.probeBaseline, "on-connect", d.rawCheck->isChecked() ? "0" : "1");
    if (d.addressSpin)
        probe_section_note(d.probeValues, d.probeBaseline, "address", std::to_string(d.addressSpin->value()));
    if (d.scanCheck) probe_section_note(d.probeValues, d.probeBaseline, "scan", d.scanCheck->isChecked() ? "1" : "0");
    if (d.scanFromSpin)
        probe_section_note(d.probeValues, d.probeBaseline, "scan-from", std::to_string(d.scanFromSpin->value()));
    if (d.scanToSpin)
        probe_section_note(d.probeValues, d.probeBaseline, "scan-to", std::to_string(d.scanToSpin->value()));
    if (d.timeoutSpin)
        probe_section_note(d.probeValues, d.probeBaseline, "timeout", std::to_string(d.timeoutSpin->value()));

    // Raw overrides the rest without clearing it: with raw and scan both ticked, the scan row is
    // disabled, yet probeValues still holds scan as 1.
    const bool raw = d.rawCheck && d.rawCheck->isChecked();
    bool range = false;
    if (raw) {
        if (d.addressSpin) d.addressSpin->setEnabled(false);
        if (d.scanCheck) d.scanCheck->setEnabled(false);
    } else {
        if (d.addressSpin) d.addressSpin->setEnabled(true);
        if (d.scanCheck) d.scanCheck->setEnabled(true);
        range = d.scanCheck && d.scanCheck->isChecked();
    }
    for (QSpinBox* spin : {d.scanFromSpin, d.scanToSpin, d.timeoutSpin})
        if (spin) spin->setEnabled(range);

    QStringList items;
    if (raw) {
        items << tr("no probe");
    } else {
        if (d.addressSpin) {
            // Unchecked: the probe settings, shown for the person at the window to edit.
            const infra::Meta meta = infra::unchecked::stat(probeSetting("address"));
            const std::string* declared = infra::setting_meta(meta, infra::SettingMeta::default_value);
            // Compared with the declared default, not with the baseline, so a stored address that
            // differs shows from the start: default 1 and stored 5 give "address 5". With no
            // declared default the address is left out.
            if (declared && *declared != d.probeValues["address"])
                items << tr("address %1").arg(d.addressSpin->value());
        }
        if (d.scanCheck && d.scanCheck->isChecked() && d.scanFromSpin && d.scanToSpin)
            items << tr("sweep %1…%2").arg(d.scanFromSpin->value()).arg(d.scanToSpin->value());
    }
    d.expertBox->setTitle(items.isEmpty() ? tr("Expert") : tr("Expert — %1").arg(items.join(", ")));
}

}  // namespace zaqgui
