// Draws each toolbar icon once at build time, at the toolbar's size and twice it, so that
// the window's first paint loads no SVG renderer: usage `rasterise <out-dir> <icon.svg>...`
// writes <out-dir>/<name>-20.png and <name>-40.png for each.

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <out-dir> <icon.svg>...\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    for (int i = 2; i < argc; ++i) {
        const QString svg = QString::fromLocal8Bit(argv[i]);
        QSvgRenderer renderer(svg);
        if (!renderer.isValid()) {
            std::fprintf(stderr, "%s: not an SVG image\n", argv[i]);
            return 1;
        }
        for (const int size : {20, 40}) {
            QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            QPainter painter(&image);
            renderer.render(&painter);
            painter.end();
            const QString png = out.filePath(QFileInfo(svg).completeBaseName() + QStringLiteral("-%1.png").arg(size));
            if (!image.save(png, "PNG")) {
                std::fprintf(stderr, "%s: cannot be written\n", qPrintable(png));
                return 1;
            }
        }
    }
    return 0;
}
