// mkxfer: make a transfer stage that takes a stream's sub-header off.
#include <limits>

#include "infra/exec/checked.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/value_text.hpp"
#include "plugins/jqq/cpp/jqq/verbs.hpp"
#include "submodules/libjqq/cpp/jqqproto/xfer_stream.hpp"

namespace jqq {

namespace {

constexpr const char* request_words = "--request needs one id and byte count";

}  // namespace

// Parses all the words before anything is created, so a bad option leaves no stage behind. The two
// operands and --request may come in any order: {"mkxfer", "--request", "7", "4096", "s", "d"}
// gives id 7, 4096 bytes, at "s" with descriptor "d".
infra::Result<int> mkxfer_run(infra::ExecContext& context, const std::vector<std::string>& words) {
    std::vector<std::string> positional;
    std::optional<jqqproto::XferStream::Request> request;
    // Starts at 1 because the first word is not an operand.
    for (std::size_t i = 1; i < words.size(); ++i) {
        // Ends the command wherever it appears, printing the commands that take its place.
        if (words[i] == "--whole") {
            context.error("--whole is gone: link a region into <at>/dst/0 and the groups assemble there");
            context.out->line("mkregion <at>/capture auto   then   ln <at>/capture <at>/dst/0");
            return 1;
        }
        // An unknown option lands here as well, so one given beside both operands makes three and
        // ends in the usage text.
        if (words[i] != "--request") {
            positional.push_back(words[i]);
            continue;
        }
        // Both values must follow. With four words and --request at index 1 the last index needed
        // is 3, which exists; with three words it does not. A second --request is refused by the
        // same test.
        if (request || i + 2 >= words.size()) return infra::fail(request_words);
        // The fallback of -1 lies outside both ranges, so a word that yields it is refused below
        // just like a negative number.
        const std::int64_t id = infra::as_integer(words[i + 1], -1);
        const std::int64_t count = infra::as_integer(words[i + 2], -1);
        constexpr std::int64_t top = std::numeric_limits<std::uint32_t>::max();
        // Checked in 64 bits before the casts narrow the values: 4294967296 would otherwise become
        // 0. An id of 0 is allowed, a count of 0 is not.
        if (id < 0 || id > top || count < 1 || count > top)
            return infra::fail("request id and byte count must fit u32; byte count must be positive");
        request = jqqproto::XferStream::Request{static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(count)};
        // Steps over the two values; the loop's own increment then passes the option itself.
        i += 2;
    }
    if (positional.size() != 2) {
        context.error("usage: /protocols/registered/jqq/bin/mkxfer <at> <descriptor>");
        context.out->line(
            "`<descriptor>` is the block that arrives in front of the samples, e.g. k102data/xfer-header");
        return 1;
    }
    // A relative place is taken from the caller's current directory. The descriptor is handed on
    // as it was typed.
    const infra::path at(infra::resolve_path_text(*context.cwd, positional[0]));
    // Done with the caller's context before the stage is made, because make is given no context to
    // check against. Only success matters here, so the value is dropped.
    INFRA_TRY(infra::checked::parent_for_create(context, at));
    std::string error;
    // The request is still empty when the option was absent. On failure the text that make left in
    // error becomes the command's own error.
    if (!jqqproto::XferStream::make(at, positional[1], error, request)) return infra::fail(std::move(error));
    return context.answer(at);
}

namespace {

// A constant, so it is complete before the initializer below hands it to declare_verb during
// start-up.
constexpr infra::Verb mkxfer_verb{
    .name = "mkxfer",
    .usage = "<at> <descriptor> — a stage that takes a stream's sub-header off",
    .run = mkxfer_run,
    .dir = "protocols/registered/jqq/bin",
    .help =
        "/protocols/registered/jqq/bin/mkxfer <at> <descriptor> [--request <id> <bytes>]\n\n"
        "--request accepts only that opaque id, into one fresh region of that fixed size at dst/0. Wire dst/0\n"
        "and src/0 before you send the device its request; `state` reads waiting, receiving, complete or\n"
        "failed, and `error` says why it failed. A completed request never uses its region again: take a\n"
        "fresh stage and region for every request, and a timeout on your side.\n\n"
        "The stage at <at> takes a deframed message pipe at src/0; its payloads come out with the transfer\n"
        "sub-header removed. Neither the deframer's command and error prefix nor the sub-header is left, so a\n"
        "writer can put them straight into a file and a decoder sees samples from the first byte:\n"
        "  /protocols/registered/jqq/bin/mkxfer /dev/current/stream k102data/xfer-header\n"
        "  ln <link>/jqq/0/in /dev/current/stream/src/0\n"
        "An instrument that pushes on an endpoint of its own uses jqq/0/in-1 instead: a link with two input\n"
        "pipes routes each into its own node, and a reply never waits behind a measurement.\n\n"
        "Where the payloads go is dst/0, a link rather than a switch; what it points at decides:\n"
        "  nothing     `out`, one record per chunk: lowest latency, for a scope or a file writer\n"
        "  a stream    the same, elsewhere\n"
        "  a region    written at `pos`: a group assembles itself with one copy per chunk into memory that\n"
        "              already exists\n"
        "  a directory of regions  the same, the slot chosen by id % count: the double buffer a continuous\n"
        "              acquisition wants\n"
        "  mkregion /dev/current/capture auto\n"
        "  ln /dev/current/capture /dev/current/stream/dst/0\n\n"
        "An `auto` region sizes itself from the first chunk that says how big its group is, once, never during\n"
        "the run.\n\n"
        "A gap is never glued over: a missing piece stays a hole in the region's coverage, the group seals torn\n"
        "and counts in `torn`. When a group is sealed a line lands in `done` (its id, the region holding it,\n"
        "the bytes, complete or torn): that is what a consumer watches before it reads spans out of the region.\n\n"
        "The descriptor says what an instrument-specific decoder would have said: the event id it keeps (the\n"
        "`events:` entry of the protocol description for that block), how many bytes to strip (its size), and\n"
        "where id, pos, len and tot_len sit. A descriptor without those four fields still strips the header;\n"
        "only a region destination needs them.\n\n"
        "The stage lives as long as its nodes: <at>/kind holds it, so erasing <at> (or the device directory\n"
        "above it, which a release does) stops it and frees its ring. `ctrl/on 0` stops the pouring without\n"
        "taking any of that down.",
};

// The variable exists for its initializer, which declares the verb when this code is loaded;
// nothing reads the value, hence maybe_unused.
[[maybe_unused]] const bool mkxfer_declared = [] {
    infra::declare_verb(mkxfer_verb);
    return true;
}();

}  // namespace

}  // namespace jqq
