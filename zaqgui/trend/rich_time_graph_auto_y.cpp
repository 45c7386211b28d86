// The rich time graph's Auto Y: the value axes fitted to the readings on screen, each line's
// fit carried from tick to tick.
#include "zaqgui/trend/rich_time_graph.hpp"
#include "zaqgui/trend/rich_time_graph_private.hpp"

namespace zaqgui {

namespace {

// Widens [lo, hi] by the finite values of the readings in [from, to).
void widen(QCPGraphDataContainer::const_iterator from, QCPGraphDataContainer::const_iterator to, double& lo,
           double& hi) {
    for (; from != to; ++from) {
        // Gaps, and values no range could hold, are left out; without a branch, as the first pass
        // goes over every reading in view.
        const double value = from->value;
        const bool usable = value - value == 0;
        lo = usable && value < lo ? value : lo;
        hi = usable && value > hi ? value : hi;
    }
}

// The lowest and highest finite values of the readings with keys in `time`. The last tick's
// fit stands for the readings it saw that are still in the window, unless one that left held
// its lowest or highest value, or any of them was trimmed or changed.
void fit_line(const QCPGraphDataContainer& data, const QCPRange& time, detail::LineFit& fit) {
    const auto end = data.findEnd(time.upper, false);
    const auto begin = data.findBegin(time.lower, false);
    bool holds = fit.valid && fit.data == &data && time.lower >= fit.from && time.upper >= fit.seen &&
                 fit.trimmed < fit.from;
    if (holds) {
        const auto left = data.findBegin(fit.from, false);
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        widen(left, std::max(left, begin), lo, hi);
        holds = !(lo <= fit.lo) && !(hi >= fit.hi);
    }
    auto from = begin;
    if (holds) {
        from = std::max(begin, data.findEnd(fit.seen, false));
    } else {
        fit.lo = std::numeric_limits<double>::infinity();
        fit.hi = -fit.lo;
        fit.seen = -fit.lo;
    }
    widen(from, end, fit.lo, fit.hi);
    if (from != end) fit.seen = (end - 1)->key;
    fit.valid = true;
    fit.data = &data;
    fit.from = time.lower;
}

}  // namespace

void RichTimeGraph::fitY() {
    const detail::Adjusting adjusting(d->adjusting);
    const QCPRange time = d->plot->xAxis->range();
    for (QCPAxis* axis : {d->plot->yAxis, d->plot->yAxis2}) {
        double lo = std::numeric_limits<double>::infinity();
        double hi = -lo;
        for (int row = 0; row < d->plot->graphCount() && row < d->fits.size(); ++row) {
            QCPGraph* graph = d->plot->graph(row);
            if (!graph->visible() || graph->valueAxis() != axis) continue;
            detail::LineFit& fit = d->fits[row];
            fit_line(*graph->data(), time, fit);
            lo = std::min(lo, fit.lo);
            hi = std::max(hi, fit.hi);
        }
        if (!(lo <= hi)) continue;
        const double margin = lo < hi ? (hi - lo) * 0.05 : std::max(std::abs(hi) * 0.05 + 0.5, 1e-9);
        axis->setRange(lo - margin, hi + margin);
    }
}

}  // namespace zaqgui
