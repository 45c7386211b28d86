#pragma once
// The node side of one open panel: its address under /panels/live, the owner it publishes
// under, and its widget, held weakly. While it lives it is found by its address; when it
// goes it deletes the widget on the GUI thread.

#include <QCoreApplication>
#include <QPointer>
#include <QWidget>

#include <concepts>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "zaqgui/gui_thread.hpp"
#include "zaqgui/panels/face_info.hpp"

namespace infra {
class Owner;
}

namespace zaqgui {

class NodePanel {
public:
    // Registers the panel and describes it: caption, info, an empty result and its stage.
    NodePanel(infra::path at, infra::Owner* owner);
    virtual ~NodePanel();
    NodePanel(const NodePanel&) = delete;
    NodePanel& operator=(const NodePanel&) = delete;

    // A widget also publishes the panel's "shot"; null only forgets the widget.
    void setWidget(QWidget* widget);
    // Forgets the widget without deleting it.
    void releaseWidget();
    QWidget* widget() const { return widget_.data(); }
    // The address in the panel's "about", "/" when empty.
    infra::path about() const;
    // The kind's registration directory, "/" when unknown.
    infra::path kind() const;
    const infra::path& address() const noexcept { return at_; }
    infra::Owner* owner() const noexcept { return owner_; }

private:
    infra::path at_;
    infra::Owner* owner_;
    QPointer<QWidget> widget_;
};

// Whether a panel widget class is made from the device it is about (and, where it takes
// them, the panel's address and owner) rather than handed to the handle by its maker.
template <class T>
concept DeviceWidget = std::constructible_from<T, const infra::path&, const infra::path&, infra::Owner*> ||
    std::constructible_from<T, const infra::path&, const infra::path&, infra::Owner&> ||
    std::constructible_from<T, const infra::path&>;

// The handle of a panel whose widget is a T. For a T made from its device the construction
// builds the widget too, on the GUI thread, and attaches it; without a Qt application it
// throws, and the kind's maker turns that into its error.
template <class T>
class NodePanelOf : public NodePanel {
public:
    NodePanelOf(infra::path at, infra::Owner* owner) : NodePanel(std::move(at), owner) {
        if constexpr (DeviceWidget<T>) build();
    }
    // The form the generic maker calls.
    NodePanelOf(infra::path at, infra::Owner& owner) : NodePanelOf(std::move(at), &owner) {}

private:
    void build() {
        if (!QCoreApplication::instance())
            throw std::runtime_error("there is no window to open — this build has no Qt application running");
        const infra::path device = about();
        T* made = nullptr;
        const bool ran = runInGui([&] {
            if constexpr (std::constructible_from<T, const infra::path&, const infra::path&, infra::Owner*>)
                made = new T(device, address(), owner());
            else if constexpr (std::constructible_from<T, const infra::path&, const infra::path&, infra::Owner&>) {
                if (!owner()) throw std::runtime_error("a device panel needs its owner");
                made = new T(device, address(), *owner());
            } else
                made = new T(device);
            setWidget(made);
        });
        if (!ran) throw std::runtime_error("the GUI is closing; reopen the application");
    }
};

// The one guard of every kind's maker: what building the panel throws (no Qt application,
// a face that cannot be built for this device) comes back as the maker's refusal instead
// of escaping into the caller's loop. `make` gives the panel, or a Result of one.
template <class Make>
infra::Result<std::shared_ptr<void>> guardedPanel(Make&& make) {
    try {
        if constexpr (std::is_convertible_v<std::invoke_result_t<Make>, std::shared_ptr<void>>)
            return std::shared_ptr<void>(std::forward<Make>(make)());
        else
            return std::forward<Make>(make)();
    } catch (const std::exception& failure) {
        return infra::fail(failure.what());
    }
}

template <class T>
infra::Result<std::shared_ptr<void>> guardedPanel(infra::path at, infra::Owner& owner) {
    return guardedPanel([&] { return std::make_shared<NodePanelOf<T>>(std::move(at), owner); });
}

struct LivePanels {
    std::mutex mutex;
    std::map<std::string, NodePanel*> panels;
};
// Process-wide, never freed; every use holds its mutex.
LivePanels* livePanels();
// The live panel registered under the address text, or null.
NodePanel* findPanel(const infra::path& address);

}  // namespace zaqgui
