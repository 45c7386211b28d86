/*
 * Turns rich YAML text into a RichDoc in one forward pass and refuses text that breaks the layout.
 * Lines hands out one kept line at a time, and Reader takes it by its exact indentation: 0 for
 * document keys, 2 for field items, 4 for field metadata, 6 and 8 for enum entries. Field metadata
 * goes through apply_metadata, which apply_field_metadata also offers for a single pair. Faults
 * travel as exceptions from refuse; parse_rich_doc turns them into a failed result and
 * parse_rich_doc_or_empty into an empty document. Lines and keys are views, so the caller's text
 * must stay alive during the read.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "plugins/devices/cpp/schema/rich_doc.hpp"
#include "plugins/devices/cpp/schema/text.hpp"

namespace schema {

namespace {

[[noreturn]] void refuse(std::string message) { throw std::runtime_error(std::move(message)); }

// The indent counts the spaces taken off the front. A leading tab is not counted and stays at the
// start of text.
struct Line {
    std::size_t indent;
    std::string_view text;
};

// The kept lines of a text: blank lines and comments skipped, one carriage return and
// trailing white space dropped, leading spaces (spaces only) counted as the indentation.
class Lines {
public:
    // Loads the first kept line at once, so current() can be asked before any call to advance().
    explicit Lines(std::string_view text) : rest_(text) { advance(); }

    const std::optional<Line>& current() const { return current_; }

    // Leaves current_ empty at the end of the text, which ends the reading loops. A reference from
    // current() shows the new line after this call, so callers copy the views they need first.
    void advance() {
        current_.reset();
        while (!rest_.empty()) {
            std::size_t end = rest_.find('\n');
            std::string_view line = rest_.substr(0, end);
            // A last line without a line feed gives npos; npos + 1 would wrap to 0, remove nothing
            // and read that line for ever.
            rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            std::size_t indent = line.find_first_not_of(' ');
            if (indent == std::string_view::npos) continue;
            line.remove_prefix(indent);
            while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
            // A "#" starts a comment only as the first character after the spaces: "unit: a # b"
            // keeps "a # b" as its value.
            if (line.empty() || line.front() == '#') continue;
            current_ = Line{indent, line};
            return;
        }
    }

private:
    std::string_view rest_;
    std::optional<Line> current_;
};

// Trailing white space is already gone here, so a dash with nothing after it arrives as "-" and is
// no item.
bool is_item(std::string_view text) { return text.size() >= 2 && text[0] == '-' && text[1] == ' '; }

// An indented "- " line at exactly this indentation.
std::optional<std::string_view> item_at(const std::optional<Line>& line, std::size_t indent) {
    if (!line || line->indent != indent || !is_item(line->text)) return std::nullopt;
    return line->text.substr(2);
}

// The metadata keys a field knows; any other key is read and ignored.
enum class Key : std::uint8_t {
    name,
    caption,
    section,
    description,
    unit,
    format,
    value,
    type,
    count,
    min,
    max,
    step,
    readonly,
    locks,
    values,
    other
};

// Matches exactly, upper and lower case apart, and expects a trimmed key.
Key key_of(std::string_view key) {
    // By length first: one comparison for most keys.
    auto is = [key](std::string_view word) { return key[0] == word[0] && key == word; };
    // The lambda reads key[0], which exists in each case that calls it; an empty key has size 0
    // and falls to the default.
    switch (key.size()) {
    case 3: return is("min") ? Key::min : is("max") ? Key::max : Key::other;
    case 4:
        return is("name")   ? Key::name
               : is("type") ? Key::type
               : is("unit") ? Key::unit
               : is("step") ? Key::step
                            : Key::other;
    case 5: return is("value") ? Key::value : is("count") ? Key::count : is("locks") ? Key::locks : Key::other;
    case 6: return is("format") ? Key::format : is("values") ? Key::values : Key::other;
    case 7: return is("caption") ? Key::caption : is("section") ? Key::section : Key::other;
    case 8: return is("readonly") ? Key::readonly : Key::other;
    case 11: return is("description") ? Key::description : Key::other;
    default: return Key::other;
    }
}

// The keys met in one field: known keys as bits, others by their text.
class SeenKeys {
public:
    // Clearing keeps the vector's capacity, so one SeenKeys serves field after field without
    // allocating anew.
    void clear() {
        known_ = 0;
        others_.clear();
    }

    // False when the key was met before.
    bool insert(Key id, std::string_view key) {
        if (id != Key::other) {
            // The enumerator's number picks the bit: type is number 7 and sets 0x80. The known
            // keys must stay within 32 for this word to hold them.
            std::uint32_t bit = std::uint32_t{1} << static_cast<unsigned>(id);
            bool fresh = !(known_ & bit);
            known_ |= bit;
            return fresh;
        }
        // Unknown keys carry no number, so they are compared by text. Their values are ignored,
        // yet a repeated one is still reported as a duplicate.
        for (auto other : others_)
            if (other == key) return false;
        others_.push_back(key);
        return true;
    }

private:
    std::uint32_t known_ = 0;
    std::vector<std::string_view> others_;  // views into the text
};

// The names of the fields read so far, held as indexes into the document's fields (which
// move as the vector grows), in an open-addressing table: no allocation per name.
class NameSet {
public:
    explicit NameSet(const std::vector<RichField>& fields) : fields_(fields) {}

    // False when an earlier field has the same name.
    bool insert(std::size_t index) {
        // Growing first keeps the table at most half full, so the probe in place() meets an empty
        // slot and ends. With 64 slots, 32 names fit and the 33rd doubles the table to 128. The
        // first insert finds no slots and creates the 64.
        if ((count_ + 1) * 2 > slots_.size()) grow();
        return place(index, true);
    }

private:
    // Linear probing from the hashed slot, wrapping at the end. The mask works as a remainder
    // because the slot count is a power of two. The check is off while growing, since names
    // already in the table are known to differ.
    bool place(std::size_t index, bool check) {
        std::string_view name = fields_[index].name;
        std::size_t mask = slots_.size() - 1;
        for (std::size_t at = hash(name) & mask;; at = (at + 1) & mask) {
            if (slots_[at] == 0) {
                slots_[at] = index + 1;
                ++count_;
                return true;
            }
            if (check && fields_[slots_[at] - 1].name == name) return false;
        }
    }

    // FNV-1a: names are short, and a call into the library's hash costs more than it.
    static std::size_t hash(std::string_view name) {
        std::uint64_t h = 14695981039346656037u;
        for (unsigned char c : name) h = (h ^ c) * 1099511628211u;
        // The mask keeps just the low bits, so the high half is folded into them.
        return static_cast<std::size_t>(h ^ (h >> 32));
    }

    // Each name is placed again because its slot depends on the mask. The count restarts at 0
    // since place() counts each one.
    void grow() {
        std::vector<std::size_t> old = std::move(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
        count_ = 0;
        for (std::size_t slot : old)
            if (slot != 0) place(slot - 1, false);
    }

    // A stored name must not change after its insert, or its slot would no longer match its hash;
    // Reader therefore inserts a field once all its lines are read.
    const std::vector<RichField>& fields_;
    std::vector<std::size_t> slots_;  // index + 1; 0 is empty
    std::size_t count_ = 0;
};

void apply_metadata(RichField& field, Key id, std::string_view key, std::string_view raw_value);

class Reader {
public:
    // The reservation is a guess and no limit: 6400 characters make room for 100 fields, and from
    // 262144 characters on it stays at 4096.
    explicit Reader(std::string_view text) : lines_(text), names_(doc_.fields) {
        // A field takes two lines or more, some 64 characters; moving fields as the vector
        // grows would cost as much as reading them.
        doc_.fields.reserve(std::min<std::size_t>(text.size() / 64, 4096));
    }

    // Call it once: the document is moved out at the end. A repeated document key overwrites the
    // earlier value, an unknown key is ignored, and a second "fields" block adds to the same list.
    RichDoc run() {
        while (const auto& line = lines_.current()) {
            // Also catches what ended the field list without being an item at indentation 2, such
            // as a metadata line indented by 3.
            if (line->indent != 0) refuse("unexpected rich-YAML indentation");
            std::string_view key, value;
            if (!split_key_value(line->text, key, value)) refuse("rich YAML needs key: value entries");
            // After this, line refers to the next line. The key and value stay valid because they
            // view the text itself.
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
    // The field is read in place; a fault discards the whole document anyway.
    void read_field(std::string_view first) {
        // The reference holds until the next emplace_back, which happens in the next call, when
        // this field is finished.
        RichField& field = doc_.fields.emplace_back();
        std::string_view key, value;
        if (!split_key_value(first, key, value)) refuse("a field needs name: value metadata");
        keys_.clear();
        Key id = key_of(key);
        // The result can be ignored: the set was cleared just above, so the first key cannot be a
        // duplicate.
        keys_.insert(id, key);
        apply_metadata(field, id, key, value);
        while (const auto& line = lines_.current()) {
            // Indentation 3 or less belongs to the caller and is left unconsumed; 5 or more is
            // refused below, which leaves exactly 4 for metadata.
            if (line->indent <= 3) break;
            if (line->indent >= 5) refuse("unexpected field indentation");
            std::string_view text = line->text;
            lines_.advance();
            if (!split_key_value(text, key, value)) refuse("a field needs key: value entries");
            id = key_of(key);
            if (!keys_.insert(id, key)) refuse(fmt::format("duplicate field metadata: {}", key));
            // The entries are consumed here because they span further lines. An inline value after
            // "values:" goes to apply_metadata, which ignores it.
            if (id == Key::values && value.empty()) {
                while (auto entry = item_at(lines_.current(), 6)) {
                    lines_.advance();
                    read_entry(field, *entry);
                }
            } else {
                apply_metadata(field, id, key, value);
            }
        }
        // Checked last, since the name, minimum and maximum may come in any order.
        close_field(field);
    }

    // Takes the item line and the lines at indentation 8 after it. Another indentation ends the
    // entry and is judged by read_field. The value may stand on any of these lines, so its
    // presence is tested after the loop.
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

    // More lenient than field metadata: a line without a colon or with an unknown key is skipped,
    // a second label replaces the first, and an unknown style word becomes none. Just the value is
    // strict.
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

    // The field being closed is the last one, hence size - 1. An empty name is refused before it
    // reaches the name table. A minimum equal to the maximum passes.
    void close_field(const RichField& field) {
        if (field.name.empty() || !names_.insert(doc_.fields.size() - 1)) refuse("missing or duplicate field name");
        if (field.has_min && field.has_max && field.min > field.max)
            refuse(fmt::format("{}: minimum exceeds maximum", field.name));
    }

    // names_ keeps a reference to doc_.fields, so doc_ is declared before it, and a copied Reader
    // would still look into the original's fields.
    Lines lines_;
    RichDoc doc_;
    SeenKeys keys_;
    NameSet names_;
};

// Empty pieces are dropped: "[]" gives no lock and "[a, , b]" gives a and b. Names are added to
// those the field already has.
void apply_locks(RichField& field, std::string_view list) {
    for_each_piece(strip_brackets(list), ",", [&](std::string_view name) {
        if (!name.empty()) field.locks.emplace_back(name);
        return true;
    });
}

void apply_metadata(RichField& field, Key id, std::string_view key, std::string_view raw_value) {
    // Most values have no quotes: they are used where they stand in the text.
    std::string unquoted;
    // The size test keeps a lone quote character from counting as both the opening and the closing
    // one.
    bool quoted = raw_value.size() >= 2 && raw_value.front() == '"' && raw_value.back() == '"';
    if (quoted) unquoted = unquote(raw_value);
    // When quoted, the view points into the local string above, so it must not outlive this call.
    std::string_view value = quoted ? std::string_view(unquoted) : raw_value;
    // The message carries the name read so far, which is empty when the faulty line comes before
    // the name.
    auto invalid = [&] { refuse(fmt::format("{}: invalid {} metadata", field.name, key)); };
    switch (id) {
    case Key::name: field.name = value; break;
    case Key::caption: field.caption = value; break;
    case Key::section: field.section = value; break;
    case Key::description: field.description = value; break;
    case Key::unit: field.unit = value; break;
    case Key::format: field.format = value; break;
    case Key::value: field.value = value; break;
    case Key::type: {
        // Only the seventeen names: an unknown name reads as u32.
        FieldType type = parse_type_name(value);
        // parse_type_name gives u32 both for "u32" and for an unknown word, so the text itself
        // tells them apart.
        if (type == FieldType::u32 && value != "u32") invalid();
        field.type = type;
        break;
    }
    case Key::count: {
        std::int64_t count = 0;
        // Hexadecimal is taken too: "0x10" is 16. Zero is refused along with negative counts,
        // which makes the unsigned cast below exact.
        if (!parse_integer(value, count) || count <= 0) invalid();
        field.count = static_cast<std::uint64_t>(count);
        break;
    }
    case Key::min:
    case Key::max:
    case Key::step: {
        auto number = parse_finite(value);
        // A step of 0 passes. Minimum and maximum may be negative and set a flag, since 0 is a
        // valid limit and cannot mean "absent".
        if (!number || (id == Key::step && *number < 0)) invalid();
        if (id == Key::min) {
            field.min = *number;
            field.has_min = true;
        } else if (id == Key::max) {
            field.max = *number;
            field.has_max = true;
        } else {
            field.step = *number;
        }
        break;
    }
    case Key::readonly:
        if (value == "true" || value == "1")
            field.readonly = true;
        else if (value == "false" || value == "0")
            field.readonly = false;
        else
            invalid();
        break;
    case Key::locks: apply_locks(field, value); break;
    case Key::values:
    case Key::other: break;
    }
}

}  // namespace

// Throws on an invalid value as the reader does, but does not look for duplicate keys, a missing
// name or crossed limits.
void apply_field_metadata(RichField& field, std::string_view key, std::string_view raw_value) {
    apply_metadata(field, key_of(key), key, raw_value);
}

RichDoc read_rich_yaml(std::string_view text) { return Reader(text).run(); }

infra::Result<RichDoc> parse_rich_doc(std::string_view text) {
    try {
        return read_rich_yaml(text);
    } catch (const std::exception& e) {
        return infra::fail(e.what());
    }
}

// A caller cannot tell a refused text from one that describes nothing; use parse_rich_doc where
// the reason matters.
RichDoc parse_rich_doc_or_empty(std::string_view text) {
    auto doc = parse_rich_doc(text);
    return doc ? std::move(*doc) : RichDoc{};
}

}  // namespace schema
