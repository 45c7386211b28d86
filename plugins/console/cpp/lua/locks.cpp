// Locks and interruption: an instance's native mutex held by a guard, and an interrupt
// control published for the running script below an address of its choosing.
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "infra/access.hpp"
#include "infra/create.hpp"
#include "infra/instance_mutex.hpp"
#include "infra/owner.hpp"
#include "infra/root.hpp"
#include "plugins/console/cpp/lua/bindings.hpp"
#include "plugins/console/cpp/lua/frame.hpp"
#include "plugins/console/cpp/lua/library.hpp"

namespace console::lua {

namespace {

using Guard = infra::InstanceMutex::Guard;

// Writing "1" interrupts the run it was made for, as Ctrl-C in its console would.
class RunInterrupt final : public infra::Node {
public:
    explicit RunInterrupt(std::weak_ptr<infra::InterruptFlag> run) : run_(std::move(run)) {}
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<std::string> read() override { return std::string(); }
    infra::Result<void> write(std::string_view text) override {
        auto run = run_.lock();
        if (!run || finished_) return std::unexpected(std::string("this run has finished"));
        if (text != "1" && text != "1\n") return std::unexpected(std::string("write 1 to request interruption"));
        run->count.fetch_add(1);
        run->raised.store(true);
        return {};
    }
    void finish() noexcept { finished_ = true; }

private:
    std::weak_ptr<infra::InterruptFlag> run_;
    std::atomic<bool> finished_{false};
};

// Publishes <at>/ctrl/interrupt for as long as it lives.
class InterruptScope {
public:
    InterruptScope(infra::ExecContext& context, const std::string& at) : owner_("interruptible") {
        if (context.session.empty() || !context.run ||
            !infra::resolve(infra::path(infra::join_path_text(context.session, "ctrl/interrupt"))))
            throw std::runtime_error("an interruptible run needs a live session");
        auto target = infra::resolve(infra::path(at));
        if (!target) throw std::runtime_error(target.error());
        if (auto allowed = infra::check_access(context, *target->node, infra::AccessOp::create); !allowed)
            throw std::runtime_error(allowed.error());
        target->reset();
        infra::path ctrl(infra::join_path_text(at, "ctrl"));
        if (!infra::exists(ctrl)) {
            if (auto made = infra::mkdir(ctrl, nullptr); !made) throw std::runtime_error(made.error());
        }
        auto dir = infra::resolve(ctrl);
        if (!dir) throw std::runtime_error(dir.error());
        if (dir->node->meta().readonly) throw std::runtime_error("the run controls are read-only");
        if (auto allowed = infra::check_access(context, *dir->node, infra::AccessOp::create); !allowed)
            throw std::runtime_error(allowed.error());
        node_ = std::make_shared<RunInterrupt>(context.run);
        if (auto hung = owner_.publish(*dir->node, "interrupt", node_); !hung) throw std::runtime_error(hung.error());
    }
    ~InterruptScope() { node_->finish(); }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    infra::Owner owner_;
    std::shared_ptr<RunInterrupt> node_;
};

Guard** guard_self(lua_State* L) { return static_cast<Guard**>(luaL_checkudata(L, 1, "console.instance_guard")); }

int l_instance_lock(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string at = resolve_text(L, string_arg(L, 1));
    double seconds = luaL_optnumber(L, 2, 1);
    if (!(seconds > 0 && seconds <= 3600)) return fail(L, "use a positive lock timeout, at most 3600 seconds");
    // Taking turns at an instance is a change to it.
    auto instance = infra::resolve(infra::path(at));
    if (!instance) return fail(L, instance.error());
    if (auto allowed = infra::check_access(context, *instance->node, infra::AccessOp::write); !allowed)
        return fail(L, allowed.error());
    instance->reset();
    auto ref = infra::resolve(infra::path(infra::join_path_text(at, "mutex")));
    if (!ref) return fail(L, ref.error());
    if (auto allowed = infra::check_access(context, *ref->node, infra::AccessOp::read); !allowed)
        return fail(L, allowed.error());
    auto mutex = std::dynamic_pointer_cast<infra::InstanceMutex>(ref->node);
    if (!mutex) return fail(L, "this instance has no native mutex");
    ref->reset();
    Engine& engine = *engine_of(L);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
    auto held = mutex->acquire(deadline, [&] { return plain_stop(engine, context); });
    if (!held) return fail(L, held.error());
    auto** slot = static_cast<Guard**>(lua_newuserdatauv(L, sizeof(Guard*), 0));
    *slot = nullptr;
    luaL_setmetatable(L, "console.instance_guard");
    *slot = new Guard(std::move(*held));
    return 1;
}

int guard_release(lua_State* L) {
    Guard** slot = guard_self(L);
    delete *slot;
    *slot = nullptr;
    return 0;
}

int guard_expect_completion(lua_State* L) {
    if (Guard* guard = *guard_self(L)) guard->close = true;
    return 0;
}

int guard_complete(lua_State* L) {
    if (Guard* guard = *guard_self(L)) guard->close = false;
    return 0;
}

InterruptScope** scope_self(lua_State* L) {
    return static_cast<InterruptScope**>(luaL_checkudata(L, 1, "console.interruptible"));
}

int scope_close(lua_State* L) {
    InterruptScope** slot = scope_self(L);
    delete *slot;
    *slot = nullptr;
    return 0;
}

int l_interruptible(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string at = address_arg1(L);
    auto** slot = static_cast<InterruptScope**>(lua_newuserdatauv(L, sizeof(InterruptScope*), 0));
    *slot = nullptr;
    luaL_setmetatable(L, "console.interruptible");
    try {
        *slot = new InterruptScope(context, at);
    } catch (const std::exception& e) {
        return fail(L, e.what());
    }
    return 1;
}

}  // namespace

void install_lock_types(lua_State* L) {
    const luaL_Reg guard_meta[] = {{"__close", &guarded<guard_release>}, {"__gc", &guarded<guard_release>}, {nullptr, nullptr}};
    const luaL_Reg guard_methods[] = {{"close", &guarded<guard_release>},
                                      {"expect_completion", &guarded<guard_expect_completion>},
                                      {"complete", &guarded<guard_complete>},
                                      {nullptr, nullptr}};
    define_type(L, "console.instance_guard", false, guard_meta, guard_methods);
    const luaL_Reg scope_meta[] = {{"__close", &guarded<scope_close>}, {"__gc", &guarded<scope_close>}, {nullptr, nullptr}};
    const luaL_Reg scope_methods[] = {{"close", &guarded<scope_close>}, {nullptr, nullptr}};
    define_type(L, "console.interruptible", false, scope_meta, scope_methods);
}

const LibraryFunction lock_functions[] = {
    {"instance_lock", &guarded<l_instance_lock>},
    {"interruptible", &guarded<l_interruptible>},
    {nullptr, nullptr},
};

}  // namespace console::lua
