/*
 * Carries out one stream-flow command line: it resolves the named stream with the access the
 * action needs, then configures, starts, aborts or prints the flow of that node. The action word
 * picks the branch, and wrong words or a node without flow state come back as a failed result
 * rather than as printed text. The verb record at the end ties the handler to its name, usage and
 * help.
 */
#include "plugins/devices/cpp/dev/flow_verb.hpp"

#include <fmt/format.h>

#include "infra/exec/checked.hpp"
#include "infra/host/region.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/result.hpp"

namespace dev {

infra::Result<int> stream_flow(infra::ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() < 3)
        return infra::fail("stream-flow configure <path> <records> <bytes> | start|status|abort <path>");
    const std::string& action = words[1];
    const infra::path at(infra::resolve_path_text(context.cwd ? *context.cwd : "/", words[2]));
    // Only status asks for read access. Any other word, even an unknown one, asks for write, so
    // the access check answers before the action word does.
    const infra::AccessOp op = action == "status" ? infra::AccessOp::read : infra::AccessOp::write;
    auto found = INFRA_TRY(infra::checked::resolve(context, at, op));
    infra::Node& node = *found.node;
    // A configure with the wrong number of words falls through and is refused by one of the checks
    // below.
    if (action == "configure" && words.size() == 5) {
        // Both limits go through the byte-size parser, so the record count takes suffixes too: 2K
        // records are 2048.
        auto records = infra::parse_byte_size(words[3]);
        auto bytes = infra::parse_byte_size(words[4]);
        if (!records || !bytes) return infra::fail("invalid stream limits");
        INFRA_TRY(node.configure_flow({*records, *bytes}));
        return 0;
    }
    if (words.size() != 3) return infra::fail("invalid stream-flow action or arguments");
    if (action == "start") {
        INFRA_TRY(node.start_flow());
        return 0;
    }
    if (action != "abort" && action != "status") return infra::fail("invalid stream-flow action or arguments");
    // One snapshot serves both remaining actions. A stream that was never configured has none, and
    // is refused here before abort touches it.
    const auto flow = node.flow_state();
    if (!flow) return infra::fail("not a controlled stream");
    if (action == "abort") {
        node.abort_flow("operator aborted stream");
        return 0;
    }
    // Without an output the status is still a success; it just prints nothing.
    if (context.out)
        context.out->write(fmt::format(
            "started={} finished={} drained={} subscribers={} pending={} bytes={} waiters={} error={}\n", flow->started,
            flow->finished, flow->drained, flow->subscribers, flow->pending, flow->bytes, flow->waiters, flow->error));
    return 0;
}

const infra::Verb stream_flow_verb{
    .name = "stream-flow",
    .usage = "configure|start|status|abort <stream> — optional bounded flow control",
    .run = stream_flow,
    .help =
        "stream-flow configure <stream> <records> <bytes>\n"
        "stream-flow start|status|abort <stream>\n"
        "\n"
        "Bounded flow control of a ring stream. configure turns an empty stream with no readers into a\n"
        "controlled one holding at most <records> records and <bytes> bytes (K, M and G suffixes count\n"
        "in 1024s); start begins the flow once every mandatory reader has joined; status prints the flow\n"
        "state; abort fails the run with \"operator aborted stream\", waking its writers and readers.\n"
        "Configure each stream before any reader opens it, link the readers, then start the flows from\n"
        "the ends of the graph towards its sources.\n",
};

}  // namespace dev
