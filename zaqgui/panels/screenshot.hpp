#pragma once
// A read-only value that is a fresh PNG picture of a widget each time it is read whole.

#include <QPointer>
#include <QWidget>

#include <memory>

#include "infra/tree/node.hpp"

namespace zaqgui {

class Screenshot : public infra::Node {
public:
    explicit Screenshot(QWidget* widget);

    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    // Grabs on the GUI thread, encodes on the caller's; any thread.
    infra::Result<std::string> read() override;
    infra::Result<std::size_t> read_into(std::span<std::byte> buffer, std::uint64_t offset) override;

private:
    QPointer<QWidget> widget_;
};

std::shared_ptr<Screenshot> makeScreenshot(QWidget* widget);

}  // namespace zaqgui
