#pragma once
// The panels a test opens as tabs, kept in the order they came and deleted when it ends. Given
// a size, each is shown at it as a window of its own, for a test that looks at its layout.

#include <QPointer>
#include <QSize>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "infra/tree/path.hpp"
#include "zaqgui/callbacks.hpp"

namespace tavrin_test {

class KeptTabs {
public:
    explicit KeptTabs(QSize shown_at = {})
        : token_(zaqgui::detail::panelTab().set([this, shown_at](QWidget* widget, const infra::path&) {
              if (shown_at.isValid()) {
                  widget->resize(shown_at);
                  widget->show();
              }
              widgets_.emplace_back(widget);
          })) {}
    ~KeptTabs() {
        zaqgui::detail::panelTab().clear(token_);
        for (auto& widget : widgets_) delete widget.data();
    }
    KeptTabs(const KeptTabs&) = delete;
    KeptTabs& operator=(const KeptTabs&) = delete;

    std::size_t size() const { return widgets_.size(); }
    bool empty() const { return widgets_.empty(); }

private:
    std::vector<QPointer<QWidget>> widgets_;
    std::uint64_t token_;
};

}  // namespace tavrin_test
