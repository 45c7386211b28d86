#include "infra/task_standins.hpp"

#include <mutex>
#include <set>
#include <stdexcept>

#include "infra/create.hpp"
#include "infra/dir.hpp"
#include "infra/stream.hpp"

namespace infra::tasks {

namespace {

std::string_view intern_session(const std::string& address) {
    static std::mutex mutex;
    static auto* texts = new std::set<std::string, std::less<>>;  // views outlive static destruction
    std::lock_guard lock(mutex);
    return *texts->insert(address).first;
}

}  // namespace

TaskSession::TaskSession(std::string name, const ExecContext* parent)
    : owner("tty/" + name), dir(std::make_shared<MemDir>()), out(std::make_shared<StreamNode>(2000)) {
    context.out = std::make_shared<Out>(out);
    context.run = std::make_shared<InterruptFlag>();
    context.session = intern_session("/tty/" + name);
    const Privilege level = parent && parent->privilege ? parent->privilege->load() : Privilege::user;
    context.privilege = std::make_shared<std::atomic<Privilege>>(level);
    context.presentation = {std::make_shared<std::atomic<Dialog>>(Dialog::cli),
                            std::make_shared<std::atomic<Draw>>(Draw::plain)};
    if (parent) {
        if (parent->cwd) context.cwd = std::make_shared<std::string>(*parent->cwd);
        context.task_scope = parent->task_scope;
        context.access = parent->access;
        context.front_label = parent->front_label;
        context.front_id = parent->front_id;
    }
}

TaskSession::~TaskSession() {
    // No watch of the session may report after it is gone.
    context.watches.clear();
}

void TaskSession::interrupt() noexcept {
    context.run->count.fetch_add(1);
    context.run->raised.store(true);
    context.run->count.notify_all();
}

std::unique_ptr<TaskSession> make_task_session(const std::string& name, const ExecContext* parent) {
    auto session = std::make_unique<TaskSession>(name, parent);
    // The stream is hung before its directory is published, so it has no owner of its
    // own and stays readable where a result record keeps it.
    if (auto hung = session->dir->insert("out", session->out); !hung) throw std::runtime_error(hung.error());
    if (auto hung = insert(path("/tty") / name, session->dir, &session->owner); !hung)
        throw std::runtime_error(hung.error());
    return session;
}

}  // namespace infra::tasks
