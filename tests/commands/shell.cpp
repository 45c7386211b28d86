/*
 * Runs a command line against a live tree and returns its status, printed text and recorded error,
 * so a test can compare all three. The constructor ties one context to the capturing sink; each
 * run resolves the first word to a node, checks exec access and invokes it in that context.
 * Privilege and other context state therefore carry over from one line to the next.
 */
#include "shell.hpp"

#include "commands/commands.hpp"
#include "infra/exec/access.hpp"
#include "infra/exec/command_line.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/stream_types.hpp"

namespace commands::testing {

std::string pattern(std::size_t n) {
    std::string bytes(n, '\0');
    // The i / 251 term shifts the sequence: byte 0 is 7, while byte 256 is 33536 + 1 + 7, which
    // masks to 8.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251 + 7) & 0xff);
    return bytes;
}

Shell::Shell() {
    EXPECT_GT(commands::verb_count(), 0U);
    context.out = std::make_shared<infra::Out>(sink);
    context.session = "/tty/test";
    context.run = std::make_shared<infra::InterruptFlag>();
    context.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
}

Ran Shell::run(std::string_view line) {
    std::vector<std::string> words = infra::split_command_line(line).value();
    if (words.empty()) return {0, "", ""};
    // A bare word such as su becomes /bin/su; a word with a slash is resolved against the current
    // directory.
    std::string address = words[0].find('/') == std::string::npos ? "/bin/" + words[0]
                                                                  : infra::resolve_path_text(*context.cwd, words[0]);
    auto found = infra::resolve(infra::path(address));
    if (!found) return {1, "", found.error()};
    std::shared_ptr<infra::Node> node = found->node;
    if (auto allowed = infra::check_access(context, *node, infra::AccessOp::exec); !allowed)
        return {1, "", allowed.error()};
    // Emptied first so that the result holds this line's output alone.
    sink->take();
    infra::InvokeResult result = infra::run_reported(
        context, [&](infra::ExecContext& c) -> infra::Result<int> { return node->invoke(c, words); });
    // A run that ended without a status counts as failed, with 1.
    return {result.has_status ? result.status : 1, sink->take(), result.error};
}

void Shell::set_privilege(infra::Privilege level) { context.privilege->store(level); }

std::vector<std::string> Shell::logged(std::string_view module) { return infra::testing::logged_lines(module); }

void Shell::value(std::string_view address, std::string_view text) {
    auto made = infra::unchecked::mkvalue(infra::path(address), text, nullptr);
    ASSERT_TRUE(made) << made.error();
}

void Shell::dir(std::string_view address) {
    auto made = infra::unchecked::mkdir(infra::path(address), nullptr);
    ASSERT_TRUE(made) << made.error();
}

void Shell::setting(std::string_view relative, std::string_view text) { infra::testing::write_setting(relative, text); }

}  // namespace commands::testing
