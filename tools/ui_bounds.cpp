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

// What rich text or Markdown would fetch: an image, a background, a linked or imported
// style sheet, a style's url, a Markdown picture.
bool names_a_resource(const QString& text) {
    static const QRegularExpression fetch(QStringLiteral(R"((\bsrc|\bbackground)\s*=|url\s*\(|@import|<\s*link\b|!\[)"),
                                          QRegularExpression::CaseInsensitiveOption);
    return fetch.match(text).hasMatch();
}

// Where rich text's own markup is, as Qt's reader takes it: the tags, and what a style
// element holds. Numbers and names there are what the widget is sized and fed by.
template <typename Each>
void each_markup_span(const QString& text, Each&& each) {
    static const QRegularExpression style_end(QStringLiteral(R"(<\s*/\s*style)"),
                                              QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression style_start(QStringLiteral(R"(^<\s*style\b)"),
                                                QRegularExpression::CaseInsensitiveOption);
    qsizetype at = 0;
    while ((at = text.indexOf(u'<', at)) >= 0) {
        qsizetype end = text.indexOf(u'>', at);
        if (end < 0) end = text.size() - 1;
        // A style element reaches to its end tag.
        if (style_start.match(QStringView(text).mid(at, end + 1 - at)).hasMatch()) {
            const auto closing = style_end.match(text, end);
            end = closing.hasMatch() ? closing.capturedStart() - 1 : text.size() - 1;
        }
        each(at, end + 1 - at);
        at = end + 1;
    }
}

// Qt's reader turns character references inside a tag into the characters they stand for,
// so "s&#114;c" is a src: markup that spells its tags so is not taken as markup.
bool spells_markup_by_reference(const QString& text) {
    bool found = false;
    each_markup_span(text, [&](qsizetype at, qsizetype length) {
        found = found || QStringView(text).mid(at, length).contains(u"&#");
    });
    return found;
}

// Text a label could read as rich text or Markdown and that would fetch something with it.
bool fetches_as_markup(const QString& text) {
    if (text.contains(u"![")) return true;
    return text.contains(u'<') && (names_a_resource(text) || spells_markup_by_reference(text));
}

// The text showing itself: as rich text its markup escaped, as Markdown no picture mark
// and no blank line that would end the escaped block.
QString shown_as_text(const QString& text) {
    QString escaped = text.toHtmlEscaped();
    escaped.replace(u'!', QStringLiteral("&#33;"));
    escaped.replace(u'\n', QStringLiteral("<br>"));
    return QStringLiteral("<p>%1</p>").arg(escaped);
}

// A number past ±most (an infinity, a NaN) as the bound; a percentage past 100%, and a
// length in em or ex past what most pixels make at a large font, the same.
QString bounded_number(QStringView number, QStringView unit, int most) {
    if (unit.startsWith(u'%'))
        most = 100;
    else if (unit.startsWith(u"em", Qt::CaseInsensitive) || unit.startsWith(u"ex", Qt::CaseInsensitive))
        most = std::max(1, most / 16);
    bool ok = false;
    const double value = number.toDouble(&ok);
    if (ok && std::isfinite(value) && value >= -most && value <= most) return number.toString();
    if (std::isnan(value)) return QStringLiteral("0");
    return QString::number(value < 0 || number.startsWith(u'-') ? -most : most);
}

// Every number of a style sheet or of rich text's markup within ±most. A number inside a
// name or a colour (h1, #999999) is left alone.
QString numbers_bounded(const QString& text, int most) {
    static const QRegularExpression number(
        QStringLiteral(
            R"((?<![\w#.])(?:([-+]?(?:\d+\.?\d*|\.\d+)(?:e[-+]?\d+)?)([a-z%]*)|([-+]?(?:inf(?:inity)?|nan))(?!\w)))"),
        QRegularExpression::CaseInsensitiveOption);
    QString out;
    qsizetype from = 0;
    for (auto it = number.globalMatch(text); it.hasNext();) {
        const auto found = it.next();
        out += QStringView(text).mid(from, found.capturedStart() - from);
        if (found.hasCaptured(3)) {
            out += bounded_number(found.capturedView(3), {}, most);
        } else {
            out += bounded_number(found.capturedView(1), found.capturedView(2), most);
            out += found.capturedView(2);
        }
        from = found.capturedEnd();
    }
    out += QStringView(text).mid(from);
    return out;
}

QString markup_numbers_bounded(const QString& text, int most) {
    QString out;
    qsizetype from = 0;
    each_markup_span(text, [&](qsizetype at, qsizetype length) {
        out += QStringView(text).mid(from, at - from);
        out += numbers_bounded(text.mid(at, length), most);
        from = at + length;
    });
    out += QStringView(text).mid(from);
    return out;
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
            // The reader's message may quote the document (an encoding's name): cut, as every quote is.
            return infra::fail("the .ui is not well-formed XML at line {}: {}", in.lineNumber(),
                               said(in.errorString(), 120));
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
        const QString where = at.widget.isEmpty()
                                  ? QStringLiteral("the .ui")
                                  : QStringLiteral("\"%1\"").arg(QString::fromStdString(said(at.widget, 40)));
        if (inside(u"pixmap") || (inside(u"iconset") && (name == u"iconset" || parent() == u"iconset"))) {
            if (names_a_file(text))
                return infra::fail("{} names a picture file ({}) — the window loads no picture from a .ui",
                                   where.toStdString(), said(text));
            return text;
        }
        // A text browser's source loads what it names, given as a url or as any text Qt
        // turns into one.
        const bool addressed = inside(u"url") || at.property == u"source";
        if (addressed && (name == u"string" || name == u"cstring") && !text.trimmed().isEmpty() &&
            !text.trimmed().startsWith(u'#'))
            return infra::fail("{} names an address to load ({}) — the window loads none from a .ui",
                               where.toStdString(), said(text));
        const int most_side = std::max(screen_.width(), screen_.height());
        // A byte string is taken as text by a text property too.
        if (name == u"string" || name == u"cstring") {
            if (at.property == u"stylesheet") {
                if (names_a_resource(text) || fetches_as_markup(text))
                    return infra::fail(
                        "the style sheet of {} names a file to load ({}) — the window loads none from a .ui",
                        where.toStdString(), said(text));
                // A sheet's properties would go round every bound a property of the .ui has.
                if (contains_word(text, u"qproperty-"))
                    return infra::fail(
                        "the style sheet of {} sets properties (qproperty-…) — set them in the .ui itself",
                        where.toStdString());
                return numbers_bounded(text, most_side);
            }
            // A label, a tool tip or a text box may read it as rich text or Markdown, whatever
            // it looks like: what would fetch something is shown as its markup instead.
            if (fetches_as_markup(text)) return shown_as_text(text);
            if (text.contains(u'<')) return markup_numbers_bounded(text, most_side);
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
            for (QStringView word : {u"width", u"size", u"margin", u"spacing", u"indent", u"distance"})
                if (contains_word(property, word)) return clamped(text, most_side);
        }
        return text;
    }

    // A number kept within ±most (an infinity too); text that is no number is left to the loader.
    static QString clamped(const QString& text, int most) {
        bool ok = false;
        const double value = text.trimmed().toDouble(&ok);
        if (!ok) return text;
        if (std::isnan(value)) return QStringLiteral("0");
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
