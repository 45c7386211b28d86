/*
 * Reads widgets as PNG pictures through a screenshot node and decodes them again to check size and
 * colour. A helper builds widgets of one flat colour, so a single pixel tells which state of the
 * widget was captured. The tests cover repeated reads, the size limit, a widget deleted before the
 * read, and the shot node that a panel carries in the tree.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPalette>

#include "tests/zaqgui/qt/panels_fixture.hpp"
#include "zaqgui/panels/screenshot.hpp"

namespace {

using panels_test::PanelTree;

// The caller owns the result. The picture's colour comes from the palette's Window role, which a
// test can replace to make the next picture differ.
QWidget* screenshot_coloured(int width, int height) {
    auto* widget = new QWidget;
    widget->setAttribute(Qt::WA_DontShowOnScreen);
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, QColor(10, 200, 30));
    widget->setPalette(palette);
    widget->setFixedSize(width, height);
    return widget;
}

class ScreenshotRead : public PanelTree {};

TEST_F(ScreenshotRead, EachReadIsAFreshPictureFromAnyThread) {
    std::unique_ptr<QWidget> widget(screenshot_coloured(120, 80));
    auto shot = zaqgui::makeScreenshot(widget.get());
    const infra::Meta meta = shot->meta();
    EXPECT_EQ(meta.caption, "Screenshot");
    EXPECT_TRUE(meta.readonly);
    EXPECT_EQ(meta.extra.at("content-type"), "image/png");
    EXPECT_EQ(meta.extra.at("read.snapshot"), "1");
    EXPECT_EQ(shot->kind(), infra::NodeKind::value);
    // Writing is refused, in line with the readonly flag in the metadata.
    EXPECT_FALSE(shot->write("x"));

    auto first = panels_test::from_worker([&] { return shot->read(); });
    ASSERT_TRUE(first) << first.error();
    QImage image = QImage::fromData(reinterpret_cast<const uchar*>(first->data()), static_cast<int>(first->size()),
                                    "PNG");
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(120, 80));
    // The centre of the 120 by 80 picture, away from any edge.
    EXPECT_EQ(QColor(image.pixel(60, 40)), QColor(10, 200, 30));

    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, QColor(200, 20, 20));
    widget->setPalette(palette);
    // The same node is read again after the recolouring; a cached first picture would still be
    // green.
    auto second = shot->read();
    ASSERT_TRUE(second);
    QImage again = QImage::fromData(reinterpret_cast<const uchar*>(second->data()), static_cast<int>(second->size()),
                                    "PNG");
    EXPECT_EQ(QColor(again.pixel(60, 40)), QColor(200, 20, 20));

    // Even a window at offset 0 is refused. Each read draws a new picture, so pieces fetched one
    // by one could belong to different ones.
    std::array<std::byte, 16> window{};
    auto windowed = shot->read_into(window, 0);
    ASSERT_FALSE(windowed);
    EXPECT_EQ(windowed.error(), "a screenshot needs one whole read(); use MCP zaq_read without offset or limit");
}

TEST_F(ScreenshotRead, SizesAtTheLimitsAndGoneWidgetsAreRefusedWithAMessage) {
    struct Case {
        int width;
        int height;
        const char* error;  // null: accepted
    };
    // The limit is inclusive: 4096 x 4096 is 16777216 pixels, exactly 16 x 1024 x 1024, and
    // passes; one more column adds 4096 pixels and is refused. A width of 0 fails at the capture
    // instead.
    for (Case c :
         {Case{4096, 4096, nullptr}, Case{4097, 4096, "the screenshot exceeds 16 megapixels; reduce the window size"},
          Case{0, 10, "the widget could not be captured"}}) {
        std::unique_ptr<QWidget> widget(screenshot_coloured(c.width, c.height));
        auto read = zaqgui::makeScreenshot(widget.get())->read();
        if (!c.error) {
            EXPECT_TRUE(read) << c.width << ": " << read.error();
        } else {
            ASSERT_FALSE(read) << c.width;
            EXPECT_EQ(read.error(), c.error);
        }
    }
    auto* gone = screenshot_coloured(10, 10);
    auto shot = zaqgui::makeScreenshot(gone);
    // The node outlives its widget, so read() has to notice the deletion and answer with an error.
    delete gone;
    auto read = shot->read();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "the screenshot widget was closed");
}

TEST_F(ScreenshotRead, APanelsShotNodeReadsItsWidget) {
    auto opened = zaqgui::createPanel("test/probe", "", "/mnt/mem/dev/a", zaqgui::How::window, {});
    ASSERT_TRUE(opened) << opened.error();
    auto bytes = panels_test::from_worker([&] { return infra::unchecked::read(*opened / "shot"); });
    ASSERT_TRUE(bytes) << bytes.error();
    // The eight bytes of the PNG signature; the explicit length keeps the comparison to exactly
    // those.
    EXPECT_EQ(bytes->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_TRUE(infra::unchecked::stat(*opened / "shot").readonly);
}

}  // namespace
