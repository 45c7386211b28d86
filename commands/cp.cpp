// cp: copy what one node holds to another address, window by window.

#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "commands/common.hpp"
#include "infra/exec/checked.hpp"
#include "infra/exec/log.hpp"
#include "infra/host/fs.hpp"
#include "infra/host/os_dir.hpp"
#include "infra/tasks/progress.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/root.hpp"

namespace {

using infra::fail;

constexpr std::size_t window_size = 65536;
constexpr std::size_t wire_window_size = 4096;
constexpr std::uint64_t progress_threshold = 262144;
constexpr std::uint64_t whole_value_limit = std::uint64_t{512} << 20;
constexpr std::string_view too_big = "destination takes a whole value — use a file or region for a copy over 512 MiB";

// What ended a copy loop early.
enum class Stop { none, interrupted, failed };

struct Copy {
    infra::ExecContext& context;
    infra::Node& source;
    std::string from;
    std::optional<std::uint64_t> size;
    std::vector<std::byte> buffer{};
    std::size_t first_length = 0;
    std::size_t window = window_size;
    bool whole = false;  // the source is read in one piece: the first window is all of it
    std::uint64_t done = 0;
    std::optional<infra::Progress> progress{};
    std::string error{};

    bool interrupted() const { return context.run && context.run->is_raised(); }

    // Feeds every window, the first already read, to the sink in order.
    template <typename Sink>
    Stop pour(Sink&& sink) {
        bool first = true;
        for (;;) {
            if (interrupted()) return Stop::interrupted;
            std::size_t got = first ? first_length : 0;
            if (!first && !whole) {
                buffer.resize(window);
                auto read = source.read_into(buffer, done);
                if (!read) return failed(fmt::format("cannot read {}: {}", infra::in_quotes(from), read.error()));
                if (*read > buffer.size()) return failed("source returned more bytes than the requested window");
                got = *read;
            }
            first = false;
            if (got == 0) {
                if (size && done != *size) return failed(fmt::format("source ended after {} of {} bytes", done, *size));
                return Stop::none;
            }
            if (size && got > (*size > done ? *size - done : 0)) return failed("source grew during copy");
            auto taken = sink(done, std::string_view(reinterpret_cast<const char*>(buffer.data()), got));
            // A write that failed because the copy was stopped is a stop.
            if (!taken) return interrupted() ? Stop::interrupted : failed(std::move(taken.error()));
            done += got;
            if (progress) progress->update(done);
        }
    }

    Stop failed(std::string text) {
        error = std::move(text);
        return Stop::failed;
    }
};

// The destination cp made itself goes again when the copy is refused before a byte
// could reach it, so a refusal leaves no empty node behind. Taking back what this run
// made is the system's own undo, not a session's removal.
struct MadeDestination {
    std::optional<infra::path> at{};
    MadeDestination() = default;
    MadeDestination(const MadeDestination&) = delete;
    MadeDestination& operator=(const MadeDestination&) = delete;
    ~MadeDestination() {
        if (!at) return;
        if (auto removed = infra::unchecked::rm(*at); !removed)
            infra::log(commands::log_module, fmt::format("{}: {}", at->str(), removed.error()),
                       infra::LogLevel::warning);
    }
    void keep() { at.reset(); }
};

// An instrument's file that did not arrive whole is taken off the instrument, so no
// truncated file stays under its real name. The removal runs on a thread of its own:
// the Ctrl-C or kill that stopped the copy would stop its request too.
std::string remove_partial(const infra::path& address, const std::shared_ptr<infra::Node>& written) {
    infra::Result<void> removed;
    std::thread([&] {
        auto split = infra::split_parent(address);
        if (!split) {
            removed = infra::fail("the root cannot be removed");
            return;
        }
        auto parent = infra::try_resolve(split->first);
        if (!parent || !*parent) {
            removed = infra::fail(parent ? std::string("its folder is gone") : parent.error());
            return;
        }
        removed = (**parent)->remove_if_same(split->second, written, false);
    }).join();
    if (removed) return "partial file removed; the instrument holds no copy";
    return fmt::format("a partial file may remain on the instrument ({})", removed.error());
}

// Refuses, with its own lines, a source cp cannot copy: a directory, a stream, a command
// that is not a shipped script. Answers the status to end with, or nothing to go on.
std::optional<int> refuse_source(infra::ExecContext& context, const std::string& from, const infra::Node& source) {
    if (source.kind() == infra::NodeKind::directory) {
        commands::print_error(
            context,
            fmt::format("{} is a directory — cp copies what a node holds, one node at a time", infra::in_quotes(from)));
        return 1;
    }
    if (source.kind() == infra::NodeKind::stream) {
        commands::print_error(
            context, fmt::format("{} is a stream — its records are a window, not a value", infra::in_quotes(from)));
        commands::print_line(context, "`hexcat` or `cat` prints what it is holding now; there is nothing to copy from");
        return 1;
    }
    if (source.executable() && !from.starts_with("/scripts/")) {
        commands::print_error(context, fmt::format("{} is a command, not a file", infra::in_quotes(from)));
        commands::print_line(context, "a shipped script IS a file — those live under /scripts and can be copied");
        return 1;
    }
    return std::nullopt;
}

// Reads the first window before anything is written, so a source that cannot be read
// leaves the destination alone.
infra::Result<void> read_first_window(Copy& copy) {
    if (copy.interrupted()) return fail("copy interrupted before writing");
    // A snapshot (a screenshot) is made fresh at each read, so it is taken in one read.
    const infra::Meta meta = infra::node_info(copy.source);
    if (auto snapshot = meta.extra.find("read.snapshot"); snapshot != meta.extra.end() && snapshot->second == "1") {
        auto value = copy.source.read();
        if (!value) return fail("cannot read {}: {}", infra::in_quotes(copy.from), value.error());
        copy.buffer.resize(value->size());
        std::memcpy(copy.buffer.data(), value->data(), value->size());
        copy.first_length = value->size();
        copy.size = value->size();
        copy.whole = true;
        return {};
    }
    copy.buffer.resize(copy.source.is_wire() ? wire_window_size : window_size);
    auto first = copy.source.read_into(copy.buffer, 0);
    if (!first) return fail("cannot read {}: {}", infra::in_quotes(copy.from), first.error());
    if (*first > copy.buffer.size()) return fail("source returned more bytes than the requested window");
    if (copy.size && ((*first == 0 && *copy.size != 0) || *first > *copy.size))
        return fail("source length changed or ended before its declared size");
    copy.first_length = *first;
    return {};
}

// The node written to: the one there, checked for writing, or a new value made where
// its directory was checked (and taken back again unless kept).
infra::Result<infra::NodeRef> open_destination(infra::ExecContext& context, const infra::Node& source,
                                               const infra::path& to_path, std::optional<infra::NodeRef> existing,
                                               MadeDestination& made) {
    infra::NodeRef target;
    if (existing) {
        target = std::move(*existing);
        if (target.node.get() == &source) return fail("that is the same node through another name");
        INFRA_TRY(infra::checked::allow(context, *target, infra::AccessOp::write));
    } else {
        const infra::path bound = INFRA_TRY(infra::checked::mkvalue(context, to_path, "", nullptr));
        made.at = bound;
        target = INFRA_TRY(infra::checked::resolve(context, bound, infra::AccessOp::write));
    }
    for (auto same : {source.same_as(*target), target->same_as(source)}) {
        if (INFRA_TRY(same)) return fail("source and destination address the same storage");
    }
    return target;
}

// How a pour into the destination ended: why it stopped, the bytes that went, and what a
// stop leaves behind.
struct Poured {
    Stop stop = Stop::none;
    std::uint64_t copied = 0;
    std::string reason{};
};

// A host file is replaced by a whole new file moved over it at the end, so a copy that
// fails or is stopped leaves the old file as it was.
Poured pour_into_host_file(Copy& copy, infra::OsFile& host_file, const std::string& to, MadeDestination& made) {
    // A file this copy created goes again with a failed copy (MadeDestination): nothing
    // half-made stays where there was nothing.
    Poured poured{.reason = made.at ? fmt::format("nothing was left at {}", infra::in_quotes(to))
                                    : fmt::format("{} is as it was", infra::in_quotes(to))};
    auto written = infra::write_host_file(
        host_file.host_path(),
        [&](const infra::HostFileSink& sink) -> infra::Result<void> {
            poured.stop = copy.pour([&](std::uint64_t, std::string_view bytes) { return sink(bytes); });
            if (poured.stop == Stop::none) return {};
            return fail(poured.stop == Stop::failed ? copy.error : std::string("interrupted"));
        },
        infra::ReplaceExisting::yes);
    if (!written && poured.stop == Stop::none) {
        poured.stop = Stop::failed;
        copy.error = fmt::format("cannot write {}: {}", infra::in_quotes(to), written.error());
    }
    if (poured.stop == Stop::none) made.keep();
    poured.copied = copy.done;
    return poured;
}

// A block destination takes each window at its offset as it comes.
infra::Result<Poured> pour_into_block(Copy& copy, infra::Node& destination, const std::string& to,
                                      MadeDestination& made) {
    if (destination.kind() == infra::NodeKind::value) INFRA_TRY(destination.write(""));
    made.keep();
    Poured poured;
    poured.stop = copy.pour([&](std::uint64_t offset, std::string_view bytes) -> infra::Result<void> {
        auto put = destination.write_at(offset, bytes);
        if (!put) return fail("cannot write {}: {}", infra::in_quotes(to), put.error());
        return {};
    });
    poured.copied = copy.done;
    poured.reason = fmt::format("a partial file of {} bytes remains at {}", poured.copied, infra::printable(to));
    return poured;
}

// Any other destination takes the whole value in one write once all of it was read.
infra::Result<Poured> pour_into_value(Copy& copy, infra::Node& destination, MadeDestination& made) {
    Poured poured{.reason = made.at ? std::string("no node was left behind") : std::string("value not replaced")};
    std::string collected;
    if (copy.size) {
        if (*copy.size > whole_value_limit) return fail(too_big);
        collected.reserve(static_cast<std::size_t>(*copy.size));
    }
    poured.stop = copy.pour([&](std::uint64_t, std::string_view bytes) -> infra::Result<void> {
        if (collected.size() + bytes.size() > whole_value_limit) return fail(too_big);
        collected += bytes;
        return {};
    });
    if (copy.progress) copy.progress->finish();
    if (poured.stop == Stop::none) {
        INFRA_TRY(destination.write(collected));
        made.keep();
    }
    poured.copied = collected.size();
    return poured;
}

infra::Result<int> run_cp(infra::ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() < 3) {
        return commands::print_usage(context, "usage: cp <from> <to> [<progress-node>]",
                                     {"copies what a node holds — a script, a setting, a record. Not directories."});
    }
    const std::string from = commands::absolute(context, words[1]);
    const std::string to = commands::absolute(context, words[2]);
    const std::string progress_at = words.size() > 3 ? commands::absolute(context, words[3]) : std::string("/");
    if (from == to) return fail("that is the same node");

    const infra::NodeRef found = INFRA_TRY(infra::checked::resolve(context, infra::path(from), infra::AccessOp::read));
    infra::Node& source = *found.node;
    if (auto refused = refuse_source(context, from, source)) return *refused;

    Copy copy{.context = context, .source = source, .from = from, .size = source.size()};
    const infra::path to_path(to);
    auto existing = INFRA_TRY(infra::try_resolve(to_path));
    // A directory cannot take a value; say so before anything is read.
    if (existing && existing->node->kind() == infra::NodeKind::directory)
        return fail("{} is a directory — name the node to copy to, such as {}/{}", infra::in_quotes(to),
                    infra::printable(to), infra::path(from).name());
    INFRA_TRY(read_first_window(copy));

    infra::NodeRef target;
    MadeDestination made;  // taken back while the destination is still held
    target = INFRA_TRY(open_destination(context, source, to_path, std::move(existing), made));
    infra::Node& destination = *target;

    const bool block = destination.is_block();
    const bool small = source.is_wire() || destination.is_wire();
    copy.window = small ? wire_window_size : window_size;
    if (small)
        copy.progress.emplace(context, destination.is_wire() ? "Writing" : "Reading", copy.size, progress_at, "");
    else if (copy.size && *copy.size > progress_threshold)
        copy.progress.emplace(context, "Reading", copy.size, progress_at, "");

    Poured poured;
    if (auto* host_file = dynamic_cast<infra::OsFile*>(&destination))
        poured = pour_into_host_file(copy, *host_file, to, made);
    else if (block)
        poured = INFRA_TRY(pour_into_block(copy, destination, to, made));
    else
        poured = INFRA_TRY(pour_into_value(copy, destination, made));
    if (copy.progress) copy.progress->finish();
    if (poured.stop != Stop::none && block && destination.is_wire())
        poured.reason = remove_partial(to_path, target.node);
    if (poured.stop == Stop::failed) copy.error = fmt::format("{}; {}", copy.error, poured.reason);

    if (poured.stop == Stop::interrupted) {
        commands::print_warning(context,
                                fmt::format("stopped after {} of {} — {}", infra::format_byte_count(copy.done),
                                            copy.size ? infra::format_byte_count(*copy.size) : "?", poured.reason));
        return 1;
    }
    if (poured.stop == Stop::failed) return fail(std::move(copy.error));
    infra::log_info(commands::log_module, fmt::format("{} → {} ({} byte(s))", from, to, poured.copied));
    return 0;
}

constexpr infra::Verb cp_verb{
    .name = "cp",
    .usage = "<from> <to> [<progress-node>] — copy what a node holds",
    .run = run_cp,
    .help =
        "cp <from> <to>\n"
        "\n"
        "Copies a node's VALUE to another address, creating it if it is not there. What it\n"
        "is for is moving text between the three places that hold it:\n"
        "\n"
        "    cp /mnt/os/probe.lua /protocols/registered/jqq/lib/probe    replace a script\n"
        "    cp /scripts/bin/connect /mnt/os/connect.lua              take one out to edit\n"
        "    cp /transports/usb/bus/0/info /mnt/mem/note                  keep a record\n"
        "\n"
        "A LARGE ONE SAYS HOW FAR IT HAS GOT. It reads in 64 kB windows rather than in one\n"
        "call, so Ctrl-C is noticed between windows. A host file is written to a\n"
        "temporary file beside it and renamed over it at the end, so a failure or\n"
        "cancellation leaves the old file as it was; a region is written in place and\n"
        "keeps what arrived (and says how much); an instrument's file that does not\n"
        "arrive whole is removed from the instrument; any other value is replaced only\n"
        "when the copy is whole. A destination the copy created is removed again when the\n"
        "copy fails. Below a quarter of a megabyte it shows no progress.\n"
        "\n"
        "WHERE it says so is the third argument. Left out, it is this session's own —\n"
        "drawn as a bar in a terminal and in the window, nothing down a pipe. A button\n"
        "on an instrument's panel names that instrument's instead, so the window shows it\n"
        "against the right device and follows the tab:\n"
        "\n"
        "    cp /dev/current/fs/0:/params/fpga.bin /mnt/os/fpga.bin /dev/current/progress\n"
        "\n"
        "IT IS NOT A FILESYSTEM COPY. A directory, a stream and a command are each refused\n"
        "with the reason: a directory is many nodes, a stream is a window rather than a\n"
        "value, and a verb is not a file — including a script verb, whose TEXT is a\n"
        "node of its own under /scripts and is what you actually want to copy.\n",
};

const bool cp_declared = commands::declare(cp_verb);

}  // namespace
