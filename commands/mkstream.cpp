// mkstream: a bounded ring of records, sized as a budget and a record weight.

#include <fmt/format.h>

#include "commands/common.hpp"
#include "infra/exec/checked.hpp"
#include "infra/exec/log.hpp"
#include "infra/host/region.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

namespace {

std::optional<std::uint64_t> positive_size(std::string_view word) {
    auto size = infra::parse_byte_size(word);
    if (!size || *size == 0) return std::nullopt;
    return size;
}

infra::Result<int> run_mkstream(infra::ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() < 2) {
        return commands::print_usage(context, "usage: mkstream <at> [budget] [record]",
                                     {"budget is what the ring may weigh (default 64k); record is what one weighs"});
    }
    std::uint64_t budget = 65536;
    if (words.size() > 2) {
        auto given = positive_size(words[2]);
        if (!given) return infra::fail("{} is not a size — say 16M, 64k, 4096", infra::in_quotes(words[2]));
        budget = *given;
    }
    std::uint64_t record = std::max<std::uint64_t>(budget >> 4, 1);
    if (words.size() > 3) {
        auto given = positive_size(words[3]);
        if (!given) return infra::fail("{} is not a size", infra::in_quotes(words[3]));
        record = *given;
    }
    const infra::path address(commands::absolute(context, words[1]));
    INFRA_TRY(infra::checked::resolve(context, address.parent(), infra::AccessOp::create));
    // The slot count is bounded by the ring itself, which refuses a budget that
    // would come to more slots than a stream may hold.
    // Unchecked: the parent was checked for creating just above.
    auto made = INFRA_TRY(infra::unchecked::mkstream(address, budget, record, nullptr));
    const std::uint64_t slots = made->ring()->capacity();
    // How many slots the budget came to is told, as the help promises.
    const std::string told = fmt::format("{} ({} slot(s))", address.str(), slots);
    infra::log_info(commands::log_module, told);
    commands::print_line(context, infra::printable(told));
    return 0;
}

constexpr infra::Verb mkstream_verb{
    .name = "mkstream",
    .usage = "<at> [budget] [record] — a bounded ring",
    .run = run_mkstream,
    .help =
        "mkstream <at> [budget] [record]\n"
        "\n"
        "Makes a STREAM: a ring of records, read through a cursor per reader, whose\n"
        "oldest records fall out when it is full. What a device pours into and what a\n"
        "graph reads.\n"
        "\n"
        "    mkstream /mnt/mem/pipe 16M 8k     two thousand slots of eight kilobytes\n"
        "    mkstream /mnt/mem/notes           64 kB in sixteen slots\n"
        "\n"
        "THE SIZE IS A BUDGET AND A WEIGHT, not a slot count, because what matters is\n"
        "what the ring may cost — and a slot count with big records is a gigabyte held\n"
        "by accident. How many slots that came to is answered when it is made.\n"
        "\n"
        "A stream refuses `cat` (its records are a window, not a value); `hexcat` prints\n"
        "what it is holding, and `truncate` in Lua throws it away and tells the readers.\n",
};

const bool mkstream_declared = commands::declare(mkstream_verb);

}  // namespace
