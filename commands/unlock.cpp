// unlock: give back every lease at an address and under it, whoever holds them.

#include <fmt/format.h>

#include "commands/common.hpp"
#include "infra/exec/holds.hpp"
#include "infra/exec/log.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"

namespace {

// words[0] is the verb, so fewer than two words means no path was given; words after the path are
// ignored. A missing node is a failure, while an existing node with nothing held is a normal
// result of 0.
infra::Result<int> run_unlock(infra::ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() < 2) {
        return commands::print_usage(context, "usage: unlock <path>",
                                     {"gives back every lease at that address and under it — see `help unlock`"});
    }
    const std::string address = commands::absolute(context, words[1]);
    const infra::path at(address);
    // The verb itself needs poweruser; giving leases back is the holds' own bookkeeping.
    if (!infra::exists(at)) return infra::fail("{}: no such node", address);
    // Looked up before the leases are taken back, because the report below still needs the holder
    // and the reason. The shared_ptr keeps the Lease object readable after that.
    const std::shared_ptr<infra::Lease> own = infra::lease_at(at);
    auto count = INFRA_TRY(infra::take_back_leases(at));
    // Returns ahead of the log call, so the access log gets a line only when something was really
    // taken back.
    if (count == 0) {
        commands::print_line(context, fmt::format("{}: nothing is held there", address));
        return 0;
    }
    // With a lease found at the address, a count of 3 reads "unlock /dev/a: 3 node(s) taken back
    // from console-1 (calibration)". Without one, the line gives the count alone. At most one
    // holder is named, whatever the count.
    const std::string line = own ? fmt::format("unlock {}: {} node(s) taken back from {} ({})", address, count,
                                               own->holder, own->what)
                                 : fmt::format("unlock {}: {} node(s) taken back", address, count);
    infra::log_info("access", line);
    // The context may have no output; the log line above is written either way.
    if (context.out) context.out->ok(line);
    return 0;
}

constexpr infra::Verb unlock_verb{
    .name = "unlock",
    .usage = "<path> — give back what is held there",
    .run = run_unlock,
    .exec_privilege = infra::Privilege::poweruser,
    .help =
        "unlock <path>\n"
        "\n"
        "Gives back every LEASE at that address and under it.\n"
        "\n"
        "A lease is one session holding a handful of nodes for the length of an operation\n"
        "that must not have a second hand in it — an energy calibration driving HV and\n"
        "gain, a firmware write. While it is held, everybody else is refused with a\n"
        "sentence saying what is going on and who is doing it, whatever their level.\n"
        "\n"
        "YOU SHOULD NOT NEED THIS. Whoever takes a lease gives it back when the operation\n"
        "ends, and a lease whose holder has gone is not held any more — a run killed\n"
        "half way through leaves nothing behind. What is left is the case where something\n"
        "is alive and holding an instrument it should not be.\n"
        "\n"
        "So this is not tidying up: it takes the instrument away from whatever believes\n"
        "it has it, and that operation will keep going with its writes refused. Stop it\n"
        "first if you can. What was broken goes into /log/access.\n",
};

// Initialising this constant is what registers the verb; run_unlock is reached through the verb's
// run pointer.
const bool unlock_declared = commands::declare(unlock_verb);

}  // namespace
