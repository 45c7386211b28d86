#pragma once
// The records of a ring stream as lines of a read-only, fixed-pitch text view: what the
// ring still holds when the view attaches, then every new record, with a line saying how
// many records were lost where the reader fell behind. At most 2000 lines are kept. Given
// a stream, or a stage of kind "lines" whose src/0 links to one.

#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>

#include "infra/tree/path.hpp"

class QPlainTextEdit;

class QTimer;

namespace infra {
class Owner;
class StreamReader;
namespace qt {
class Watcher;
}
}  // namespace infra

namespace zaqgui {

class TextLogView : public QWidget {
    Q_OBJECT

public:
    // The most lines the view holds, and the most records one refresh takes in: the rest
    // follow on the next turn of the event loop, so a fast stream never holds the GUI thread.
    static constexpr int maxLines = 2000;
    static constexpr int recordsPerRefresh = 4096;

    explicit TextLogView(const infra::path& source, QWidget* parent = nullptr);
    TextLogView(const infra::path& node, infra::Owner* owner, QWidget* parent = nullptr);
    ~TextLogView() override;

    void setSource(const infra::path& source);
    void refresh();

    QStringList lines() const;
    infra::path source() const { return source_; }
    QPlainTextEdit* textView() const { return text_; }

private:
    void build();
    void onChanged();
    void dropShown();

    infra::qt::Watcher* source_watcher_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
    infra::path source_;
    infra::path stage_;
    std::unique_ptr<infra::StreamReader> reader_;
    std::uint64_t reader_node_ = 0;
    QTimer* tick_ = nullptr;
    std::string record_;
};

}  // namespace zaqgui
