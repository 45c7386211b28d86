// mktfw and tfwinfo: wrap a raw firmware image into a container, and check one.
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "infra/exec/checked.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/result.hpp"
#include "plugins/jqq/cpp/jqq/verbs.hpp"
#include "submodules/libjqq/cpp/jqqproto/firmware.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"

namespace jqq {

namespace {

constexpr std::string_view mktfw_usage =
    "usage: /protocols/registered/jqq/bin/mktfw <image> <out.tfw> --device <id>\n"
    "         --version <M.m.p> [--desc <name>] [--pad <bytes>] [--plain]";

struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
};

// One component: an optional minus and digits, a signed 32-bit value that is 0-255 as
// an unsigned number, so "-0" reads as 0 and "-1" is refused.
std::optional<std::uint32_t> version_component(std::string_view text) {
    // The minus is dropped only for the digit test; the conversion below reads the full text, sign
    // included. The digit test also refuses an empty component, a lone minus, a plus sign and
    // spaces.
    const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone do not make a value fit: 2147483648 is out of range for the signed type and is
    // refused here.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // A negative value wraps to a large one, -1 to 4294967295, so the single comparison with 255
    // refuses both ends of the range.
    const auto as_unsigned = static_cast<std::uint32_t>(value);
    if (as_unsigned > 255) return std::nullopt;
    return as_unsigned;
}

// M, M.m or M.m.p; missing components are 0.
std::optional<Version> parse_version(std::string_view text) {
    // For "3.2" the loop stores 3, then 2, finds no further dot and leaves the third part 0.
    std::uint32_t parts[3] = {0, 0, 0};
    std::size_t count = 0;
    for (std::size_t from = 0;;) {
        const std::size_t dot = text.find('.', from);
        if (count == 3) return std::nullopt;
        // Without another dot the count is npos, which takes the rest of the text. "1." and "1..2"
        // yield an empty component and are refused.
        const auto value = version_component(text.substr(from, dot == std::string_view::npos ? dot : dot - from));
        if (!value) return std::nullopt;
        parts[count++] = *value;
        if (dot == std::string_view::npos) break;
        from = dot + 1;
    }
    return Version{parts[0], parts[1], parts[2]};
}

// A relative word is taken from the context's current directory, so both verbs accept relative and
// absolute addresses.
infra::path absolute(const infra::ExecContext& context, std::string_view word) {
    return infra::path(infra::resolve_path_text(*context.cwd, word));
}

}  // namespace

constexpr std::int64_t tfw_max_family = 255;

// The output is written last, after the options, the image and the container have passed their
// checks, so a call refused by one of them leaves an existing output as it was.
infra::Result<int> mktfw_verb(infra::ExecContext& context, const std::vector<std::string>& words) {
    const auto args = INFRA_TRY(infra::parse_args(words, {"--device=", "--version=", "--desc=", "--pad=", "--plain"}));
    // A missing --device becomes 0, which is allowed but warned about below.
    const std::int64_t device = INFRA_TRY(args.number("--device", 0));
    // A missing --pad becomes -1, which is handed on as it is and leaves the payload size to the
    // library.
    const std::int64_t pad = INFRA_TRY(args.number("--pad", -1));
    // The wide signed type lets negative and oversized numbers be told apart from valid ones, and
    // this test makes the later cast to 32 bits lossless. Of the numbers that pass, 16 is taken as
    // a family, while 510 gets the model number message below.
    if (device < 0 || device > std::numeric_limits<std::uint32_t>::max())
        return infra::fail("--device: use an integer between 0 and 4294967295");
    // An instrument names its family in one byte: a larger number is its model.
    if (device > tfw_max_family)
        return infra::fail(
            "--device {}: that is a model number; the container takes the family number, the `family:` line of "
            "the device's info (`cat /dev/current/info`; 1 for this family's k501, k510 and k512)",
            device);
    // Here the words hold only the positional arguments, without the verb's own name, so the image
    // is word 0 and the output word 1.
    if (args.words.size() < 2) return context.error(mktfw_usage);

    const infra::path image_at = absolute(context, args.words[0]);
    const infra::path out_at = absolute(context, args.words[1]);
    auto image = infra::checked::read(context, image_at);
    if (!image) return infra::fail("{}: {}", infra::printable(image_at.str()), image.error());
    if (image->empty()) return infra::fail("{}: empty — there is no image in it", infra::printable(image_at.str()));

    // Without --version the container carries 0.0.0.
    Version version;
    if (const std::string* given = args.find("--version")) {
        const auto parsed = parse_version(*given);
        if (!parsed)
            return infra::fail("--version {}: say it as M.m.p with components 0-255", infra::printable(*given));
        version = *parsed;
    }
    // Reached both for an explicit 0 and for an omitted option; the container is still built.
    if (device == 0)
        context.out->warn("--device is 0, so nothing will check this image against the instrument it is written to");
    // Used only as a test that the size is possible, so that the failure can be explained; the
    // builder gets the original pad value and works the size out itself.
    const auto payload = jqqproto::firmware_payload_size(image->size(), pad);
    if (!payload) return infra::fail("--pad: payload must fit a 32-bit TFW length and contain the whole image");

    const std::string* desc = args.find("--desc");
    const bool plain = args.find("--plain") != nullptr;
    // Without --desc an empty temporary string stands in. It lives until this full expression
    // ends, which covers the call; a view of it kept in a variable beforehand would dangle.
    const auto container = jqqproto::wrap_firmware(jqqproto::bytes_of(*image),
                                                   {.description = jqqproto::bytes_of(desc ? *desc : ""),
                                                    .major = version.major,
                                                    .minor = version.minor,
                                                    .patch = version.patch,
                                                    .device_id = static_cast<std::uint32_t>(device),
                                                    .scramble = !plain,
                                                    .payload_size = pad,
                                                    .build_time = std::nullopt});
    // The builder reports failure as an empty container, which must be caught before the output is
    // opened, or an existing file could be replaced by nothing.
    if (container.empty()) return infra::fail("--pad {} is smaller than the image ({} bytes)", pad, image->size());

    // An existing output is written or its refusal reported; only a missing one is made.
    if (auto written = infra::checked::write_creating(context, out_at, jqqproto::text_of(container)); !written)
        return infra::fail("{}: {}", infra::printable(out_at.str()), written.error());
    context.out->ok(fmt::format("{}: {} bytes in, {} out — v{}.{}.{}, device-id {}{}", infra::printable(out_at.str()),
                                image->size(), container.size(), version.major, version.minor, version.patch, device,
                                plain ? ", plain" : ", encrypted"));
    return 0;
}

namespace {

// The builder writes a calendar date and a clock time, or both 0 when it had none.
bool possible_build_stamp(const jqqproto::FirmwareHeader& h) {
    // A zero date means no stamp, so a time beside it makes the pair impossible.
    if (h.date == 0) return h.time == 0;
    // The year is in the upper 16 bits, then one byte each for month and day: 2026-09-02 is
    // 0x07EA0902. The time is packed the same way, so 01:14:07 is 0x00010E07.
    const std::chrono::year_month_day day{std::chrono::year{static_cast<int>(h.date >> 16)},
                                          std::chrono::month{(h.date >> 8) & 0xFF}, std::chrono::day{h.date & 0xFF}};
    // ok() knows the length of each month and leap years, so 30 February fails. A second of 60 is
    // accepted, as a leap second has it.
    return day.ok() && (h.time >> 16) < 24 && ((h.time >> 8) & 0xFF) < 60 && (h.time & 0xFF) < 61;
}

}  // namespace

// The checks run from the outside in: readable, long enough, right magic, possible date, matching
// checksums. Each failure ends the verb with an error, so "valid" is printed only when they have
// all passed.
infra::Result<int> tfwinfo_verb(infra::ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() < 2) return infra::fail("usage: /protocols/registered/jqq/bin/tfwinfo <file.tfw>");
    const infra::path at = absolute(context, words[1]);
    // Escaped once here because the path goes into nearly every message below.
    const std::string shown = infra::printable(at.str());
    auto bytes = infra::checked::read(context, at);
    if (!bytes) return infra::fail("{}: {}", shown, bytes.error());
    const auto found = jqqproto::inspect_firmware(jqqproto::bytes_of(*bytes));
    if (!found) return infra::fail("{}: too short or truncated to be a .tfw", shown);
    const jqqproto::FirmwareHeader& h = found->header;
    // The other header fields mean nothing without the magic, so they are not shown. The {:?}
    // format quotes and escapes the label, which may hold arbitrary bytes from a foreign file.
    if (!found->magic_matches)
        return context.error(fmt::format("{}: not a TORVELIN firmware image — its header says {:?}", shown, h.label()));

    // The label comes from the file, so it is made printable before it reaches the terminal; an
    // empty one gets a placeholder to keep the line readable.
    const std::string_view label = h.label();
    context.out->line(fmt::format("{}: {} v{}.{}.{}", shown, label.empty() ? "(unlabelled)" : infra::printable(label),
                                  h.major(), h.minor(), h.patch()));
    context.out->line(fmt::format("  device-id {}   {} bytes   {}", h.device_id, h.length,
                                  h.flags & jqqproto::firmware_scrambled ? "encrypted" : "plain"));
    // This comes after the identity lines, so the user still sees which image is meant, and before
    // the date is printed, so an impossible one is shown only as raw hex.
    if (!possible_build_stamp(h))
        return infra::fail(
            "{}: its header gives a build date that cannot be (date 0x{:08X}, time 0x{:08X}) — no "
            "build made this container; do not write it into an instrument",
            shown, h.date, h.time);
    // A container without a stamp is accepted and simply has no "built" line.
    if (h.date != 0)
        context.out->line(fmt::format("  built {:04}-{:02}-{:02} {:02}:{:02}:{:02}", h.date >> 16, (h.date >> 8) & 0xFF,
                                      h.date & 0xFF, h.time >> 16, (h.time >> 8) & 0xFF, h.time & 0xFF));
    // Both results are printed before the verdict, so a failing file also shows which of the two
    // checksums is wrong.
    context.out->line(fmt::format("  checksums: plain 0x{:08X} {}   stored 0x{:08X} {}", h.raw_chsum,
                                  found->plain_ok() ? "ok" : "MISMATCH", h.enc_chsum,
                                  found->stored_ok() ? "ok" : "MISMATCH"));
    if (!found->plain_ok() || !found->stored_ok())
        return infra::fail("this file does not add up — do not write it into an instrument");
    context.out->ok("valid");
    return 0;
}

namespace {

constexpr std::string_view bin = "protocols/registered/jqq/bin";

// Only this verb sets an execution privilege, root; tfwinfo leaves that field at its default. Both
// share the same directory.
constexpr infra::Verb mktfw_declaration{
    .name = "mktfw",
    .usage = "<image> <out.tfw> --device <id> --version <M.m.p> — wrap a firmware image",
    .run = mktfw_verb,
    .dir = bin,
    .exec_privilege = infra::Privilege::root,
    .help =
        "/protocols/registered/jqq/bin/mktfw <image> <out.tfw> --device <id>\n"
        "                                    --version <M.m.p> [--desc <name>]\n"
        "                                    [--pad <bytes>] [--plain]\n\n"
        "FACTORY ONLY, and not because building a file is dangerous: what this writes into the header is\n"
        "what every later check believes. `upgrade` refuses an image whose --device does not match the\n"
        "instrument in front of it, so the moment that matters is this one, where somebody decides what\n"
        "the image claims to be.\n\n"
        "Wraps a raw firmware image as a TORVELIN \".tfw\": a 72-byte header (what device it is for, what\n"
        "version, two checksums) followed by the image, scrambled and padded the way a bootloader expects it.\n\n"
        "  --device <id>   the family number of the instrument this is for: the `family:` line of its info\n"
        "                  (1 for the k501, k510 and k512), not its model number. `upgrade` compares it\n"
        "                  with what the device says about itself and refuses a mismatch: it is the field\n"
        "                  that stops a Doppler image going into an evaporator.\n"
        "  --desc <name>   the product name, for the same check one level finer: two builds can share an id\n"
        "                  and differ only by name, as the LW-47's SALUB and VARNOK builds do.\n"
        "  --pad <bytes>   pad the payload to this many bytes. By default the image length plus that length\n"
        "                  modulo 4.\n"
        "  --plain         do not scramble. The header says so, and the device is told.\n\n"
        "Both paths are ADDRESSES: an image on the host disk is /mnt/os/…, and the output can be a node as\n"
        "readily as a file.\n\n"
        "The other half is `upgrade <file.tfw>`, the current device's verb, which writes a container\n"
        "into an instrument; `help firmware` is the procedure end to end.\n",
};

constexpr infra::Verb tfwinfo_declaration{
    .name = "tfwinfo",
    .usage = "<file.tfw> — what a firmware container is, and whether it adds up",
    .run = tfwinfo_verb,
    .dir = bin,
    .help =
        "/protocols/registered/jqq/bin/tfwinfo <file.tfw>\n\n"
        "Reads a TORVELIN firmware container and VERIFIES it: what it is for, what version, when it was\n"
        "built, and both checksums recomputed from the bytes.\n\n"
        "    /protocols/registered/jqq/bin/tfwinfo /mnt/os/build/lw47-3.2.0.tfw\n"
        "    /mnt/os/build/lw47-3.2.0.tfw: LW-47-VARNOK v3.2.0\n"
        "      device-id 16   3145728 bytes   encrypted\n"
        "      built 2026-09-02 01:14:07\n"
        "      checksums: plain 0x1A2B3C4D ok   stored 0x5E6F7A8B ok\n"
        "    valid\n\n"
        "ANSWERS NON-ZERO when it does not add up, so a build script can act on it. That is the difference\n"
        "from <dev>/bin/fw-inspect, which asks the narrower question (is this image for THIS instrument)\n"
        "and needs one connected.\n\n"
        "No privilege: reading a file is not making one (mktfw is the factory door).",
};

// Initialising this constant is what registers the verbs, during static initialisation; its value
// is not read, hence maybe_unused. The declarations are constexpr with static storage, so they are
// ready before this runs and last as long as the program.
[[maybe_unused]] const bool firmware_verbs_declared = [] {
    infra::declare_verb(mktfw_declaration);
    infra::declare_verb(tfwinfo_declaration);
    return true;
}();

}  // namespace

}  // namespace jqq
