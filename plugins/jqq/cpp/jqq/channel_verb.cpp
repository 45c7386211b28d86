// channel: the protocol channel through which requests reach what sits behind two pipes.
#include "infra/exec/checked.hpp"
#include "infra/tree/result.hpp"
#include "plugins/jqq/cpp/jqq/verbs.hpp"
#include "plugins/protocols/cpp/channel.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"

namespace jqq {

// The words after the verb must be exactly two pipes. The output is resolved for writing and the
// input for reading before the channel is made, so a caller lacking either right is refused first;
// the answer is the channel's address.
infra::Result<int> channel_run(infra::ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() != 3) return infra::fail("use channel <output pipe> <input pipe>");
    const infra::path output(words[1]), input(words[2]);
    INFRA_TRY(infra::checked::resolve(context, output, infra::AccessOp::write));
    INFRA_TRY(infra::checked::resolve(context, input, infra::AccessOp::read));
    auto channel = INFRA_TRY(jqqproto::command_channel(output, input));
    return context.answer(channel->address);
}

}  // namespace jqq
