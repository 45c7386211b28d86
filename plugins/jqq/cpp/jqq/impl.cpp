// Which half answers: the option, else the setting; and the script half run on a
// verb's behalf.
#include <chrono>

#include "infra/exec/checked.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "plugins/jqq/cpp/jqq/verbs.hpp"

namespace jqq {

// An explicit option wins and the setting is then not read at all. Without the option only a
// setting that reads exactly "cpp" picks the C++ half; a setting that cannot be read, or holds
// other text, falls back to Lua instead of failing.
infra::Result<Impl> choose_impl(const infra::Args& args) {
    auto given = args.all("--impl");
    if (given.size() > 1) return infra::fail("--impl: specify lua or cpp only once");
    if (given.size() == 1) {
        if (given[0] == "lua") return Impl::lua;
        if (given[0] == "cpp") return Impl::cpp;
        return infra::fail("--impl: use lua or cpp");
    }
    // Unchecked: the protocol's own setting, the same for every session.
    auto setting = infra::unchecked::read(infra::path(impl_setting));
    return setting && *setting == "cpp" ? Impl::cpp : Impl::lua;
}

// Takes the half selector out, so the script gets only the verb's own words. For example {"v",
// "--impl", "cpp", "a", "--", "--impl", "b"} becomes {"v", "a", "--", "--impl", "b"}. A trailing
// --impl without a value is dropped too.
std::vector<std::string> strip_impl_options(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // From "--" on the words are operands: they are copied as they stand, the marker included.
        if (word == "--") {
            out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
            break;
        }
        if (word == "--impl") {
            ++i;
            continue;
        }
        if (word.starts_with("--impl=")) continue;
        out.push_back(word);
    }
    return out;
}

infra::Result<int> run_lua_impl(infra::ExecContext& context, std::string_view script,
                                const std::vector<std::string>& words) {
    if (!context.script) return infra::fail("this build has no interpreter, and the Lua implementation is a script");
    auto text = infra::checked::read(context, infra::path(script));
    if (!text) return infra::fail("{}: {}", script, text.error());
    if (text->empty()) return infra::fail("{}: is empty", script);
    return context.script->run(*text, strip_impl_options(words), 0);
}

// The mutex lives in the tree, so callers that name the same directory contend for one object.
// When the insert does not succeed, the mutex already there is used and the new one is dropped; a
// node of another type gives an error.
infra::Result<infra::InstanceMutex::Guard> control_lock(const infra::path& dir) {
    const infra::path at = dir / "control-lock";
    auto made = std::make_shared<infra::InstanceMutex>();
    std::shared_ptr<infra::InstanceMutex> lock;
    if (infra::unchecked::insert(at, made, nullptr)) {
        lock = std::move(made);
    } else {
        auto found = infra::resolve(at);
        if (found) lock = std::dynamic_pointer_cast<infra::InstanceMutex>(found->node);
        if (!lock) return infra::fail("protocol control-lock is unavailable");
    }
    // A try-lock: a second verb on the same directory fails at once instead of queueing.
    return lock->acquire(std::chrono::steady_clock::now() + std::chrono::milliseconds(1), {});
}

infra::path named_under(std::string_view word, std::string_view directory) {
    if (!word.empty() && word.front() == '/') return infra::path(word);
    return infra::path(directory) / word;
}

// context.run may be null, so it is tested first; cancellation of the current task counts as well.
bool command_interrupted(const infra::ExecContext& context) {
    return (context.run && context.run->is_raised()) || infra::tasks::cancelled();
}

}  // namespace jqq
