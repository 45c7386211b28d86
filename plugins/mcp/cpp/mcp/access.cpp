#include "plugins/mcp/cpp/mcp/access.hpp"

#include <algorithm>
#include <mutex>

#include "infra/tree/node.hpp"
#include "infra/tree/result.hpp"

namespace mcp {

namespace {

bool mutates(infra::AccessOp op) {
    return op == infra::AccessOp::write || op == infra::AccessOp::exec || op == infra::AccessOp::remove ||
           op == infra::AccessOp::create;
}

using Ids = std::vector<std::uint64_t>;

// Marked nodes: changed under the mutex, read through the snapshot without it.
struct Marks {
    std::mutex mutex;
    Ids ids;
    std::atomic<std::shared_ptr<const Ids>> snapshot{std::make_shared<const Ids>()};

    void change(auto edit) {
        std::lock_guard lock(mutex);
        edit(ids);
        snapshot.store(std::make_shared<const Ids>(ids));
    }
};

Marks& marks() {
    static Marks m;
    return m;
}

bool listed(const std::shared_ptr<const Ids>& ids, std::uint64_t id) {
    return ids && std::find(ids->begin(), ids->end(), id) != ids->end();
}

}  // namespace

std::expected<void, std::string> Access::check(const infra::Node& node, infra::AccessOp op) {
    if (!mutates(op)) return {};
    if (!controlling.load()) return infra::fail("MCP observer cannot mutate the runtime; acquire control first");
    if (listed(own_nodes_.load(), node.id()) || listed(marks().snapshot.load(), node.id()))
        return infra::fail("MCP cannot change its own service; release control and stop it locally");
    return {};
}

void Access::set_own_nodes(std::vector<std::uint64_t> ids) {
    own_nodes_.store(std::make_shared<const Ids>(std::move(ids)));
}

std::shared_ptr<const std::vector<std::uint64_t>> Access::own_nodes() const {
    auto ids = own_nodes_.load();
    return ids ? ids : std::make_shared<const Ids>();
}

OwnNodeMark::OwnNodeMark(std::uint64_t node_id) : id_(node_id) {
    if (id_ != 0) marks().change([&](Ids& ids) { ids.push_back(id_); });
}

OwnNodeMark::~OwnNodeMark() {
    if (id_ == 0) return;
    marks().change([&](Ids& ids) {
        if (auto found = std::find(ids.begin(), ids.end(), id_); found != ids.end()) ids.erase(found);
    });
}

OwnNodeMark& OwnNodeMark::operator=(OwnNodeMark&& other) noexcept {
    if (this != &other) {
        OwnNodeMark gone(std::move(*this));
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

}  // namespace mcp
