#pragma once
// Whole arrays plotted over their sample index: every input src/0, src/1 ... of the view's
// stage is a node holding a list of numbers (a spectrum, a captured pulse, an array field
// of a device block), drawn as one line. ctrl/channels limits how many leading samples are
// drawn (0 draws all) and ctrl/paused freezes the drawing. The axes keep the user's zoom
// while the arrays keep their lengths and are fitted again when a source comes, goes or
// changes length.

#include <QWidget>

#include <memory>
#include <vector>

#include "infra/tree/path.hpp"

class QCustomPlot;
class QToolButton;

namespace infra {
class Owner;
}

namespace zaqgui {

class ArrayView : public QWidget {
public:
    // Plots what the stage at the address links; the stage is someone else's.
    ArrayView(infra::path at, QWidget* parent = nullptr);
    // Also makes the address a stage of kind "array" held by the owner, with its controls.
    ArrayView(infra::path at, infra::Owner* owner, QWidget* parent = nullptr);
    ~ArrayView() override;
    ArrayView(const ArrayView&) = delete;
    ArrayView& operator=(const ArrayView&) = delete;

    // Publishes <at>/ctrl/channels ("0", "Samples") under the owner; an existing one is
    // written "0".
    static void publishControls(const infra::path& at, infra::Owner* owner);

    // Re-reads the sources and redraws; nothing is redrawn while paused.
    void replot();

    const infra::path& address() const;
    QCustomPlot* plot() const;
    QToolButton* fitButton() const;
    // The sources as last resolved, in input order.
    const std::vector<infra::path>& sources() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace zaqgui
