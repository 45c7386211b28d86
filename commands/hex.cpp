// hexcat and hexwrite: bytes that cannot be typed or shown as text.

#include <charconv>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "commands/common.hpp"
#include "commands/hex.hpp"
#include "infra/exec/checked.hpp"
#include "infra/exec/log.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/stream_types.hpp"

namespace commands {

// Turns bytes into a readable dump and typed hex into bytes. hexcat resolves a node and takes one
// of two paths: a node that opens a reader has its held records joined into one run, and any other
// is read as a window at an offset. Both paths end in hex_dump. hexwrite goes the other way, and
// parse_hex_words must accept all the words before the write is made. One limit of 1 MiB holds in
// both directions.
std::string hex_dump(std::string_view bytes, std::uint64_t base) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // This is a starting size and not a bound: a full line takes 79 characters while its offset
    // fits eight digits, and the string grows when needed.
    out.reserve(bytes.size() * 4 + 64);
    for (std::size_t line = 0; line < bytes.size(); line += 16) {
        // The last line may be short: 20 bytes give one line of 16 and one of 4.
        const std::size_t count = std::min<std::size_t>(16, bytes.size() - line);
        fmt::format_to(std::back_inserter(out), "{:08x}  ", base + line);
        for (std::size_t i = 0; i < 16; ++i) {
            if (i < count) {
                // A plain char may be signed, and a byte of 0x80 or more would then give a
                // negative index into digits. As unsigned, 0xa5 splits into 10 and 5, shown as
                // "a5".
                const auto byte = static_cast<unsigned char>(bytes[line + i]);
                out += digits[byte >> 4];
                out += digits[byte & 15];
                out += ' ';
            } else {
                // Three blanks take the place of a missing byte, so the text column of a short
                // last line stays aligned.
                out += "   ";
            }
            if (i == 7) out += ' ';
        }
        out += " |";
        for (std::size_t i = 0; i < count; ++i) {
            const auto byte = static_cast<unsigned char>(bytes[line + i]);
            // Only printable ASCII is passed through; control bytes in the data would otherwise
            // act on the terminal.
            out += byte >= 0x20 && byte <= 0x7e ? static_cast<char>(byte) : '.';
        }
        out += "|\n";
    }
    return out;
}

}  // namespace commands

namespace {

using commands::sgr::red;
using commands::sgr::reset;

constexpr std::uint64_t most_bytes = std::uint64_t{1} << 20;
// Two digits make a byte, so this is the same limit counted in typed digits: 2097152.
constexpr std::size_t most_digits = 2 * most_bytes;

// The whole word must be digits, so signs and spaces are refused. A value too large for 64 bits,
// such as 18446744073709551616, is refused by from_chars and also gives nullopt.
std::optional<std::uint64_t> decimal(std::string_view word) {
    if (word.empty()) return std::nullopt;
    for (char c : word)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

infra::Result<int> hexcat(infra::ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() < 2 || words.size() > 4) return infra::fail("usage: hexcat <path> [offset] [count]");
    const std::string address = commands::absolute(context, words[1]);
    // A missing argument gets its default, so nullopt here means only that a word was given and
    // could not be read.
    std::optional<std::uint64_t> offset = words.size() > 2 ? decimal(words[2]) : 0;
    std::optional<std::uint64_t> count = words.size() > 3 ? decimal(words[3]) : most_bytes;
    if (!offset || !count) return infra::fail("hexcat offset/count must be nonnegative decimal integers");
    // The sum is tested by subtraction, since offset + count could itself wrap round. The largest
    // offset with a count of 1 is refused.
    if (*count > most_bytes || *offset > std::numeric_limits<std::uint64_t>::max() - *count)
        return infra::fail("hexcat reads at most 1 MiB and offset + count must not overflow");

    auto found = INFRA_TRY(infra::checked::resolve(context, infra::path(address), infra::AccessOp::read));
    infra::Node& node = *found.node;
    if (node.kind() == infra::NodeKind::directory)
        return infra::fail("{} is a directory — try `ls`", infra::in_quotes(address));

    // No reader means the node is not read as a stream, and the offset then applies.
    auto reader = node.open(false);
    if (!reader) {
        std::string window(static_cast<std::size_t>(*count), '\0');
        auto placed = INFRA_TRY(node.read_into(std::as_writable_bytes(std::span(window)), *offset));
        // This has to come before the resize, which would otherwise lengthen the window with zero
        // bytes that were never read.
        if (placed > window.size()) return infra::fail("provider returned more bytes than requested");
        window.resize(placed);
        if (window.empty()) {
            commands::print_line(context, fmt::format("nothing at {}", *offset));
            return 0;
        }
        commands::print(context, commands::hex_dump(window, *offset));
        return 0;
    }

    // The default offset is 0, so a stream can be dumped without giving one.
    if (*offset != 0) return infra::fail("stream hexcat has no byte offset; use offset 0");
    // The number held is taken once and bounds the loop, so records that arrive during the dump
    // cannot keep it running.
    const std::uint64_t held = reader->pending();
    if (held == 0) {
        commands::print_line(context, "nothing is held");
        return 0;
    }
    std::string gathered;
    std::string record;
    std::uint64_t records = 0;
    std::uint64_t discarded = 0;
    for (std::uint64_t i = 0; i < held; ++i) {
        infra::StreamRead got = reader->read_into(record);
        // Any other status ends the loop early, and what was gathered up to then is still shown.
        if (got.status != infra::StreamRead::record) break;
        discarded += got.dropped;
        // This cannot go below zero, because each append is limited to the room left. With a count
        // of 10, 8 bytes gathered and a record of 5, room is 2: two bytes are added, the warning
        // is printed and the loop ends without counting the cut record.
        const std::size_t room = static_cast<std::size_t>(*count) - gathered.size();
        gathered.append(record, 0, std::min(room, record.size()));
        if (record.size() > room) {
            commands::print_warning(context, "hexcat reached its byte limit");
            break;
        }
        ++records;
    }
    // Also reached when the count is 0 or the records read were all empty.
    if (gathered.empty()) {
        commands::print_line(context, "nothing is held");
        return 0;
    }
    commands::print(context, commands::hex_dump(gathered, 0));
    commands::print_line(context, fmt::format("{} bytes in {} record(s)", gathered.size(), records));
    if (discarded != 0)
        commands::print_warning(context, fmt::format("{} record(s) were discarded before this", discarded));
    return 0;
}

// The caller tests for the negative result to recognise a character that is not hex.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

namespace commands {

// Digits from all words are joined before they are paired, so a pair may span a space or
// separator: "5 5" gives the single byte 0x55.
infra::Result<std::string> parse_hex_words(std::span<const std::string> words) {
    std::string digits;
    for (const std::string& word : words) {
        // A 0x prefix is accepted only at the start of a word or after a separator. "0x55:0xaa"
        // gives 55aa, while in "100x55" the x is refused as not hex.
        bool token_start = true;
        for (std::size_t i = 0; i < word.size(); ++i) {
            const char c = word[i];
            if (c == ',' || c == '-' || c == ':' || c == '_') {
                token_start = true;
                continue;
            }
            if (c == '0' && token_start && i + 1 < word.size() && (word[i + 1] == 'x' || word[i + 1] == 'X')) {
                // Steps onto the x, and the loop's own increment then passes it, so neither prefix
                // character reaches digits.
                ++i;
                token_start = false;
                if (i + 1 == word.size()) return infra::fail("0x needs hex digits");
                continue;
            }
            if (nibble(c) < 0) return infra::fail("{} is not hex", infra::in_quotes(word));
            // Checked before the digit is added, so the string never grows beyond the limit.
            if (digits.size() == most_digits) return infra::fail("hexwrite accepts at most 1 MiB");
            digits += c;
            token_start = false;
        }
    }
    if (digits.empty()) return infra::fail("no bytes given");
    if (digits.size() % 2 != 0)
        return infra::fail("{} hex digits is half a byte short — bytes come in pairs", digits.size());
    std::string bytes(digits.size() / 2, '\0');
    // Each digit was checked above, so nibble cannot return -1 here. "aa" becomes 10 << 4 | 10,
    // which is 170.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(nibble(digits[2 * i]) << 4 | nibble(digits[2 * i + 1]));
    return bytes;
}

}  // namespace commands

namespace {

infra::Result<int> hexwrite(infra::ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() < 3) {
        commands::print(context, fmt::format("{}{}{}\n", red, "usage: hexwrite <path> <hex bytes>", reset));
        commands::print_line(context, "hexwrite <link>/out/0 55 aa 01   —  spaces, 0x and : are all ignored");
        return 1;
    }
    const std::string address = commands::absolute(context, words[1]);
    // Parsing comes first, so a bad word returns an error before the node is touched. The subspan
    // skips the command name and the path.
    auto bytes = INFRA_TRY(commands::parse_hex_words(std::span(words).subspan(2)));
    INFRA_TRY(infra::checked::write(context, infra::path(address), bytes));
    infra::log_info(commands::log_module, fmt::format("{} byte(s) written", bytes.size()));
    return 0;
}

constexpr infra::Verb hexcat_verb{
    .name = "hexcat",
    .usage = "<path> [offset] [count] — what a node holds, as bytes",
    .run = hexcat,
    .help =
        "hexcat <path>\n"
        "\n"
        "What a node holds, as a hex dump: offset, sixteen bytes, and the printable\n"
        "half. `cat` is the same question for a node that holds text.\n"
        "\n"
        "On a stream the records still held are dumped as ONE run of bytes, because on\n"
        "a byte stream a record boundary is where a read happened to end and not where\n"
        "the device did. The record count is printed underneath.\n",
};

constexpr infra::Verb hexwrite_verb{
    .name = "hexwrite",
    .usage = "<path> <hex bytes> — write bytes you cannot type",
    .run = hexwrite,
    .help =
        "hexwrite <path> <hex bytes>\n"
        "\n"
        "Write raw bytes. `write` is the same operation for text.\n"
        "\n"
        "    hexwrite <link>/out/0 55aa0100\n"
        "    hexwrite <link>/out/0 55 aa 01 00\n"
        "    hexwrite <link>/out/0 0x55:0xaa\n"
        "\n"
        "Spaces, 0x, colons, dashes, underscores and commas are all ignored; what is\n"
        "left has to be an even number of hex digits, since bytes come in pairs.\n",
};

// The second declaration runs only if the first returned true.
const bool hex_declared = commands::declare(hexcat_verb) && commands::declare(hexwrite_verb);

}  // namespace
