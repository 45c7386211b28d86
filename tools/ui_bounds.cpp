#include "tools/ui_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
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

// How deep a rich text's elements lie inside one another as Qt's reader builds them: an
// element left open holds all that follows it, an end tag closes what it names with all
// that is open inside it, a paragraph or an item starts beside one of its kind, a cell or
// a row beside the ones of its table. Where that is not sure the elements are counted as
// nested, so the depth is never less than the reader's. Linear in the text.
struct MarkupDepth {
    int elements = 0;
    int tables = 0;
};

bool is_empty_element(QStringView name) {
    for (QStringView empty : {u"br", u"hr", u"img", u"meta", u"col", u"input", u"area", u"base", u"wbr"})
        if (name == empty) return true;
    return false;
}

MarkupDepth markup_depth(QStringView text) {
    std::vector<QString> open;
    int tables = 0;
    MarkupDepth deepest;
    const auto pop_to = [&](std::size_t size) {
        while (open.size() > size) {
            if (open.back() == u"table") --tables;
            open.pop_back();
        }
    };
    // The innermost open element of those named, unless a table is open inside it.
    const auto nearest = [&](std::initializer_list<QStringView> names) -> std::optional<std::size_t> {
        for (std::size_t at = open.size(); at-- > 0;) {
            for (QStringView name : names)
                if (open[at] == name) return at;
            if (open[at] == u"table") return std::nullopt;
        }
        return std::nullopt;
    };
    const qsizetype size = text.size();
    const auto skip_space = [&](qsizetype at) {
        while (at < size && text[at].isSpace()) ++at;
        return at;
    };
    qsizetype at = 0;
    while ((at = text.indexOf(u'<', at)) >= 0) {
        qsizetype name_at = skip_space(at + 1);
        const bool closing = name_at < size && text[name_at] == u'/';
        if (closing) name_at = skip_space(name_at + 1);
        qsizetype name_end = name_at;
        while (name_end < size && text[name_end].isLetterOrNumber()) ++name_end;
        if (name_end == name_at) {
            ++at;
            continue;
        }
        const QString name = text.mid(name_at, name_end - name_at).toString().toLower();
        qsizetype end = text.indexOf(u'>', name_end);
        if (end < 0) end = size;
        const bool self_closed = end > name_end && end < size && text[end - 1] == u'/';
        at = end;
        if (closing) {
            for (std::size_t found = open.size(); found-- > 0;)
                if (open[found] == name) {
                    pop_to(found);
                    break;
                }
            continue;
        }
        if (self_closed || is_empty_element(name)) continue;
        if ((name == u"p" || name == u"li") && !open.empty() && open.back() == name) pop_to(open.size() - 1);
        if (name == u"td" || name == u"th") {
            if (const auto row = nearest({u"tr"})) pop_to(*row + 1);
        } else if (name == u"tr") {
            if (const auto table = nearest({u"table", u"thead", u"tbody", u"tfoot"})) pop_to(*table + 1);
        }
        open.push_back(name);
        if (name == u"table") ++tables;
        deepest.elements = std::max(deepest.elements, static_cast<int>(open.size()));
        deepest.tables = std::max(deepest.tables, tables);
    }
    return deepest;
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
        const QByteArray raw = QByteArray::fromRawData(xml.data(), static_cast<qsizetype>(xml.size()));
        count_items(raw);
        QXmlStreamReader in(raw);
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
        QString property_said;
        int layout = -1;  // of a layout: which, in the document's order
        QString layout_name;
    };

    // How many items each layout holds, in the order the layouts begin; what is not
    // well-formed is refused by the reading that follows.
    void count_items(const QByteArray& raw) {
        QXmlStreamReader in(raw);
        std::vector<int> layouts;  // per open element: its layout, or -1
        while (!in.atEnd()) {
            const auto token = in.readNext();
            if (token == QXmlStreamReader::EndElement && !layouts.empty()) layouts.pop_back();
            if (token != QXmlStreamReader::StartElement) continue;
            if (in.name() == u"item" && !layouts.empty() && layouts.back() >= 0) ++items_[layouts.back()];
            if (in.name() == u"layout") {
                layouts.push_back(static_cast<int>(items_.size()));
                items_.push_back(0);
            } else {
                layouts.push_back(-1);
            }
        }
    }

    // A grid or a form makes every row and column up to the largest an item names: an item
    // reaches no further than a layout of that many items could need (a form's two columns
    // at least).
    infra::Result<void> placed(const QXmlStreamReader& in, const Open& layout) {
        // A layout the first reading did not reach is in a document the second refuses.
        if (static_cast<std::size_t>(layout.layout) >= items_.size()) return {};
        const int items = items_[static_cast<std::size_t>(layout.layout)];
        const long long most = std::max(items, 2);
        const auto number = [&](const char* name, long long otherwise) {
            bool ok = false;
            const long long value = in.attributes().value(QLatin1StringView(name)).toLongLong(&ok);
            return ok ? value : otherwise;
        };
        // A span of 0 or less reaches the last row or column there is.
        const long long last_row = number("row", 0) + std::max(number("rowspan", 1), 1LL) - 1;
        const long long last_column = number("column", 0) + std::max(number("colspan", 1), 1LL) - 1;
        if (last_row < most && last_column < most) return {};
        return infra::fail(
            "the layout \"{}\" puts an item as far as row {}, column {} — a layout of {} item{} has rows and "
            "columns 0 to {}; number them from 0",
            said(layout.layout_name, 40), last_row, last_column, items, items == 1 ? "" : "s", most - 1);
    }

    infra::Result<void> open(const QXmlStreamReader& in) {
        if (++elements_ > limits_.most_elements)
            return infra::fail("the .ui has more than {} elements — split it into several panels",
                               limits_.most_elements);
        Open next;
        if (!open_.empty()) {
            next.property = open_.back().property;
            next.widget = open_.back().widget;
            next.property_said = open_.back().property_said;
        }
        next.name = in.name().toString();
        if (next.name == u"property" || next.name == u"attribute") {
            next.property_said = in.attributes().value(QStringLiteral("name")).toString();
            next.property = next.property_said.toLower();
        }
        if (next.name == u"item" && !open_.empty() && open_.back().layout >= 0) INFRA_TRY(placed(in, open_.back()));
        if (next.name == u"layout") {
            next.layout = layouts_seen_++;
            next.layout_name = in.attributes().value(QStringLiteral("name")).toString();
        }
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
            INFRA_TRY(laid_out(at, where, text));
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

    // Qt lays a text out whole on the window's thread, at every resize; nested tables take
    // about twice as long for each one further in, and enough of them end the thread's stack.
    infra::Result<void> laid_out(const Open& at, const QString& where, const QString& text) const {
        const std::string what = fmt::format(
            "the {} of {}", at.property_said.isEmpty() ? std::string("text") : said(at.property_said, 40),
            where.toStdString());
        const MarkupDepth depth = text.contains(u'<') ? markup_depth(text) : MarkupDepth{};
        if (depth.tables > limits_.deepest_tables)
            return infra::fail("{} nests tables {} deep — at most {} are laid out inside one another; flatten it", what,
                               depth.tables, limits_.deepest_tables);
        if (depth.elements > limits_.deepest_markup)
            return infra::fail(
                "{} nests its markup {} deep — at most {} elements are laid out inside one another; flatten it", what,
                depth.elements, limits_.deepest_markup);
        if (text.size() > limits_.longest_text)
            return infra::fail("{} is {} characters long — at most {} of one text are laid out; shorten it", what,
                               text.size(), limits_.longest_text);
        return {};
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
    std::vector<int> items_;  // per layout, in the document's order
    int layouts_seen_ = 0;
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
