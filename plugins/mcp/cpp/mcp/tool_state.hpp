#pragma once
// What a session's tools keep between calls: its snapshots and stream cursors.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/host/region.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/stream_types.hpp"
#include "infra/tree/watch.hpp"
#include "infra/watch/watch_tree.hpp"

namespace infra::tasks {
class Run;
class Scope;
}  // namespace infra::tasks

namespace mcp {

inline constexpr std::int64_t snapshot_idle_ns = 60'000'000'000;

struct Snapshot {
    std::string text;          // a value's copy
    infra::RegionView region;  // a region pin: the capture cannot be reused while it lives
    nlohmann::json node;
    std::int64_t pinned_ns = 0;

    bool pins() const noexcept { return region.pinned(); }
    std::uint64_t size() const noexcept { return pins() ? region.length() : text.size(); }
};

struct StreamCursor {
    std::shared_ptr<infra::StreamReader> reader;  // a waiting read keeps it while the table is free
    std::int64_t last_used_ns = 0;
    std::uint64_t idle_seconds = 60;
    bool activates = false;                 // not the session's own job output
    std::optional<infra::StreamRead> held;  // kept back for the next read's data budget
    std::uint64_t cursor = 0;
    nlohmann::json last_response;
};

// A command line or script an agent runs as a task of its session, kept with its result
// directory until the agent closes it.
// The last line a job printed as an error, for a verb that fails with no more than its
// status: its reason is that line.
struct PrintedError {
    std::mutex mutex;
    std::string line;
};

struct Job {
    std::shared_ptr<infra::tasks::Run> run;
    std::shared_ptr<infra::tasks::Scope> scope;  // the job's runs and every run they start
    infra::path path;                            // <session>/results/<id>
    infra::Watch output_watch;                   // echoes the output into the transcript
    infra::WatchTree state_watch;                // writes the completion line
    std::shared_ptr<PrintedError> printed_error = std::make_shared<PrintedError>();
    infra::Watch error_watch;  // on the stream the job's output goes to
};

struct ToolState {
    std::function<std::int64_t()> clock;

    std::mutex snapshots_mutex;
    std::map<std::string, Snapshot> snapshots;
    std::mutex cursors_mutex;
    std::map<std::string, StreamCursor> cursors;
    std::mutex own_cursor_mutex;  // the cursor-operation lock when the session lends none

    // Touched only under the session lock.
    std::map<std::string, Job> jobs;
    std::string console_run;                              // the job id of the console's foreground run
    std::unique_ptr<infra::StreamReader> console_reader;  // on <session>/out
    std::optional<infra::StreamRead> console_pending;
    std::uint64_t console_sequence = 0;
    nlohmann::json console_result = nlohmann::json::object();
    bool console_busy = false;
    bool console_page_has_error = false;      // a record of the page being made is an error line
    std::set<std::string> console_questions;  // already shown in the transcript
    std::atomic<bool> closed{false};

    // Under a try-lock: what idled out goes (pins and readers close after the unlock).
    void expire();
    // Runtime control ended: region pins, cursors that activate producers, and whatever
    // idled out go.
    void sweep_for_release();
    void clear();
};

}  // namespace mcp
