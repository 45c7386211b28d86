// Script-defined instance factories: script-factory registers a kind whose instances
// start a Lua script as a task of their own group.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "infra/exec/checked.hpp"
#include "infra/exec/session.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/exec/verb_options.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/instance_mutex.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/tasks/task_groups.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/level_dir.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"

namespace console::lua {

namespace {

// What belongs to one running instance. make_script_instance returns it as a shared pointer, while
// bin/activate holds a weak one, so the verb does not keep a released instance alive. The owner is
// a plain pointer that is not deleted here and must stay valid while publish_parts uses it.
class ScriptInstance {
public:
    ScriptInstance(infra::path at, infra::Owner& by) : address(std::move(at)), owner(&by) {}
    ~ScriptInstance() {
        // Closed before shutdown() can wait for the group, whose scripts may be taking turns at
        // this very mutex.
        if (mutex) mutex->close();
        // Null when publishing failed before the group was stored.
        if (group) {
            group->request_stop();
            // Inside one of the group's own runs this returns without waiting.
            (void)group->shutdown();
        }
    }
    ScriptInstance(const ScriptInstance&) = delete;
    ScriptInstance& operator=(const ScriptInstance&) = delete;

    infra::path address;
    infra::Owner* owner;
    // Kept as typed in --alias, so it may be relative to the instance's address; empty when the
    // option was not given.
    std::string alias;
    std::shared_ptr<infra::tasks::Group> group;
    std::shared_ptr<infra::InstanceMutex> mutex;
};

// An instance's state (its alias) is the starter's: only its level, or one above, writes,
// adds or removes there, or a lower one could make a simulator started above it answer
// what it never would, or nothing. The state of one started at this level is taken on as it
// is, one a lower level left is made afresh (what it planted goes with it), and anything else
// found there is left alone and refuses the start.
infra::Result<void> keep_state_to_starter(infra::ExecContext& context, const infra::path& state) {
    // A context without a privilege counts as user.
    const infra::Privilege level = context.privilege ? context.privilege->load() : infra::Privilege::user;
    if (infra::symlink_status(state).kind != infra::NodeKind::none) {
        std::shared_ptr<infra::LevelDir> kept;
        if (auto found = infra::resolve_entry(state, false))
            kept = std::dynamic_pointer_cast<infra::LevelDir>(found->node);
        if (!kept)
            return infra::fail(
                "{} is there already and is no instance's state — remove it, or start one under "
                "another name",
                state.str());
        const infra::Privilege left_at = kept->level();
        // Just the level is needed from here on, so the reference is let go before the directory
        // may be removed.
        kept.reset();
        if (left_at == level) return {};
        // A smaller enum value is the higher level. A starter below the level that left the state
        // is refused here; one above it goes on to the removal and gets a fresh directory.
        if (static_cast<unsigned>(left_at) < static_cast<unsigned>(level))
            return infra::fail("{} holds the state of one started at {} — starting one there needs {}; {}", state.str(),
                               infra::privilege_name(left_at), infra::privilege_name(left_at),
                               infra::raise_advice(context.session, left_at));
        INFRA_TRY(infra::checked::remove(context, state, true));
    }
    std::vector<infra::path> missing;
    // Collected from the deepest up and made in reverse, so that a parent exists before its child.
    // For the state /a/b/c/s with only /a present, the list is /a/b/c, /a/b, and /a/b is made
    // first.
    for (infra::path at = state.parent(); !at.is_root() && !infra::exists(at); at = at.parent()) missing.push_back(at);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) INFRA_TRY(infra::checked::mkdir(context, *it));
    // The insert below is an unchecked one, so the address is first put through the checked call
    // with the starter's context.
    const infra::path at = INFRA_TRY(infra::checked::creation_address(context, state));
    infra::MakerScope maker(context);
    return infra::unchecked::insert(at, std::make_shared<infra::LevelDir>(level), nullptr);
}

infra::Result<int> activate(const std::weak_ptr<ScriptInstance>& weak, infra::ExecContext& context,
                            const std::vector<std::string>& words) {
    // Copied out of the instance inside the block, so that the strong reference ends there and is
    // not held while the script is started. The group is kept by its own shared pointer.
    std::vector<std::string> run;
    std::shared_ptr<infra::tasks::Group> group;
    infra::path state;
    {
        auto instance = weak.lock();
        if (!instance) return infra::fail("the script instance no longer exists");
        group = instance->group;
        // With the alias /sim/a, "activate x y" becomes run, main, the script's address, /sim/a,
        // x, y. An empty alias is still passed as an empty word, so the caller's words keep their
        // positions.
        run = {"run", "main", infra::join_path_text(instance->address.str(), "definition/script"), instance->alias};
        if (!instance->alias.empty())
            state = infra::path(infra::resolve_path_text(instance->address.str(), instance->alias));
    }
    // Done before the group is asked to run, so a refusal starts nothing.
    if (!state.is_root()) INFRA_TRY(keep_state_to_starter(context, state));
    // words[0] is the verb's own name and is left out.
    if (words.size() > 1) run.insert(run.end(), words.begin() + 1, words.end());
    auto started = INFRA_TRY(group->run(context, run));
    return context.answer(started);
}

infra::Result<void> publish_parts(ScriptInstance& instance, const std::weak_ptr<ScriptInstance>& weak) {
    const infra::path& at = instance.address;
    infra::Owner& owner = *instance.owner;
    auto group = INFRA_TRY(infra::tasks::publish_group(at, owner));
    // Stored at once: if a later step fails, the instance's destructor finds the group and shuts
    // it down.
    instance.group = std::move(group);
    INFRA_TRY(infra::unchecked::mkdir(at / "ctrl", &owner));
    INFRA_TRY(infra::unchecked::mkvalue(at / "ctrl/echo", "1", &owner));
    INFRA_TRY(infra::unchecked::insert(at / "mutex", instance.mutex, &owner));
    // The link may lead nowhere at first: the directory behind it is made by keep_state_to_starter
    // when the instance is activated.
    if (!instance.alias.empty()) {
        // Kept as given: a relative alias is read from the instance directory.
        INFRA_TRY(infra::unchecked::insert(at / "state", std::make_shared<infra::LinkNode>(instance.alias), &owner));
    }
    // Published last, when the group that activate() uses is already in place.
    auto verb = std::make_shared<infra::VerbNode>(
        "[args...] — start the instance's Lua script",
        [weak](infra::ExecContext& context, const std::vector<std::string>& words) {
            return activate(weak, context, words);
        });
    return infra::unchecked::insert(at / "bin/activate", std::move(verb), &owner);
}

infra::Result<std::shared_ptr<void>> make_script_instance(const infra::NodeRef& dir, const infra::path& address,
                                                          infra::Owner& owner,
                                                          const std::vector<std::string>& options) {
    try {
        // This local is the sole strong reference until the return, so an early failure in the
        // steps below destroys the instance and stops what it had begun.
        auto instance = std::make_shared<ScriptInstance>(infra::bind(address, dir), owner);
        instance->mutex = std::make_shared<infra::InstanceMutex>();
        auto args = INFRA_TRY(infra::parse_args(options, {"--alias="}));
        if (const std::string* alias = args.find("--alias")) instance->alias = *alias;
        INFRA_TRY(publish_parts(*instance, instance));
        // The shared pointer to void still runs ScriptInstance's destructor when the last
        // reference goes.
        return instance;
    } catch (const std::exception& e) {
        return infra::fail(e.what());
    }
}

// Registering a kind adds to the catalog, so the caller must be allowed to create there
// (at the nearest part of it that exists yet).
infra::Result<void> may_create_in(infra::ExecContext& context, infra::path catalog) {
    // Climbs one parent at a time. If just /a of /a/b/kinds exists, the caller needs leave to
    // create in /a. A failed lookup ends the loop with its error; only an address with nothing
    // there leads upwards.
    for (;;) {
        auto found = INFRA_TRY(infra::try_resolve(catalog));
        if (found) return infra::checked::allow(context, *found->node, infra::AccessOp::create);
        if (catalog.is_root()) return infra::fail("there is no tree to register in");
        catalog = catalog.parent();
    }
}

infra::Result<int> script_factory(infra::ExecContext& context, const std::vector<std::string>& words) {
    // The verb's name is the first of the four words.
    if (words.size() != 4) return infra::fail("use script-factory <catalog root> <type name> <Lua script>");
    const infra::path root(words[1]);
    const std::string& name = words[2];
    // The name becomes one directory below "registered"; a slash, "." or ".." would lead the
    // address elsewhere.
    if (!root.is_absolute() || root.is_root() || name.empty() || name == "." || name == ".." ||
        name.find('/') != std::string::npos)
        return infra::fail("use an absolute catalog root and a type name with one path component");

    // A relative script address is read from the caller's working directory, or from / when there
    // is none.
    const infra::path script(infra::resolve_path_text(context.cwd ? *context.cwd : std::string("/"), words[3]));
    auto script_node = INFRA_TRY(infra::checked::resolve(context, script, infra::AccessOp::read));
    // Scripts are compared by node id, not by address, so another address of the same node counts
    // as the same script. The caller must be able to read it to get this far.
    const std::uint64_t script_id = script_node.node->id();
    script_node.reset();
    INFRA_TRY(may_create_in(context, root));

    infra::path reg = root / "registered";
    reg /= name;
    bool registered = false;
    for (const infra::KindInfo& kind : infra::registered_kinds()) {
        if (kind.catalog != root.str() || kind.name != name) continue;
        // The factory function's pointer tells this code's own kinds from others that have the
        // same catalog and name.
        if (kind.make != &make_script_instance)
            return infra::fail("this type belongs to a native factory: choose another name");
        registered = true;
    }

    // Unchecked: the catalog's own structure, made by the registration once creating there was allowed above.
    const infra::path link = reg / "script";
    if (infra::exists(reg)) {
        // A link that resolves decides at once: the same script answers with the existing address,
        // another one is refused. Repointing a name in use would change which script its instances
        // start.
        if (auto linked = infra::resolve(link)) {
            if (linked->node->id() == script_id) return context.answer(reg);
            return infra::fail("this factory name is already registered: choose another type name");
        }
        if (!registered) return infra::fail("this factory name is already registered: choose another type name");
        // The kind is ours and its link dangles: it is made again below.
        if (infra::is_link(link)) {
            INFRA_TRY(infra::unchecked::remove(link));
        }
    }
    INFRA_TRY(infra::unchecked::mkdirp(reg, nullptr, true));
    INFRA_TRY(infra::unchecked::symlink(script, link, nullptr));
    // When just a dangling link was replaced, the kind is still registered and must not be added a
    // second time.
    if (!registered) {
        try {
            infra::register_kind({root.str(), name, nullptr, &make_script_instance});
        } catch (const std::exception& e) {
            return infra::fail(e.what());
        }
    }
    return context.answer(reg);
}

constexpr infra::Verb script_factory_verb{
    .name = "script-factory",
    .usage = "<root> <name> <script> — register a Lua instance factory",
    .run = script_factory,
    .help =
        "script-factory <catalog root> <type name> <Lua script>\n"
        "\n"
        "Registers a kind in the catalog whose instances run the Lua script. Each\n"
        "instance has bin/activate, which starts the script as the task role \"main\"\n"
        "with the instance's alias (--alias=<address> when it was made) and the words\n"
        "given to activate; ctrl/echo copies the task's output to the caller's session,\n"
        "and mutex lets scripts take turns at the instance (instance_lock).\n"
        "Calling it again with the same script changes nothing.\n",
};

// The constructor of this namespace-scope object declares the verb during static initialization,
// so no other code has to call into this one. A linker that leaves the object file out of a static
// library would drop the verb with it.
struct Declare {
    Declare() { infra::declare_verb(script_factory_verb); }
} declare;

}  // namespace

}  // namespace console::lua
