/*
 * Draws up to ten linked sources as lines against wall-clock time, under settings read from the
 * view's ctrl nodes. Watchers set marks and a timer runs sample, which rebinds the source list,
 * reads ctrl if marked or forced, refreshes line labels, then reads streams and marked value
 * sources. Readings go to a bounded history per source and to the plot. Since an array value takes
 * several plot lines, line numbers are derived from the widths of the sources before it. Edits
 * made on the plot are written to ctrl and return to the plot through a later pass.
 */
#include "zaqgui/trend/time_graph_view.hpp"

#include <fmt/format.h>

#include "infra/stream/stage_control.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/stream_types.hpp"
#include "infra/tree/value_text.hpp"
#include "infra/tree/values.hpp"
#include "plugins/devices/cpp/schema/params.hpp"
#include "zaqgui/presentation.hpp"
#include "zaqgui/strips.hpp"
#include "zaqgui/trend/trend_controls.hpp"
#include "zaqgui/widgets/source_follower.hpp"

#pragma push_macro("slots")
#undef slots
#include "infra/qt/watcher.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/trim.hpp"
#pragma pop_macro("slots")

#include <QDateTime>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

// Unchecked reads (infra::unchecked::*_or): the graph reads its own settings under ctrl.

namespace zaqgui {
namespace {

// Bounds two things: how many sources are bound, and how many elements of one array value are
// drawn.
constexpr std::size_t time_graph_most_sources = 10;
// Bounds the time one busy stream can hold the GUI thread; records beyond it wait for the next
// pass.
constexpr int time_graph_records_per_pass = 4096;

double time_graph_now() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

// The newest values of one source, at most `limit` of them, kept in a ring.
class TimeGraphHistory {
public:
    // Example with limit 3: a ring holding 1 2 3 takes 4 at index 0, giving 4 2 3 with start_ 1,
    // which values() returns as 2 3 4. The limit must be above zero, as the overwrite needs a slot
    // and the modulo a size.
    void push(double value, std::size_t limit) {
        fit(limit);
        if (ring_.size() < limit) {
            ring_.push_back(value);
            return;
        }
        ring_[start_] = value;
        start_ = (start_ + 1) % ring_.size();
    }
    // Keeps the newest `limit` values.
    void fit(std::size_t limit) {
        // Both branches leave start_ at 0. push relies on this: push_back appends behind the
        // newest value only while the ring is in plain order.
        if (ring_.size() <= limit) {
            if (start_ != 0) linearise();
            return;
        }
        // Oldest must stand first before the erase, which cuts from the front. With limit 2, a
        // ring 4 2 3 with start_ 1 becomes 2 3 4 and then 3 4.
        linearise();
        ring_.erase(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(ring_.size() - limit));
    }
    void clear() {
        ring_.clear();
        start_ = 0;
    }
    std::vector<double> values() const {
        std::vector<double> out;
        out.reserve(ring_.size());
        for (std::size_t i = 0; i < ring_.size(); ++i) out.push_back(ring_[(start_ + i) % ring_.size()]);
        return out;
    }

private:
    // Rotates the oldest value to index 0 without changing the order of the values as read.
    void linearise() {
        std::rotate(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(start_), ring_.end());
        start_ = 0;
    }
    std::vector<double> ring_;
    std::size_t start_ = 0;
};

// The value a stream record carries: the number it begins with, blanks skipped.
std::optional<double> time_graph_record_value(std::string_view bytes) {
    std::size_t skip = 0;
    while (skip < bytes.size() && (bytes[skip] == ' ' || bytes[skip] == '\t')) ++skip;
    double value = 0;
    const char* first = bytes.data() + skip;
    // Text after the number is not examined, while a record that does not start with a number
    // gives no value and adds no point.
    if (infra::parse_double(first, bytes.data() + bytes.size(), value) == nullptr) return std::nullopt;
    return value;
}

// Every number of a value source's text, one per array element: an array reads with blanks
// between its elements as well as with commas, so both separate.
std::vector<double> time_graph_values_of(const infra::path& source) {
    // The presentation supplies the field description; its value is then replaced by the current
    // text before the numbers are taken from it.
    schema::RichField field = readPresentation(source);
    // Unchecked: a panel shows the person at the window what it is bound to; a change goes through the console.
    auto text = infra::unchecked::read(source);
    if (!text) return {};
    field.value = *text;
    std::replace_if(
        field.value.begin(), field.value.end(), [](char c) { return c == ' ' || c == '\t'; }, ',');
    return schema::field_numbers(field);
}

}  // namespace

struct TimeGraphView::Private {
    infra::path address;
    infra::qt::Watcher* ctrlWatcher = nullptr;
    // One per source, in the same order; each captures its index, so the whole set is rebuilt when
    // the source list changes.
    std::vector<infra::qt::Watcher*> sourceWatchers;
    std::vector<infra::path> sources;
    RichTimeGraph* graph = nullptr;
    // This vector and readers, lostSeen, lastRead, marked and widths run parallel to sources;
    // rebind resizes them together.
    std::vector<TimeGraphHistory> history;
    std::vector<std::unique_ptr<SourceFollower>> readers;
    // Running total of lost records already shown as a gap. sampleStream compares a newer total
    // with it to tell a loss from a change of stream.
    std::vector<std::uint64_t> lostSeen;
    std::vector<double> lastRead;
    std::vector<char> marked;
    // How many lines each source draws: one, or one per element of an array value.
    std::vector<int> widths;
    // One entry per plot line, not per source, as last handed to the graph; its size is therefore
    // the number of lines that can be cleared.
    QStringList labels;
    QStringList rightLabels;
    bool lanes = false;
    // True while applyCtrlView sets the view, so that an edit signal raised by that call is not
    // written back to ctrl.
    bool applying = false;
    // Applies until a ctrl node exists to give another number.
    int points = 600;
    // What ctrl said when last read; read again only after its watcher marked it.
    bool ctrlMarked = true;
    bool sourcesChanged = true;
    bool paused = false;
    std::uint64_t passes = 0;
    std::string recordBuffer;
};

TimeGraphView::TimeGraphView(infra::path view, QWidget* parent) : QWidget(parent), d(std::make_unique<Private>()) {
    d->address = std::move(view);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    d->graph = new RichTimeGraph(this);
    d->graph->setBarPosition(RichTimeGraph::BarPosition::top);
    layout->addWidget(d->graph);
    connect(d->graph, &RichTimeGraph::viewEdited, this, [this](RichTimeGraph::View edited) { applyCtrl(edited); });
    // Sampling is driven by this timer rather than by the watchers, so many changes between two
    // ticks cost one read.
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] { (void)sample(false); });
    timer->start(zaqgui::display_tick);
    (void)sample(true);
}

TimeGraphView::TimeGraphView(infra::path view, infra::Owner& owner, QWidget* parent)
    : TimeGraphView(std::move(view), parent) {
    // The delegated constructor has already run one pass, before these controls were made; the
    // forced pass below picks them up without waiting for a tick.
    if (auto made = infra::StageControl::create(&owner, d->address, "trend")) declareTrendControls(*made);
    (void)sample(true);
}

TimeGraphView::~TimeGraphView() = default;

QSize TimeGraphView::sizeHint() const { return {640, 400}; }

QSize TimeGraphView::minimumSizeHint() const {
    // The graph's own least keeps its plot room for the axes and the legend, which can be wider.
    constexpr int least_width = 320;
    const QSize least = QWidget::minimumSizeHint();
    return {std::max(least.width(), least_width), least.height()};
}

const infra::path& TimeGraphView::address() const { return d->address; }
int TimeGraphView::sourceCount() const { return static_cast<int>(d->sources.size()); }
std::vector<infra::path> TimeGraphView::sources() const { return d->sources; }
RichTimeGraph* TimeGraphView::graph() const { return d->graph; }
int TimeGraphView::pointsLimit() const { return d->points; }
std::uint64_t TimeGraphView::passes() const { return d->passes; }

std::vector<double> TimeGraphView::history(int source) const {
    if (source < 0 || source >= sourceCount()) return {};
    return d->history[static_cast<std::size_t>(source)].values();
}

// Sets the mark and reads nothing; the next unpaused pass takes the value, so several changes
// before it yield one point.
void TimeGraphView::markSource(int source) {
    if (source >= 0 && source < sourceCount()) d->marked[static_cast<std::size_t>(source)] = 1;
}

void TimeGraphView::rebind() {
    if (d->address.is_root()) return;
    const infra::path src = d->address / "src";
    if (!infra::exists(src)) return;
    // Tried on each pass until ctrl exists, as the node may appear after the view.
    if (!d->ctrlWatcher && infra::exists(d->address / "ctrl")) {
        d->ctrlWatcher = new infra::qt::Watcher(d->address / "ctrl", this, infra::WatchFilter{});
        connect(d->ctrlWatcher, &infra::qt::Watcher::changed, this, [this] { d->ctrlMarked = true; });
        // Whatever was written before the watcher existed raised no signal, so ctrl is read once
        // now.
        d->ctrlMarked = true;
    }
    std::vector<infra::path> found = infra::stage_inputs(d->address, time_graph_most_sources);
    if (found == d->sources) return;
    const std::size_t count = found.size();
    d->history.resize(count);
    d->readers.resize(count);
    d->lostSeen.resize(count, 0);
    d->lastRead.resize(count, 0);
    d->marked.resize(count, 0);
    const double now = time_graph_now();
    for (std::size_t i = 0; i < count; ++i) {
        // Slots are compared by position: going from A B to A C keeps the history of A and
        // restarts slot 1. This must run before the new list is moved into sources.
        if (i < d->sources.size() && d->sources[i] == found[i]) continue;
        d->history[i].clear();
        d->readers[i].reset();
        d->lostSeen[i] = 0;
        d->lastRead[i] = now;
        // Has a value source read in this pass without force, though its new watcher has reported
        // nothing yet.
        d->marked[i] = 1;
        if (i < d->widths.size() && d->widths[i] != 1) {
            // The lines after it move: they start afresh.
            clearLinesFrom(i);
            d->widths[i] = 1;
        } else if (static_cast<qsizetype>(i) < d->labels.size()) {
            d->graph->clearLine(firstLine(i));
        }
    }
    d->widths.resize(count, 1);
    d->sources = std::move(found);
    d->sourcesChanged = true;
    // The old watchers go before markSource could be called with an index that now belongs to
    // another source.
    for (infra::qt::Watcher* watcher : d->sourceWatchers) delete watcher;
    d->sourceWatchers.clear();
    for (std::size_t i = 0; i < d->sources.size(); ++i) {
        auto* watcher = new infra::qt::Watcher(d->sources[i], this);
        connect(watcher, &infra::qt::Watcher::changed, this, [this, i] { markSource(static_cast<int>(i)); });
        d->sourceWatchers.push_back(watcher);
    }
}

void TimeGraphView::refreshLanes() {
    const std::vector<std::string> right = infra::split_words(
        infra::unchecked::text_or(d->address / "ctrl" / "right", ""));
    RichTimeGraph::Layout layout;
    QStringList labels;
    QStringList rightLabels;
    std::string leftUnit;
    std::string rightUnit;
    for (std::size_t n = 0; n < d->sources.size(); ++n) {
        const infra::path& source = d->sources[n];
        // Unchecked: a panel shows the person at the window what it is bound to; a change goes through the console.
        // Metadata only: the values are read by the pass.
        const infra::Meta meta = infra::unchecked::stat(source);
        std::string label(source.name());
        if (label.empty()) label = fmt::format("{}", n);
        // Matched on the source's name without an element number, so naming an array in ctrl/right
        // moves all its lines to the right axis.
        const bool onRight = std::find(right.begin(), right.end(), label) != right.end();
        std::string& unit = onRight ? rightUnit : leftUnit;
        // The first source on a side that has a unit names that axis; later units on the same side
        // are not shown there.
        if (unit.empty()) unit = meta.unit;
        const std::string caption = meta.caption.empty() ? label : meta.caption;
        const int width = n < d->widths.size() ? d->widths[n] : 1;
        for (int element = 0; element < width; ++element) {
            // An array's elements are counted from 1, as a person numbers channels.
            const QString text = QString::fromStdString(width == 1 ? label : fmt::format("{} {}", label, element + 1));
            const QString title = QString::fromStdString(width == 1 ? caption
                                                                    : fmt::format("{} {}", caption, element + 1));
            labels << text;
            if (onRight) rightLabels << text;
            layout.lines.append({text, title, onRight});
        }
    }
    const bool lanes = infra::unchecked::flag_or(d->address / "ctrl" / "lanes", false);
    // labels and rightLabels hold one entry per line, so a changed array width also counts as a
    // difference here.
    if (labels == d->labels && rightLabels == d->rightLabels && lanes == d->lanes) return;
    d->labels = labels;
    d->rightLabels = rightLabels;
    d->lanes = lanes;
    layout.leftLabel = QString::fromStdString(leftUnit);
    layout.rightLabel = QString::fromStdString(rightUnit);
    layout.lanes = lanes;
    d->graph->setLines(layout);
}

bool TimeGraphView::sample(bool force) {
    ++d->passes;
    // Comes first because it sizes the per-source vectors that the later steps index, and attaches
    // the ctrl watcher.
    rebind();
    const bool ctrlRead = readCtrl(force);
    // Labels come from the addresses and ctrl; without a change of either there is nothing to redo.
    if (ctrlRead || d->sourcesChanged) {
        d->sourcesChanged = false;
        refreshLanes();
    }
    if (ctrlRead) applyCtrlView();
    // Ctrl is handled before this return, so a pause can be lifted. Marks of value sources stay
    // set and streams stay unread meanwhile, so both are taken up on resuming.
    if (d->paused) return false;
    const double now = time_graph_now();
    bool added = false;
    for (std::size_t n = 0; n < d->sources.size(); ++n)
        if (infra::is_stream(d->sources[n]) ? sampleStream(n, now) : sampleValues(n, now, force)) added = true;
    return added;
}

bool TimeGraphView::readCtrl(bool force) {
    if (!force && !d->ctrlMarked) return false;
    // Cleared before reading, so that a change reported afterwards sets it again and is not lost.
    d->ctrlMarked = false;
    const infra::StageControl control(d->address);
    d->paused = control.paused();
    if (infra::exists(d->address / "ctrl"))
        d->points = static_cast<int>(std::min<std::uint64_t>(control.points(600, 2), mostPoints));
    // A lowered limit trims the histories at once, keeping the newest values, rather than at the
    // next reading.
    for (TimeGraphHistory& kept : d->history) kept.fit(static_cast<std::size_t>(d->points));
    return true;
}

void TimeGraphView::applyCtrlView() {
    const infra::path ctrl = d->address / "ctrl";
    if (!infra::exists(ctrl)) return;
    RichTimeGraph::View view;
    // Any text other than "scale", including an unknown word, means scrolling.
    view.scroll = trim_end(infra::unchecked::text_or(ctrl / "mode", "scroll")) != "scale";
    view.follow = infra::unchecked::flag_or(ctrl / "follow", true);
    view.autoY = infra::unchecked::flag_or(ctrl / "auto-y", true);
    const double span = infra::unchecked::number_or(ctrl / "span", 600.0);
    // NaN needs its own test because NaN < 1.0 is false. A span of 0.2 becomes 1.
    view.span = std::isnan(span) || span < 1.0 ? 1.0 : span;
    view.points = d->points;
    d->applying = true;
    d->graph->setView(view);
    d->applying = false;
}

bool TimeGraphView::sampleValues(std::size_t n, double now, bool force) {
    if (!force && !d->marked[n]) return false;
    // The mark is used up even when the text holds no number; the source is then read again after
    // its next change or a forced pass.
    d->marked[n] = 0;
    const std::vector<double> values = time_graph_values_of(d->sources[n]);
    if (values.empty()) return false;
    const int width = static_cast<int>(std::min<std::size_t>(values.size(), time_graph_most_sources));
    if (width != d->widths[n]) {
        // The order matters: clear by the old widths, store the new one, then let refreshLanes lay
        // out the lines before points are added. Growing from 1 to 3 elements shifts every later
        // source by two lines.
        clearLinesFrom(n);
        d->widths[n] = width;
        refreshLanes();
    }
    // The first element goes through addPoint and so into the history; the others are handed to
    // the plot alone.
    addPoint(static_cast<int>(n), now, values.front());
    for (int element = 1; element < width; ++element)
        d->graph->addPoint(firstLine(n) + element, now, values[static_cast<std::size_t>(element)]);
    return true;
}

bool TimeGraphView::sampleStream(std::size_t n, double now) {
    // Streams are read on every unpaused pass whether marked or not, so the mark carries nothing
    // here.
    d->marked[n] = 0;
    // Follows the numbered link under src rather than the node it leads to, so a stream replaced
    // behind the same link can be noticed.
    if (!d->readers[n]) d->readers[n] = std::make_unique<SourceFollower>(d->address / "src" / fmt::format("{}", n));
    SourceFollower& follower = *d->readers[n];
    std::uint64_t lostTotal = d->lostSeen[n];
    // Called for two kinds of event: with lostTotal raised it records a loss and breaks the line
    // with NaN, otherwise it restarts the line. Callers must therefore raise lostTotal before
    // calling it for dropped records.
    auto changed = [this, n, now, &follower, &lostTotal] {
        if (lostTotal != d->lostSeen[n]) {
            // Readings lost: a gap in the line rather than a jump across it.
            d->lostSeen[n] = lostTotal;
            d->graph->addPoint(firstLine(n), now, std::numeric_limits<double>::quiet_NaN());
        } else if (follower.state != SourceFollower::linkWithoutStream) {
            // Another stream, or none: its line starts afresh. A link whose stream went keeps its
            // last readings on screen until a stream comes behind it again.
            d->history[n].clear();
            d->graph->clearLine(firstLine(n));
        }
    };
    bool opened = false;
    follower.update([&](int state) {
        opened = state == SourceFollower::reading;
        changed();
    });
    std::vector<double> values;
    int records = 0;
    while (follower.reader && records < time_graph_records_per_pass) {
        const infra::StreamRead read = follower.reader->read_into(d->recordBuffer);
        if (read.status == infra::StreamRead::none) break;
        if (read.status == infra::StreamRead::gone) {
            // The state is set before changed() runs, which then leaves the history and the line
            // as they are.
            follower.reader.reset();
            follower.state = SourceFollower::linkWithoutStream;
            changed();
            break;
        }
        if (read.status == infra::StreamRead::finished) {
            // A finished stream gets no changed() call; its line stays and readings collected in
            // this pass are still plotted below.
            follower.reader.reset();
            follower.state = SourceFollower::finished;
            break;
        }
        if (read.status == infra::StreamRead::cleared) {
            // Readings collected earlier in this pass came before the clearing, so they go along
            // with the history and the line.
            values.clear();
            changed();
            continue;
        }
        ++records;
        if (read.dropped > 0) {
            lostTotal += read.dropped;
            changed();
        }
        if (auto value = time_graph_record_value(d->recordBuffer)) values.push_back(*value);
    }
    if (values.empty()) return false;
    // The pass's readings spread evenly over the time since the last read, at most a second; what
    // a stream held when it was opened has no times and takes the last second, as a pause's backlog does.
    const double gap = opened ? 1.0 : std::clamp(now - d->lastRead[n], 0.0, 1.0);
    const std::size_t k = values.size();
    for (std::size_t j = 0; j < k; ++j)
        addPoint(static_cast<int>(n), now - static_cast<double>(k - 1 - j) * gap / static_cast<double>(k), values[j]);
    // Moved on only when readings came, so the next gap is measured from the last pass that
    // plotted some.
    d->lastRead[n] = now;
    return true;
}

// Feeds the history and the source's first line together; an index outside the source list is
// ignored.
void TimeGraphView::addPoint(int source, double time, double value) {
    if (source < 0 || source >= sourceCount()) return;
    d->history[static_cast<std::size_t>(source)].push(value, static_cast<std::size_t>(d->points));
    d->graph->addPoint(firstLine(static_cast<std::size_t>(source)), time, value);
}

int TimeGraphView::firstLine(std::size_t source) const {
    int line = 0;
    for (std::size_t n = 0; n < source && n < d->widths.size(); ++n) line += d->widths[n];
    return line + static_cast<int>(source > d->widths.size() ? source - d->widths.size() : 0);
}

// Must run before the widths change, because both firstLine and the label count have to describe
// the lines the plot has now.
void TimeGraphView::clearLinesFrom(std::size_t source) {
    for (int line = firstLine(source); line < d->labels.size(); ++line) d->graph->clearLine(line);
}

void TimeGraphView::applyCtrl(const RichTimeGraph::View& view) {
    // Without this, a view just read from ctrl could be written straight back. The writes below
    // mark ctrl through its watcher, so the next pass reads them again; a point count of 0 or less
    // is stored as mostPoints.
    if (d->applying) return;
    const infra::path ctrl = d->address / "ctrl";
    if (!infra::exists(ctrl)) return;
    (void)infra::put(ctrl / "mode", view.scroll ? "scroll" : "scale", nullptr);
    (void)infra::put(ctrl / "follow", view.follow ? "1" : "0", nullptr);
    (void)infra::put(ctrl / "auto-y", view.autoY ? "1" : "0", nullptr);
    (void)infra::put(ctrl / "span", fmt::format("{}", view.span), nullptr);
    (void)infra::put(ctrl / "points", fmt::format("{}", view.points <= 0 ? mostPoints : view.points), nullptr);
}

}  // namespace zaqgui
