#pragma once
// A trend: the nodes linked under <view>/src/0..9 plotted against wall-clock time, steered
// by the values under <view>/ctrl. Watchers only mark what changed; one pass per display tick
// frame reads every stream and each marked value source once. GUI thread only.

#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

#include "infra/tree/path.hpp"
#include "zaqgui/trend/rich_time_graph.hpp"

namespace infra {
class Owner;
}

namespace zaqgui {

class TimeGraphView : public QWidget {
    Q_OBJECT

public:
    // The most readings kept per source, whatever ctrl/points says.
    static constexpr int mostPoints = 1000000;

    TimeGraphView(infra::path view, QWidget* parent = nullptr);
    // Also makes the view's own stage at the address (kind "trend") with its controls.
    TimeGraphView(infra::path view, infra::Owner& owner, QWidget* parent = nullptr);
    ~TimeGraphView() override;

    const infra::path& address() const;
    // Room for a readable plot where a frame sizes itself to its contents (a trace or trend
    // opened as a window of its own).
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // Re-reads the source list; what changed starts afresh.
    void rebind();
    // Labels, axes and lanes from the sources' metadata; hands them on only when they changed.
    void refreshLanes();
    // One pass: control values into the plot, every stream read, and the marked value sources
    // (every value source with force). True when a point was added.
    bool sample(bool force);
    void addPoint(int source, double time, double value);
    // Writes a view the person made on the plot back into ctrl.
    void applyCtrl(const RichTimeGraph::View& view);

    int sourceCount() const;
    std::vector<infra::path> sources() const;
    // The kept values of one source, oldest first.
    std::vector<double> history(int source) const;
    RichTimeGraph* graph() const;
    // The readings kept per source now (ctrl/points, floor 2, at most mostPoints).
    int pointsLimit() const;
    // How many passes ran, for the checks that frames are not read twice.
    std::uint64_t passes() const;

private:
    struct Private;
    std::unique_ptr<Private> d;

    void markSource(int source);
    // The steps of a pass: ctrl read when forced or changed (true when it was), its view handed
    // to the plot, and one source read, a value source's elements or a stream's new records
    // (true when a point was added).
    bool readCtrl(bool force);
    void applyCtrlView();
    bool sampleValues(std::size_t source, double now, bool force);
    bool sampleStream(std::size_t source, double now);
    // The plot's line of a source's first element, and clearing its lines and all after it.
    int firstLine(std::size_t source) const;
    void clearLinesFrom(std::size_t source);
};

}  // namespace zaqgui
