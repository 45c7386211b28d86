#include "tools/ui_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <QRegularExpression>
#include <QString>
#include <QTextDocument>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include "infra/tree/node.hpp"

namespace tools {
namespace {

// Where no screen is known: a large one.
constexpr QSize fallback_screen{7680, 4320};

std::string said(QStringView text, qsizetype most = 60) {
    QString cut = text.left(most).toString();
    if (text.size() > most) cut += QStringLiteral("…");
    return cut.toStdString();
}

bool is_widget_like(QStringView name) {
    return name == u"widget" || name == u"spacer" || name == u"action" || name == u"actiongroup";
}

bool contains_word(const QString& text, QStringView word) { return text.contains(word, Qt::CaseInsensitive); }

// Rich text that would make the document fetch something: an image, a background, a
// style's url or import.
bool names_a_resource(const QString& text) {
    static const QRegularExpression fetch(QStringLiteral(R"((\bsrc|\bbackground)\s*=|url\s*\(|@import)"),
                                          QRegularExpression::CaseInsensitiveOption);
    return fetch.match(text).hasMatch();
}

// A picture named by a Qt resource (":/…") is the program's own; anything else is a file.
bool names_a_file(QStringView text) {
    const QStringView trimmed = text.trimmed();
    return !trimmed.isEmpty() && !trimmed.startsWith(u':') && !trimmed.startsWith(u"qrc:");
}

class Bounder {
public:
    explicit Bounder(const UiLimits& limits)
        : limits_(limits), screen_(limits.screen.isEmpty() ? fallback_screen : limits.screen) {}

    infra::Result<QByteArray> run(std::string_view xml) {
        QXmlStreamReader in(QByteArray::fromRawData(xml.data(), static_cast<qsizetype>(xml.size())));
        QByteArray bytes;
        QXmlStreamWriter out(&bytes);
        while (!in.atEnd()) {
            switch (in.readNext()) {
            case QXmlStreamReader::StartDocument: out.writeStartDocument(); break;
            case QXmlStreamReader::EndDocument: out.writeEndDocument(); break;
            case QXmlStreamReader::DTD: return infra::fail("the .ui declares a DTD — a Designer file has none");
            case QXmlStreamReader::StartElement: {
                INFRA_TRY(flush(out));
                INFRA_TRY(open(in));
                out.writeStartElement(in.qualifiedName().toString());
                out.writeAttributes(in.attributes());
                break;
            }
            case QXmlStreamReader::EndElement:
                INFRA_TRY(flush(out));
                close();
                out.writeEndElement();
                break;
            case QXmlStreamReader::Characters: text_ += in.text(); break;
            default: break;  // comments and processing instructions are left out
            }
        }
        if (in.hasError())
            return infra::fail("the .ui is not well-formed XML at line {}: {}", in.lineNumber(),
                               in.errorString().toStdString());
        return bytes;
    }

private:
    struct Open {
        QString name;
        QString property;  // the nearest property's name, lower case
        QString widget;    // the nearest widget's name
    };

    infra::Result<void> open(const QXmlStreamReader& in) {
        if (++elements_ > limits_.most_elements)
            return infra::fail("the .ui has more than {} elements — split it into several panels",
                               limits_.most_elements);
        Open next{in.name().toString(), open_.empty() ? QString() : open_.back().property,
                  open_.empty() ? QString() : open_.back().widget};
        if (next.name == u"property" || next.name == u"attribute")
            next.property = in.attributes().value(QStringLiteral("name")).toString().toLower();
        if (is_widget_like(next.name) && ++widgets_ > limits_.most_widgets)
            return infra::fail("the .ui has more than {} widgets — split it into several panels", limits_.most_widgets);
        if (next.name == u"layout" && ++layouts_ > limits_.most_layouts)
            return infra::fail("the .ui has more than {} layouts — split it into several panels", limits_.most_layouts);
        if (next.name == u"widget" || next.name == u"layout") {
            if (++depth_ > limits_.deepest)
                return infra::fail("the .ui nests widgets and layouts more than {} deep — flatten it", limits_.deepest);
            if (next.name == u"widget") next.widget = in.attributes().value(QStringLiteral("name")).toString();
        }
        if (next.name == u"images" || next.name == u"image")
            return infra::fail("the .ui carries pictures of its own — the window loads no picture from a .ui");
        open_.push_back(std::move(next));
        return {};
    }

    void close() {
        if (open_.empty()) return;
        if (open_.back().name == u"widget" || open_.back().name == u"layout") --depth_;
        open_.pop_back();
    }

    bool inside(QStringView name) const {
        return std::any_of(open_.begin(), open_.end(), [&](const Open& o) { return o.name == name; });
    }

    QStringView parent() const { return open_.size() < 2 ? QStringView() : QStringView(open_[open_.size() - 2].name); }

    // The text of the element now ending, written as the window may take it.
    infra::Result<void> flush(QXmlStreamWriter& out) {
        if (text_.isEmpty()) return {};
        QString text = std::exchange(text_, QString());
        if (!open_.empty()) text = INFRA_TRY(bounded(open_.back(), std::move(text)));
        out.writeCharacters(text);
        return {};
    }

    infra::Result<QString> bounded(const Open& at, QString text) {
        const QStringView name = at.name;
        const QString where = at.widget.isEmpty() ? QStringLiteral("the .ui") : QStringLiteral("\"%1\"").arg(at.widget);
        if (inside(u"pixmap") || (inside(u"iconset") && (name == u"iconset" || parent() == u"iconset"))) {
            if (names_a_file(text))
                return infra::fail("{} names a picture file ({}) — the window loads no picture from a .ui",
                                   where.toStdString(), said(text));
            return text;
        }
        if (inside(u"url") && name == u"string" && !text.trimmed().isEmpty() && !text.trimmed().startsWith(u'#'))
            return infra::fail("{} names an address to load ({}) — the window loads none from a .ui",
                               where.toStdString(), said(text));
        if (name == u"string") {
            if (at.property == u"stylesheet" && names_a_resource(text))
                return infra::fail("the style sheet of {} names a file to load ({}) — the window loads none from a .ui",
                                   where.toStdString(), said(text));
            // Shown as its markup: the label says what it holds and fetches nothing.
            if (Qt::mightBeRichText(text) && names_a_resource(text))
                return QStringLiteral("<p>%1</p>").arg(text.toHtmlEscaped());
            return text;
        }
        const QStringView container = parent();
        const bool geometry = container == u"size" || container == u"rect" || container == u"sizef" ||
                              container == u"rectf";
        if (geometry && (name == u"width" || name == u"x")) return clamped(text, screen_.width());
        if (geometry && (name == u"height" || name == u"y")) return clamped(text, screen_.height());
        if (name == u"pointsize") return clamped(text, screen_.height());
        if (name == u"number" || name == u"double") {
            const QString& property = at.property;
            if (property == u"rowcount" || property == u"columncount") return clamped(text, limits_.most_widgets);
            if (contains_word(property, u"height")) return clamped(text, screen_.height());
            for (QStringView word : {u"width", u"size", u"margin", u"spacing", u"indent"})
                if (contains_word(property, word)) return clamped(text, std::max(screen_.width(), screen_.height()));
        }
        return text;
    }

    // A number kept within ±most; text that is no number is left to the loader.
    static QString clamped(const QString& text, int most) {
        bool ok = false;
        const double value = text.trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(value)) return text;
        if (value >= -most && value <= most) return text;
        return QString::number(value < 0 ? -most : most);
    }

    UiLimits limits_;
    QSize screen_;
    std::vector<Open> open_;
    QString text_;
    int elements_ = 0;
    int widgets_ = 0;
    int layouts_ = 0;
    int depth_ = 0;
};

}  // namespace

namespace {

std::unexpected<std::string> too_large(std::uint64_t size, const UiLimits& limits) {
    return infra::fail("the .ui is {} bytes — at most {} KiB of a layout is loaded", size, limits.most_bytes / 1024);
}

}  // namespace

infra::Result<QByteArray> boundedUi(std::string_view xml, const UiLimits& limits) {
    if (xml.size() > limits.most_bytes) return too_large(xml.size(), limits);
    return Bounder(limits).run(xml);
}

infra::Result<std::string> readLayout(infra::Node& node, const UiLimits& limits) {
    if (const auto size = node.size(); size && *size > limits.most_bytes) return too_large(*size, limits);
    auto text = INFRA_TRY(node.read());
    if (text.size() > limits.most_bytes) return too_large(text.size(), limits);
    return text;
}

}  // namespace tools
