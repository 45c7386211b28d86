/*
 * Follows a stream and appends its records to a text view in batches. Watchers report changes to
 * onChanged, which arms a single-shot timer; the timer runs refresh, which settles what to read
 * and then drains the reader. With a stage, refresh first compares the stage's first input with
 * the current source and goes through setSource when they differ. An id of 0 in reader_node_
 * stands for no stream being open.
 */
#include "zaqgui/widgets/text_log_view.hpp"

#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

#include <fmt/format.h>

#include "infra/qt/watcher.hpp"
#include "infra/stream/stage_control.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/stream_types.hpp"
#include "zaqgui/gui_utils.hpp"

namespace zaqgui {

namespace {}  // namespace

TextLogView::TextLogView(const infra::path& source, QWidget* parent) : QWidget(parent) {
    build();
    if (source.str() != "/") setSource(source);
}

TextLogView::TextLogView(const infra::path& node, infra::Owner* owner, QWidget* parent) : QWidget(parent) {
    build();
    // A stage an earlier view left at the node is followed as it stands.
    if (!infra::StageControl::create(owner, node, "lines") && !infra::is_dir(node / "src")) return;
    stage_ = node;
    auto* watcher = new infra::qt::Watcher(node / "src", this);
    connect(watcher, &infra::qt::Watcher::changed, this, &TextLogView::onChanged);
    refresh();
}

// Defined here because the header only declares StreamReader, and unique_ptr needs the whole type
// to delete it.
TextLogView::~TextLogView() = default;

void TextLogView::build() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    text_ = new QPlainTextEdit(this);
    text_->setReadOnly(true);
    text_->setMaximumBlockCount(maxLines);
    text_->setLineWrapMode(QPlainTextEdit::NoWrap);
    text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(text_, 0);
    tick_ = new QTimer(this);
    tick_->setSingleShot(true);
    tick_->setInterval(display_tick);
    connect(tick_, &QTimer::timeout, this, [this] {
        // An exception must not escape into Qt's event loop, so its text becomes a line of the
        // view.
        try {
            refresh();
        } catch (const std::exception& failure) {
            text_->appendPlainText(QString::fromStdString(failure.what()));
        }
    });
}

void TextLogView::onChanged() {
    // A pending timer is left alone, so a burst of changes shares one refresh and cannot keep
    // postponing it. The interval is given again because refresh may have set it to 0.
    if (!tick_->isActive()) tick_->start(display_tick);
}

void TextLogView::dropShown() { text_->clear(); }

void TextLogView::setSource(const infra::path& source) {
    source_ = source;
    reader_.reset();
    // Forgetting the id makes refresh open a new reader even when the source is the same node as
    // before.
    reader_node_ = 0;
    dropShown();
    if (source.str() == "/") return;
    if (source_watcher_) {
        source_watcher_->retarget(source);
    } else {
        source_watcher_ = new infra::qt::Watcher(source, this);
        connect(source_watcher_, &infra::qt::Watcher::changed, this, &TextLogView::onChanged);
    }
    refresh();
}

void TextLogView::refresh() {
    if (stage_.str() != "/") {
        const auto inputs = infra::stage_inputs(stage_, 1);
        const infra::path now = inputs.empty() ? infra::path("/") : inputs.front();
        // setSource calls refresh again; that inner call finds the two paths equal and goes on to
        // read, so the recursion ends there.
        if (now.str() != source_.str()) {
            setSource(now);
            return;
        }
    }
    if (source_.str() != "/") {
        if (auto node = infra::resolve(source_)) {
            // The id, not the path, tells whether the stream is the same: a node remade at the
            // same address gets a new reader and an empty view.
            if ((*node)->id() != reader_node_) {
                reader_node_ = (*node)->id();
                reader_ = (*node)->open(false);
                dropShown();
            }
        } else if (reader_node_ != 0) {
            reader_node_ = 0;
            reader_.reset();
            dropShown();
        }
    }
    if (!reader_) return;
    // One batch of lines goes in as one append: the document adds a block per line
    // and drops the oldest beyond its limit without laying out what it drops.
    QString batch;
    auto flush = [&] {
        if (batch.isEmpty()) return;
        // appendPlainText starts a new line itself, so "a\nb\n" goes in as "a\nb"; the last line
        // end would add an empty line.
        batch.chop(1);
        text_->appendPlainText(batch);
        batch.clear();
    };
    for (int taken = 0; taken < recordsPerRefresh; ++taken) {
        infra::StreamRead read = reader_->read_into(record_);
        if (read.status == infra::StreamRead::record) {
            if (read.dropped > 0) batch += QString::fromStdString(fmt::format("… {} record(s) lost\n", read.dropped));
            // A record that ends its own line (a transcript's) adds no empty line after it.
            std::size_t size = record_.size();
            if (size > 0 && record_[size - 1] == '\n') --size;
            batch += QString::fromUtf8(record_.data(), static_cast<qsizetype>(size));
            batch += u'\n';
            continue;
        }
        if (read.status == infra::StreamRead::cleared) {
            // Lines gathered but not yet appended came before the clearing too, so they go with
            // the shown ones.
            batch.clear();
            dropShown();
            continue;
        }
        flush();
        return;  // nothing new, finished or gone: until the next change
    }
    flush();
    tick_->start(0);  // more is waiting: take it on the next turn of the event loop
}

QStringList TextLogView::lines() const {
    QStringList out;
    // An empty document still has one block, which would otherwise be returned as one empty line.
    if (text_->document()->isEmpty()) return out;
    for (QTextBlock block = text_->document()->begin(); block.isValid(); block = block.next()) out << block.text();
    return out;
}

}  // namespace zaqgui
