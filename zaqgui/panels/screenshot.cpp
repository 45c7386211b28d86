/*
 * Turns a live widget into PNG bytes on demand. Inside runInGui, read() looks up the widget,
 * checks its size in device pixels and grabs it; the calling thread then encodes the image and
 * checks the byte count. The image and error locals carry the outcome across. Nothing is cached,
 * so two reads can differ.
 */
#include "zaqgui/panels/screenshot.hpp"

#include <QBuffer>
#include <QImage>
#include <QPixmap>

#include <cmath>
#include <cstdint>
#include <limits>

#include "infra/tree/result.hpp"
#include "zaqgui/gui_thread.hpp"

namespace zaqgui {
namespace {

// Tested before the grab, so an oversized picture is refused before its pixels are captured: 5120
// x 2880 is 14745600 and passes, 8192 x 4096 is 33554432 and does not.
constexpr std::int64_t screenshot_max_pixels = 16777216;
constexpr qsizetype screenshot_max_bytes = 8388608;

// Rounds to the nearest device pixel and clamps to the 32-bit range: 801 logical pixels at ratio
// 1.5 are 1201.5 and give 1202.
std::int64_t screenshot_device_pixels(int logical, qreal ratio) {
    const double scaled = std::round(static_cast<double>(logical) * ratio);
    if (scaled >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (scaled <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int64_t>(scaled);
}

}  // namespace

Screenshot::Screenshot(QWidget* widget) : widget_(widget) {
    infra::Meta meta;
    meta.caption = "Screenshot";
    meta.hint = "read one fresh PNG snapshot; read through MCP zaq_read or copy the whole value";
    meta.readonly = true;
    meta.extra = {{"content-type", "image/png"}, {"read.snapshot", "1"}};
    set_meta(std::move(meta));
}

infra::Result<std::string> Screenshot::read() {
    QImage image;
    std::string error;
    // The lambda writes to these locals by reference and they are read right after, so this relies
    // on the call waiting for it to finish.
    const bool ran = runInGui([&] {
        // The node can outlive the widget; the QPointer then reads null.
        QWidget* widget = widget_.data();
        if (!widget) {
            error = "the screenshot widget was closed";
            return;
        }
        const qreal ratio = widget->devicePixelRatioF();
        const std::int64_t width = screenshot_device_pixels(widget->width(), ratio);
        const std::int64_t height = screenshot_device_pixels(widget->height(), ratio);
        // 64-bit product: two clamped 32-bit sides cannot overflow it.
        if (width > 0 && height > 0 && width * height <= screenshot_max_pixels)
            image = widget->grab().toImage();
        else if (width <= 0 || height <= 0)
            error = "the widget could not be captured";
        else
            error = "the screenshot exceeds 16 megapixels; reduce the window size";
    });
    if (!ran) return infra::fail("the GUI is shutting down; no screenshot was captured");
    if (!error.empty()) return infra::fail(error);
    if (image.isNull()) return infra::fail("the widget could not be captured");
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG"))
        return infra::fail("the screenshot could not be encoded as PNG");
    // The pixel limit does not settle this one: the compressed size depends on the content and is
    // known only after encoding.
    if (bytes.size() > screenshot_max_bytes) return infra::fail("the PNG exceeds 8 MiB; capture a smaller panel");
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

infra::Result<std::size_t> Screenshot::read_into(std::span<std::byte>, std::uint64_t) {
    // Each read takes a new picture, so pieces fetched at different offsets could belong to
    // different images.
    return infra::fail("a screenshot needs one whole read(); use MCP zaq_read without offset or limit");
}

std::shared_ptr<Screenshot> makeScreenshot(QWidget* widget) { return std::make_shared<Screenshot>(widget); }

}  // namespace zaqgui
