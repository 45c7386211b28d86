/*
 * Drops snapshots and stream cursors from a session's two tables: those idle too long, those tied
 * to runtime control, or all of them. Each pass hands take_out a locked table and a test, and gets
 * the lock back released, so the two mutexes are never held together here.
 */
#include "plugins/mcp/cpp/mcp/tool_state.hpp"

#include <list>
#include <utility>

namespace mcp {

namespace {

// Takes the entries out under the lock and lets them go after it, so no reader or pin
// closes while the table is held.
template <typename Table, typename Goes>
void take_out(std::unique_lock<std::mutex>& lock, Table& table, Goes goes) {
    std::list<typename Table::mapped_type> taken;
    for (auto entry = table.begin(); entry != table.end();) {
        if (goes(entry->second)) {
            taken.push_back(std::move(entry->second));
            entry = table.erase(entry);
        } else {
            ++entry;
        }
    }
    lock.unlock();
}

}  // namespace

void ToolState::expire() {
    const std::int64_t now = clock();
    // A table in use elsewhere is skipped and left for a later call. An entry idle for exactly its
    // limit stays.
    if (std::unique_lock lock(snapshots_mutex, std::try_to_lock); lock.owns_lock())
        take_out(lock, snapshots, [&](const Snapshot& s) { return now - s.pinned_ns > snapshot_idle_ns; });
    if (std::unique_lock lock(cursors_mutex, std::try_to_lock); lock.owns_lock())
        take_out(lock, cursors, [&](const StreamCursor& c) {
            return now - c.last_used_ns > static_cast<std::int64_t>(c.idle_seconds) * 1'000'000'000;
        });
}

void ToolState::sweep_for_release() {
    const std::int64_t now = clock();
    {
        std::unique_lock lock(snapshots_mutex);
        // A region pin goes however fresh it is; a text copy stays until it idles out.
        take_out(lock, snapshots, [&](const Snapshot& s) { return s.pins() || now - s.pinned_ns > snapshot_idle_ns; });
    }
    std::unique_lock lock(cursors_mutex);
    take_out(lock, cursors, [&](const StreamCursor& c) {
        return c.activates || now - c.last_used_ns > static_cast<std::int64_t>(c.idle_seconds) * 1'000'000'000;
    });
}

void ToolState::clear() {
    {
        std::unique_lock lock(snapshots_mutex);
        take_out(lock, snapshots, [](const Snapshot&) { return true; });
    }
    std::unique_lock lock(cursors_mutex);
    take_out(lock, cursors, [](const StreamCursor&) { return true; });
}

}  // namespace mcp
