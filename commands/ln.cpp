// ln: a name for a node elsewhere.

#include <fmt/format.h>

#include "commands/common.hpp"
#include "infra/exec/checked.hpp"
#include "infra/exec/log.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

namespace {

// Creates a link node at words[2] that stores words[1] as its target text. The path is made
// absolute, its parent directory is checked for creation, and the address is then rebuilt on that
// checked parent, so the unchecked creation lands in the directory the check was made on. A
// failure returns an error before the log call, so only a link that was made leaves a record.
infra::Result<int> run_ln(infra::ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() < 3) return infra::fail("usage: ln <target> <path>");
    const infra::path address(commands::absolute(context, words[2]));
    // The root has no parent to hold a link and no last name to append below.
    if (address.is_root()) return infra::fail("the root cannot be a link");
    auto parent = INFRA_TRY(infra::checked::parent_for_create(context, address));
    infra::path bound;
    try {
        // Failure arrives here as an exception, unlike in the calls around it, so it is turned
        // into an error result.
        bound = infra::bind(address.parent(), parent);
    } catch (const std::exception& e) {
        return infra::fail("cannot link {}: {}", infra::in_quotes(address.str()), e.what());
    }
    // Only the parent is bound: for /a/b, /a is bound first and b is appended, since the node it
    // names need not exist yet.
    bound /= address.name();
    // The target stays as typed: a relative one is followed from the link's directory.
    const std::string target = infra::path(words[1]).str();
    if (target.empty()) return infra::fail("cannot link {}: a link needs a target", infra::in_quotes(address.str()));
    // Unchecked: made in the directory checked above, through the address bound to it.
    if (auto made = infra::unchecked::create_at(bound, nullptr, nullptr, infra::NodeKind::link, target); !made)
        return infra::fail("cannot link {}: {}", infra::in_quotes(address.str()), made.error());
    infra::log_info(commands::log_module, fmt::format("{} -> {}", address.str(), words[1]));
    return 0;
}

constexpr infra::Verb ln_verb{
    .name = "ln",
    .usage = "<target> <path> — make a name for a node elsewhere",
    .run = run_ln,
    .help =
        "ln <target> <path>\n"
        "\n"
        "Makes a link. Following it is transparent: reading, writing and running go\n"
        "to whatever it points at, and nothing has to know a link was involved. A\n"
        "listing is the one place it shows, with what it points at.\n"
        "\n"
        "The target is not checked, and does not have to exist. A link is a NAME, not\n"
        "a reference: it does not keep its target alive, and a link whose target has\n"
        "gone simply dangles — which is the correct state for a panel whose device\n"
        "was disconnected, rather than an error to be prevented.\n"
        "\n"
        "A relative target is relative to the directory the LINK is in, so it means\n"
        "the same thing whoever follows it and from wherever.\n"
        "\n"
        "Removing a link removes the link and not its target.\n",
};

// The initialiser is there for its side effect: it hands the verb to declare while statics are
// initialised.
const bool ln_declared = commands::declare(ln_verb);

}  // namespace
