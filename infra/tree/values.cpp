/*
 * Reads, writes and temporarily overrides values by address. The unchecked readers get their text
 * from text_or, which replaces a read error with a fallback, and leave conversion to the shared
 * text rules. ValueOverride ties its write and its later restore to revisions, so neither
 * overwrites a change made in between.
 */
#include "infra/tree/values.hpp"

#include <limits>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"

namespace infra {

namespace unchecked {

std::string text_or(const path& address, std::string_view fallback) {
    auto text = unchecked::read(address);
    if (!text) return std::string(fallback);
    return std::move(*text);
}

std::string text_line_or(const path& address, std::string_view fallback) {
    // The fallback passes through the same loop, so it loses its trailing line ends too.
    std::string text = text_or(address, fallback);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

double number_or(const path& address, double fallback) { return text_to_double(text_or(address, ""), fallback); }

std::int64_t integer_or(const path& address, std::int64_t fallback) {
    return as_integer(text_or(address, ""), fallback);
}

bool flag_or(const path& address, bool fallback) { return as_flag(text_or(address, ""), fallback); }

}  // namespace unchecked

std::optional<double> first_number(const path& directory, std::span<const std::string_view> names) {
    for (std::string_view name : names) {
        path address = directory / name;
        // The first existing name decides, even if its text is no number; later names are not
        // tried.
        if (exists(address)) return as_number(unchecked::text_or(address, ""));
    }
    return std::nullopt;
}

infra::Result<void> put(const path& address, std::string_view text, Owner* owner) {
    if (exists(address)) return unchecked::write(address, text);
    return unchecked::mkvalue(address, text, owner);
}

infra::Result<void> publish(const path& address, std::string_view text, Owner* owner, Meta note) {
    if (exists(address)) return unchecked::write(address, text);
    auto value = std::make_shared<MemValue>(std::string(text));
    // Set before insert, so nobody can find the node without its note.
    value->set_meta(std::move(note));
    auto hung = unchecked::insert(address, std::move(value), owner);
    if (hung) return {};
    // The insert may have failed because another caller made the node meanwhile; then write to
    // that one, else report the insert's error.
    if (exists(address)) return unchecked::write(address, text);
    return hung;
}

ValueOverride::ValueOverride(path address, std::string_view text) : address_(std::move(address)) {
    auto found = resolve(address_);
    if (!found) return;
    auto first = found->node->read_snapshot();
    // Text that already matches needs no write, so applied() and armed() both stay false.
    if (!first || first->text == text) return;
    try {
        address_ = bind(address_, *found);
    } catch (...) {
        return;
    }
    previous_ = first->text;
    // Conditional on the snapshot, so a write made since then stands and nothing is overridden.
    if (!found->node->write_if(first->revision, text)) return;
    applied_ = true;
    auto second = found->node->read_snapshot();
    // Arms the restore if the second snapshot still shows this write: from revision 7 it must read
    // 8 with the same text. The check against the maximum keeps the + 1 from wrapping.
    if (second && first->revision != std::numeric_limits<std::uint64_t>::max() &&
        second->revision == first->revision + 1 && second->text == text) {
        revision_ = second->revision;
        armed_ = true;
    }
}

ValueOverride::~ValueOverride() {
    if (!armed_) return;
    try {
        auto found = resolve(address_);
        // If someone wrote after revision 8 was recorded, write_if(8) is refused and their text
        // stays.
        if (found) (void)found->node->write_if(revision_, previous_);
    } catch (...) {
        // Restoring is best effort: a value someone changed stays as they left it.
    }
}

}  // namespace infra
