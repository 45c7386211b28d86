#pragma once
// The tabs of the main window's panel area: one tab per panel opened in tab mode. Tabs follow
// the namespace (a panel whose node leaves the source directory loses its tab) and the panel
// in front is published at /panels/current. While no tab is open the area says how to start.

#include <QPointer>
#include <QTabWidget>

#include <memory>
#include <string>
#include <vector>

#include "infra/tree/path.hpp"

namespace window {

class PanelTabs : public QTabWidget {
public:
    struct Tab {
        infra::path address;  // bound to the panel's node when it resolved at arrival
        QPointer<QWidget> widget;
        QPointer<QWidget> page;  // the scroll area the panel sits in
    };

    PanelTabs(infra::path source, QWidget* parent);
    ~PanelTabs() override;

    // Adds the panel as the last tab and brings it to the front; the tab handler calls it. The
    // panel sits in a scroll area: a face taller or wider than the room scrolls, and the window
    // never grows past its screen to hold it.
    void addPanel(QWidget* widget, const infra::path& address);
    // The tab that shows the panel (or is its page), -1 when none does.
    int indexOf(const QWidget* panelOrPage) const;
    // The panel a tab shows; null for a page that holds none.
    QWidget* panelAt(int index) const;
    // Removes the tab and deletes its panel, which closes the panel.
    void closeTab(int index);
    // Takes clicks away from the tab bar while another window is exclusive.
    void setExclusive(bool on);
    // Drops the tabs whose panel is gone.
    void prune();

    // A tab's title: what the panel is and what it is about ("Firmware — k512 BLDC-FOC",
    // "Script Editor — /scripts/bin/connect"), never the panel's number.
    static std::string titleOf(const infra::path& panel);

protected:
    void tabInserted(int index) override;
    void tabRemoved(int index) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void showStart();

    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace window
