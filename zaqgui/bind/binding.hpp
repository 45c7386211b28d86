#pragma once
// The binding of one widget to a place in the namespace: it watches every node it depends
// on, shows their state in the widget, decides whether the widget is shown and may act,
// and turns a click into a node write or a command line. It is a QObject child of the
// widget and dies with it; everything runs on the GUI thread.
//
// The binding is the base every kind of widget shares: it owns the node, the watching
// (one watcher per node however many bindings share it) and the writes. What differs per
// widget kind, how a value shows and how an edit leaves, is a small class in kinds.cpp,
// picked once from the role word and the widget's class.

#include <QObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/node.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "zaqgui/bind/vocabulary.hpp"

class QComboBox;
class QMenu;
class QWidget;

namespace infra::qt {
class Watcher;
}

namespace zaqgui::bind {

namespace detail {
class Fanout;
class Kind;
class Structure;
}  // namespace detail

// Stage: the address is a stage that names its targets in src/0, src/1 ... and takes its
// settings from ctrl. Node: the address is the one target.
enum class BindMode { stage, node };

// A widget carrying this property (true) stays on screen, greyed, while nothing is linked
// to it yet, its tooltip naming what it waits for; without it such a widget goes.
inline constexpr const char* waits_property = "zaqgui.waits";

// What the refusal of whyDisabled is asked for: running a verb or writing a value.
enum class Acting { run, write };

class Binding : public QObject {
    Q_OBJECT

public:
    static constexpr BindMode stageMode = BindMode::stage;
    static constexpr BindMode nodeMode = BindMode::node;

    // The role is a word of the vocabulary (vocabulary.hpp) or "observe"; any other word
    // binds by the widget's class alone.
    Binding(QWidget* widget, infra::path node, std::string_view role, BindMode mode);
    ~Binding() override;

    // Re-reads the targets, re-arms the watchers, updates the widget and the availability,
    // then emits refreshed.
    void refresh();

    // Node mode: the node when it exists; stage mode: up to count inputs, links followed.
    std::vector<infra::path> targets(std::size_t count) const;
    // Empty when the bound action may act now, else the first reason it may not.
    std::string whyDisabled(Acting acting) const;
    // The lock texts of the device's flags that are on now.
    std::vector<std::string> heldLocks() const;

    // Writes the text into the first target through the node writer.
    void writeTarget(std::string_view text);
    // With two targets runs "<first> <text>" as a command line; else writeTarget.
    void runVerbLine(std::string_view text);
    // Runs the first target as a command line with the words of ctrl/args, each quoted.
    void runVerb();
    // The command line runVerb would hand on, or why ctrl/args cannot be split.
    infra::Result<std::string> verbLine() const;
    // What a flag sends for on or off: ctrl/on or ctrl/off, else the target's label of
    // 1 or 0, else "1" or "0".
    std::string flagValue(bool on, const infra::path& target) const;
    // A group's availability: another binding or node control among the widget's
    // descendants is available, or there is none at all.
    bool othersAvailable() const;
    // Rebuilds a "names" button's menu: the blocks the device sends, ticked as the
    // target's selection holds them.
    void choicesMenu(QMenu* menu);
    // Set by the combo filler and the spin box display once the widget shows its targets.
    void setPrimed(bool primed) noexcept { primed_ = primed; }
    bool isPrimed() const noexcept { return primed_; }

    bool isAvailable() const noexcept { return available_; }
    void setAvailable(bool available);

    QWidget* widget() const noexcept { return widget_; }
    const infra::path& node() const noexcept { return node_; }
    Role role() const noexcept { return role_; }
    BindMode mode() const noexcept { return mode_; }
    // Counts the changes of the target set (identities and metadata of the watched nodes).
    std::uint64_t generation() const noexcept { return generation_; }
    // The addresses watched for this binding alone; the privilege and the locked nodes of
    // its structure root are watched once for every binding that shares them.
    const std::vector<infra::path>& watchedPaths() const noexcept { return watchedPaths_; }
    // The nodes under the structure root whose metadata lists locks.
    std::vector<infra::path> lockedNodes() const;

Q_SIGNALS:
    void availabilityChanged(bool available);
    void refreshed();
    void ran();

public:
    // One refresh's view of the targets (kinds.hpp).
    struct Look;

private:
    friend class detail::Kind;

    Look look(std::size_t count) const;
    std::string whyDisabledIn(Acting acting, const Look& seen) const;
    void rewatch(const Look& seen);
    void writeChoice(const infra::path& target, const std::string& text);
    void failed(const std::string& error);
    // A line from the widget the console refused: the widget says why, marked, until the next.
    void refused(const std::string& error);
    void unmark();
    void runLine(const std::string& line);
    std::string ctrlText(std::string_view name, std::string_view fallback) const;

    QWidget* widget_;
    infra::path node_;
    Role role_;
    BindMode mode_;
    std::unique_ptr<detail::Kind> kind_;
    bool primed_ = false;
    bool available_ = false;
    QString refusal_;
    std::uint64_t generation_ = 0;
    infra::path structureRoot_;
    std::shared_ptr<detail::Structure> structure_;
    std::shared_ptr<detail::Fanout> privilege_;
    std::vector<infra::path> watchedPaths_;
    std::vector<std::uint64_t> nodeIds_;
    std::vector<infra::Meta> snapshots_;
    std::vector<infra::qt::Watcher*> watchers_;
};

// Fills an empty combo box from the node's "schema.values" or "settings.choices", selects
// the current value and primes the binding; a box with items only changes its selection.
void fillChoiceBox(Binding* binding, QComboBox* box, const infra::path& node, std::string_view current);

}  // namespace zaqgui::bind
