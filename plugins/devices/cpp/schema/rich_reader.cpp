#include <optional>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>

#include "plugins/devices/cpp/schema/rich_doc.hpp"
#include "plugins/devices/cpp/schema/text.hpp"

namespace schema {

namespace {

[[noreturn]] void refuse(std::string message) { throw std::runtime_error(std::move(message)); }

struct Line {
    std::size_t indent;
    std::string_view text;
};

// The kept lines of a text: blank lines and comments skipped, one carriage return and
// trailing white space dropped, leading spaces (spaces only) counted as the indentation.
class Lines {
public:
    explicit Lines(std::string_view text) : rest_(text) { advance(); }

    const std::optional<Line>& current() const { return current_; }

    void advance() {
        current_.reset();
        while (!rest_.empty()) {
            std::size_t end = rest_.find('\n');
            std::string_view line = rest_.substr(0, end);
            rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            std::size_t indent = line.find_first_not_of(' ');
            if (indent == std::string_view::npos) continue;
            line.remove_prefix(indent);
            while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
            if (line.empty() || line.front() == '#') continue;
            current_ = Line{indent, line};
            return;
        }
    }

private:
    std::string_view rest_;
    std::optional<Line> current_;
};

bool is_item(std::string_view text) { return text.size() >= 2 && text[0] == '-' && text[1] == ' '; }

// An indented "- " line at exactly this indentation.
std::optional<std::string_view> item_at(const std::optional<Line>& line, std::size_t indent) {
    if (!line || line->indent != indent || !is_item(line->text)) return std::nullopt;
    return line->text.substr(2);
}

class Reader {
public:
    explicit Reader(std::string_view text) : lines_(text) {}

    RichDoc run() {
        while (const auto& line = lines_.current()) {
            if (line->indent != 0) refuse("unexpected rich-YAML indentation");
            std::string_view key, value;
            if (!split_key_value(line->text, key, value)) refuse("rich YAML needs key: value entries");
            lines_.advance();
            if (key == "struct") {
                doc_.name = unquote(value);
            } else if (key == "caption") {
                doc_.caption = unquote(value);
            } else if (key == "role") {
                auto role = parse_role(unquote(value));
                if (!role) refuse("unknown document role");
                doc_.role = *role;
            } else if (key == "fields") {
                if (!value.empty()) refuse("fields must be an indented list");
                while (auto first = item_at(lines_.current(), 2)) {
                    lines_.advance();
                    read_field(*first);
                }
            }
        }
        return std::move(doc_);
    }

private:
    void read_field(std::string_view first) {
        RichField field;
        std::string_view key, value;
        if (!split_key_value(first, key, value)) refuse("a field needs name: value metadata");
        keys_.assign(1, key);
        apply_field_metadata(field, key, value);
        while (const auto& line = lines_.current()) {
            if (line->indent <= 3) break;
            if (line->indent >= 5) refuse("unexpected field indentation");
            std::string_view text = line->text;
            lines_.advance();
            if (!split_key_value(text, key, value)) refuse("a field needs key: value entries");
            for (auto seen : keys_)
                if (seen == key) refuse(fmt::format("duplicate field metadata: {}", key));
            keys_.push_back(key);
            if (key == "values" && value.empty()) {
                while (auto entry = item_at(lines_.current(), 6)) {
                    lines_.advance();
                    read_entry(field, *entry);
                }
            } else {
                apply_field_metadata(field, key, value);
            }
        }
        close_field(std::move(field));
    }

    void read_entry(RichField& field, std::string_view first) {
        EnumEntry entry;
        bool has_value = false;
        apply_entry_line(entry, has_value, first, "invalid enum value");
        while (lines_.current() && lines_.current()->indent == 8) {
            std::string_view text = lines_.current()->text;
            lines_.advance();
            apply_entry_line(entry, has_value, text, "invalid or duplicate enum value");
        }
        if (!has_value) refuse("an enum entry needs a numeric value");
        for (const auto& earlier : field.values)
            if (earlier.value == entry.value) refuse("duplicate enum value");
        field.values.push_back(std::move(entry));
    }

    static void apply_entry_line(EnumEntry& entry, bool& has_value, std::string_view text, const char* refusal) {
        std::string_view key, value;
        if (!split_key_value(text, key, value)) return;
        if (key == "value") {
            if (has_value || !parse_integer(unquote(value), entry.value)) refuse(refusal);
            has_value = true;
        } else if (key == "label") {
            entry.label = unquote(value);
        } else if (key == "style") {
            entry.style = parse_style(unquote(value));
        }
    }

    void close_field(RichField field) {
        if (field.name.empty() || names_.contains(field.name)) refuse("missing or duplicate field name");
        if (field.has_min && field.has_max && field.min > field.max)
            refuse(fmt::format("{}: minimum exceeds maximum", field.name));
        names_.insert(field.name);
        doc_.fields.push_back(std::move(field));
    }

    Lines lines_;
    RichDoc doc_;
    std::vector<std::string_view> keys_;  // of the field being read, viewing the text
    std::unordered_set<std::string> names_;
};

void apply_locks(RichField& field, std::string_view list) {
    for_each_piece(strip_brackets(list), ",", [&](std::string_view name) {
        if (!name.empty()) field.locks.emplace_back(name);
        return true;
    });
}

}  // namespace

void apply_field_metadata(RichField& field, std::string_view key, std::string_view raw_value) {
    std::string value = unquote(raw_value);
    auto invalid = [&] { refuse(fmt::format("{}: invalid {} metadata", field.name, key)); };
    if (key == "name") {
        field.name = std::move(value);
    } else if (key == "caption") {
        field.caption = std::move(value);
    } else if (key == "section") {
        field.section = std::move(value);
    } else if (key == "description") {
        field.description = std::move(value);
    } else if (key == "unit") {
        field.unit = std::move(value);
    } else if (key == "format") {
        field.format = std::move(value);
    } else if (key == "value") {
        field.value = std::move(value);
    } else if (key == "type") {
        FieldType type = parse_type_name(value);
        if (value != type_name(type)) invalid();
        field.type = type;
    } else if (key == "count") {
        std::int64_t count = 0;
        if (!parse_integer(value, count) || count <= 0) invalid();
        field.count = static_cast<std::uint64_t>(count);
    } else if (key == "min" || key == "max" || key == "step") {
        auto number = parse_finite(value);
        if (!number || (key == "step" && *number < 0)) invalid();
        if (key == "min") {
            field.min = *number;
            field.has_min = true;
        } else if (key == "max") {
            field.max = *number;
            field.has_max = true;
        } else {
            field.step = *number;
        }
    } else if (key == "readonly") {
        if (value == "true" || value == "1")
            field.readonly = true;
        else if (value == "false" || value == "0")
            field.readonly = false;
        else
            invalid();
    } else if (key == "locks") {
        apply_locks(field, value);
    }
}

RichDoc read_rich_yaml(std::string_view text) { return Reader(text).run(); }

std::expected<RichDoc, std::string> parse_rich_doc(std::string_view text) {
    try {
        return read_rich_yaml(text);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

RichDoc parse_rich_doc_or_empty(std::string_view text) {
    auto doc = parse_rich_doc(text);
    return doc ? std::move(*doc) : RichDoc{};
}

}  // namespace schema
