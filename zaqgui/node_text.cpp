/*
 * Reads captions, labels, tips and locks of tree nodes for display, and parses lists that give
 * values their labels. The text readers prefer metadata and fall back to the node's value or name;
 * where the value is the fallback, an unreadable or multi-line one gives an empty string.
 * parseLabels reports bad text as an error, which widgetProperty turns into a log line and an
 * empty list, so its callers have no error to handle.
 */
#include "zaqgui/node_text.hpp"
#include "zaqgui/trim.hpp"

#include <charconv>

#include "infra/exec/log.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/values.hpp"
#include "zaqgui/gui_utils.hpp"

namespace zaqgui {
namespace {

bool node_text_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

QString nodeCaption(const infra::path& address) {
    // Unchecked: a panel shows the person at the window what it is bound to; a change goes through the console.
    const infra::Meta meta = infra::unchecked::stat(address);
    std::string_view caption = trim_end(meta.caption);
    if (!caption.empty()) return toQString(caption);
    auto value = infra::unchecked::read(address);
    if (!value) return {};
    std::string_view text = trim_end(*value);
    // Trailing line ends are already trimmed, so a value of 12 with a final line end still counts
    // as one line; only an inner break empties the result.
    if (text.find('\n') != std::string_view::npos) return {};
    return toQString(text);
}

QString nodeLabel(const infra::path& address) {
    // Unchecked: a panel shows the person at the window what it is bound to; a change goes through the console.
    const infra::Meta meta = infra::unchecked::stat(address);
    std::string_view caption = trim_end(meta.caption);
    if (!caption.empty()) return toQString(caption);
    std::string name(address.name());
    // The name "fan-speed_rpm" ends up as "Fan speed rpm".
    for (char& c : name)
        if (c == '-' || c == '_') c = ' ';
    QString label = QString::fromStdString(name);
    if (!label.isEmpty()) label[0] = label[0].toUpper();
    return label;
}

QString nodeTip(const infra::path& address) {
    // Unchecked: a panel shows the person at the window what it is bound to; a change goes through the console.
    const infra::Meta meta = infra::unchecked::stat(address);
    std::string_view hint = trim_end(meta.hint);
    if (!hint.empty()) return toQString(hint);
    auto value = infra::unchecked::read(address);
    if (!value) return {};
    std::string_view text = trim_end(*value);
    if (text.empty() || text.find('\n') != std::string_view::npos) return {};
    return toQString(text);
}

// "/a/b/c" gives "/a" and "/a/b" gives the root. The early returns avoid asking the root for its
// parent.
infra::path grandparent(const infra::path& address) {
    if (address.is_root()) return {};
    infra::path parent = address.parent();
    if (parent.is_root()) return {};
    return parent.parent();
}

// A prefix must end at a name boundary: "fan" matches "fan" and "fan-1" but not "fans", and after
// a mismatch the next prefix is tried.
bool nameHasPrefix(const infra::path& address, const std::vector<std::string>& prefixes) {
    std::string_view name = address.name();
    for (const std::string& prefix : prefixes) {
        if (prefix.empty() || !name.starts_with(prefix)) continue;
        // Equal length is settled before the next character is read, since there is none in that
        // case.
        if (name.size() == prefix.size()) return true;
        char next = name[prefix.size()];
        if (next == '-' || next == '_') return true;
    }
    return false;
}

// Scans left to right: 0=Off 1="Very on" 2 gives (0, Off), (1, Very on) and (2, 2). One bad item
// fails the whole text, so no partial list comes back. Duplicates stay in the order written, and
// blank text gives an empty list.
infra::Result<std::vector<ValueLabel>> parseLabels(std::string_view text) {
    std::vector<ValueLabel> entries;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (true) {
        while (i < n && node_text_space(text[i])) ++i;
        if (i == n) break;
        std::size_t start = i;
        while (i < n && !node_text_space(text[i]) && text[i] != '=') ++i;
        std::string_view number = text.substr(start, i - start);
        std::string_view digits = number;
        // from_chars accepts a leading minus but not a plus, so one plus is removed here; a lone
        // plus or a second one remains and is rejected below.
        if (digits.starts_with('+') && digits.size() > 1) digits.remove_prefix(1);
        std::int64_t value = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The end test rejects 12a, which from_chars would read as 12, and the error test covers
        // numbers that do not fit in 64 bits.
        if (digits.empty() || digits.starts_with('+') || error != std::errc() || end != digits.data() + digits.size())
            return infra::fail("label declaration has an invalid number");
        if (i == n || text[i] != '=') {
            // A bare number is its own label exactly as written: +2 gives value 2 with the label
            // "+2".
            entries.push_back({value, std::string(number)});
            continue;
        }
        ++i;  // '='
        std::string label;
        if (i < n && text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                char c = text[i++];
                if (c == '\\') {
                    if (i == n) return infra::fail("unfinished label escape");
                    // The character after a backslash is taken literally, so an escaped quote does
                    // not close the label and an escaped n is just the letter n.
                    label += text[i++];
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    label += c;
                }
            }
            if (!closed) return infra::fail("unfinished quoted label");
            // Without this test, 1="a"2=b would pass as two items.
            if (i < n && !node_text_space(text[i])) return infra::fail("separate labels with whitespace");
        } else {
            std::size_t label_start = i;
            while (i < n && !node_text_space(text[i])) ++i;
            label = text.substr(label_start, i - label_start);
            if (label.empty()) return infra::fail("empty label must be quoted");
        }
        entries.push_back({value, std::move(label)});
    }
    return entries;
}

std::vector<ValueLabel> widgetProperty(const infra::path& address, std::string_view key, std::string_view text) {
    auto parsed = parseLabels(text);
    if (parsed) return std::move(*parsed);
    std::string line = address.str();
    line += ' ';
    line += key;
    line += ": ";
    line += parsed.error();
    infra::log("tavgui", line, infra::LogLevel::error);
    return {};
}

// Looks exactly two levels down: under "/dev", a locked "/dev/flags/run" is listed, but a locked
// "/dev/run" is not. The tree's own root gives an empty list without a scan.
std::vector<infra::path> lockedNodesUnder(const infra::path& root) {
    std::vector<infra::path> locked;
    if (root.is_root()) return locked;
    // Unchecked: a panel shows the person at the window what it is bound to; a change goes through the console.
    for (const std::string& child : infra::unchecked::list_names(root)) {
        infra::path directory = root / child;
        if (!infra::is_dir(directory)) continue;
        for (const std::string& grandchild : infra::unchecked::list_names(directory)) {
            infra::path flag = directory / grandchild;
            if (!infra::unchecked::stat(flag).locks.empty()) locked.push_back(std::move(flag));
        }
    }
    return locked;
}

}  // namespace zaqgui
