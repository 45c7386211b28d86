#pragma once
// Window tests that judge a picture: the test program runs itself again under a private
// Xvfb on the xcb platform, where one child test shows its window and writes a picture of
// the whole screen to the file an environment variable names.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QColor>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QScreen>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "infra/tree/ops.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "tests/zaqgui/support/xvfb.hpp"

namespace tavrin_test {

inline std::string own_program() {
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

// Pixels within `tolerance` of the colour, summed over the three channels.
inline int pixels_near(const QImage& image, const QColor& colour, int tolerance) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor seen = image.pixelColor(x, y);
            if (std::abs(seen.red() - colour.red()) + std::abs(seen.green() - colour.green()) +
                    std::abs(seen.blue() - colour.blue()) <
                tolerance)
                ++count;
        }
    return count;
}

// A rectangle as the child writes it into its picture's text ("x,y,w,h"), and back.
inline QString text_rect(const QRect& r) {
    return QString("%1,%2,%3,%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}
inline QRect rect_text(const QString& text) {
    const QStringList parts = text.split(',');
    if (parts.size() != 4) return {};
    return {parts[0].toInt(), parts[1].toInt(), parts[2].toInt(), parts[3].toInt()};
}

// The picture `child_test` took on a 1280x800 screen, or why there is none. A missing Xvfb
// is a failure: scripts/setup installs it.
inline infra::Result<QImage> child_shot(const char* variable, const std::string& child_test) {
    if (!have_tool("Xvfb")) return infra::fail("Xvfb is needed (scripts/setup installs it)");
    XvfbServer server;
    std::string error;
    if (!server.start(error, "1280x800x24")) return infra::fail("{}", error);
    QTemporaryDir dir;
    if (!dir.isValid()) return infra::fail("no temporary folder for the picture");
    const QString shot = dir.filePath("shot.png");
    ::setenv(variable, shot.toUtf8().constData(), 1);
    const ToolRun child = run_tool({own_program(), "--gtest_filter=" + child_test, "-platform", "xcb"},
                                   server.display(), std::chrono::seconds(40));
    ::unsetenv(variable);
    if (child.status != 0 || child.output.find("[  PASSED  ] 1 test") == std::string::npos)
        return infra::fail("the child {} did not pass (status {}):\n{}", child_test, child.status, child.output);
    QImage picture(shot);
    if (picture.isNull()) return infra::fail("no picture at {}", shot.toStdString());
    return picture;
}

// The child's half: the whole screen as it stands, written where the parent reads it.
inline void save_screen(const QString& shot) {
    const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    ASSERT_FALSE(screen.isNull()) << "no picture of the screen";
    ASSERT_TRUE(screen.save(shot, "PNG")) << shot.toStdString();
}

// The panel's own picture (its "shot" node), written beside the screen's shot as
// <shot>.node.png and passed by pngcheck; or why it is not.
inline infra::Result<QImage> panel_shot(const infra::path& shot_node, const QString& shot) {
    auto png = infra::unchecked::read(shot_node);
    if (!png) return infra::fail("{}: {}", shot_node.str(), png.error());
    const QString node_file = shot + ".node.png";
    QFile out(node_file);
    if (!out.open(QIODevice::WriteOnly) ||
        out.write(png->data(), static_cast<qint64>(png->size())) != static_cast<qint64>(png->size()))
        return infra::fail("cannot write {}", node_file.toStdString());
    out.close();
    const ToolRun check = run_tool({"pngcheck", node_file.toStdString()},
                                   qEnvironmentVariable("DISPLAY").toStdString());
    if (check.status != 0) return infra::fail("pngcheck: {}", check.output);
    QImage picture = QImage::fromData(QByteArray(png->data(), static_cast<qsizetype>(png->size())), "PNG");
    if (picture.isNull()) return infra::fail("{} is no picture Qt reads", shot_node.str());
    return picture;
}

}  // namespace tavrin_test
