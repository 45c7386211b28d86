/*
 * Builds one row from an optional caption, a text label and a bar, then binds the whole widget in
 * the role "progress", whose binding fills the label and the bar.
 */
#include "zaqgui/bind/node_progress.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>

#include "zaqgui/bind/binding.hpp"

namespace zaqgui {

NodeProgress::NodeProgress(infra::path node, infra::Owner* owner, const QString& caption, QWidget* parent)
    : NodeControl(std::move(node), owner, "progress", parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    if (!caption.isEmpty()) {
        auto* title = new QLabel(caption, this);
        title->setTextFormat(Qt::PlainText);
        layout->addWidget(title, 0);
    }
    text_ = new QLabel(this);
    text_->setObjectName(QStringLiteral("tavgui.progress-text"));
    text_->setTextFormat(Qt::PlainText);
    text_->setEnabled(false);
    // The text keeps at least 190 pixels, so the bar does not shift while short texts change.
    text_->setMinimumWidth(190);
    text_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    text_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    layout->addWidget(text_, 0);
    bar_ = new QProgressBar(this);
    bar_->setTextVisible(false);
    bar_->setFixedWidth(160);
    bar_->setMaximumHeight(12);
    layout->addWidget(bar_, 0);
    bindAs(this, "progress");
    // Shows the present state at once instead of waiting for a change.
    if (binding()) binding()->refresh();
}

NodeProgress::~NodeProgress() = default;

QString NodeProgress::text() const { return text_->text(); }

}  // namespace zaqgui
