#pragma once
// The face of the BLDC-FOC motor controller (family 512): a ribbon of run controls, the
// drive's status table, live trends, captured traces and a picture running scripts draw
// into. Every control and picture but the status table is a slot under the panel's node,
// linked to the drive by its attach profile; the face picks only the visible setpoint page
// from what the drive reports.

#include <QList>
#include <QString>
#include <QWidget>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "ui/kinds.hpp"

class QDoubleSpinBox;
class QSplitter;
class QStackedWidget;
class QTabWidget;

namespace infra {
class NodeRef;
class Owner;
}  // namespace infra

namespace ui {

class BldcFocPanel : public QWidget {
public:
    BldcFocPanel(const infra::path& device, const infra::path& panel, infra::Owner& owner);
    ~BldcFocPanel() override;

    // The page of the setpoint the drive regulates: Torque or Throttle by focRegType,
    // else Pressure when velRegMode says so, else Speed.
    static void showReportedMode(QStackedWidget* stack, const infra::path& device);
    // Confirms the visible page's box as Enter would; the other boxes are left alone.
    static void commitSetpoint(QStackedWidget* stack, const QList<QDoubleSpinBox*>& boxes);

private:
    static void addSetpointPage(QStackedWidget* stack, QList<QDoubleSpinBox*>& boxes, const QString& title,
                                const char* slot, double maximum);
    QTabWidget* buildPages(const infra::path& device, const infra::path& panel, infra::Owner& owner);
    QWidget* plotPair(const infra::path& panel, infra::Owner& owner, const char* left, const char* right,
                      const QString& key);
    // A trend's tab while its pair is folded.
    static QString trendTitle(std::string_view slot);
};

infra::Result<std::shared_ptr<void>> makeBldcFocPanel(const infra::NodeRef& dir, const infra::path& at,
                                                      infra::Owner& owner, const std::vector<std::string>& options);

}  // namespace ui
