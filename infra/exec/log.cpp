#include "infra/exec/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "infra/watch/address_watch.hpp"

namespace infra {

namespace {

thread_local bool inside_log = false;

struct Guard {
    bool entered = false;
    Guard() {
        if (inside_log) return;
        inside_log = true;
        entered = true;
    }
    ~Guard() {
        if (entered) inside_log = false;
    }
};

struct OwnerCache {
    std::mutex mutex;
    std::shared_ptr<Owner> owner;
    std::uint64_t tree = 0;
};

OwnerCache& owner_cache() {
    static OwnerCache cache;
    return cache;
}

// The lowest level any log setting lets through, for the tree it was read in. A watch on
// the log settings marks it stale, so a record that no level lets through costs a few
// atomic loads instead of two settings read by address.
struct Levels {
    std::atomic<std::uint64_t> tree{0};
    std::atomic<int> floor{0};
    std::atomic<bool> stale{true};
    std::mutex mutex;  // serialises re-reading and re-arming
    Watch watch;
};

// Never destroyed: records are made during static destruction too.
Levels& levels() {
    static Levels& cache = *new Levels;
    return cache;
}

int threshold_of(std::string_view text) { return static_cast<int>(parse_log_level(text).value_or(LogLevel::info)); }

// The cached floor when it holds for this tree, otherwise read again.
int level_floor() {
    Levels& cache = levels();
    const std::uint64_t tree = root_id();
    if (cache.tree.load() == tree && !cache.stale.load()) return cache.floor.load();
    std::lock_guard lock(cache.mutex);
    if (cache.tree.load() != tree) {
        cache.tree.store(0);
        cache.watch = watch(
            path("/settings/log"), [&cache](const Event&) { cache.stale.store(true); }, WatchScope::address, true,
            WatchFilter{});
    }
    // Cleared before reading, so a change made meanwhile is read on the next record.
    cache.stale.store(false);
    const std::string global = text_or(path("/settings/log/level"), "");
    int floor = threshold_of(global);
    for (const auto& module : list_names(path("/settings/log/modules"))) {
        auto own = parse_log_level(text_or(path("/settings/log/modules") / module / "level", ""));
        floor = std::min(floor, own ? static_cast<int>(*own) : threshold_of(global));
    }
    cache.floor.store(floor);
    cache.tree.store(tree);
    return floor;
}

std::string clean_module(std::string_view module) {
    std::string name(module);
    for (char& c : name)
        if (c == '\t' || c == '\n' || c == ' ' || c == '/') c = '-';
    if (name.empty() || name == "." || name == "..") name = "app";
    return name;
}

std::uint64_t keep_capacity() {
    std::int64_t keep = integer_or(path("/settings/log/keep"), 2000);
    if (keep <= 0) keep = 2000;
    // Every record slot of a ring is made up front, once per module.
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(keep), max_log_keep);
}

std::string stamp() {
    std::time_t now = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    std::tm local{};
    localtime_r(&now, &local);
    return fmt::format("{:%H:%M:%S}", local);
}

}  // namespace

const char* log_level_name(LogLevel level) noexcept {
    switch (level) {
    case LogLevel::trace: return "trace";
    case LogLevel::debug: return "debug";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
    default: return "info";
    }
}

std::optional<LogLevel> parse_log_level(std::string_view text) noexcept {
    if (text == "trace") return LogLevel::trace;
    if (text == "debug") return LogLevel::debug;
    if (text == "info") return LogLevel::info;
    if (text == "warning") return LogLevel::warning;
    if (text == "error") return LogLevel::error;
    return std::nullopt;
}

std::shared_ptr<Owner> log_owner() {
    auto& cache = owner_cache();
    std::shared_ptr<Owner> stale;
    std::lock_guard lock(cache.mutex);
    std::uint64_t tree = root_id();
    if (cache.owner && cache.tree == tree) return cache.owner;
    stale = std::move(cache.owner);
    cache.owner = std::make_shared<Owner>("log");
    cache.tree = tree;
    return cache.owner;
}

std::shared_ptr<StreamNode> ensure_log_stream(Owner& owner, std::string_view module) {
    if (!mkdirp(path("/log"), &owner, true)) return nullptr;
    path address = path("/log") / module;
    if (auto found = resolve(address)) {
        if (auto stream = std::dynamic_pointer_cast<StreamNode>(found->node)) return stream;
    }
    auto made = make_stream_at(address, keep_capacity(), &owner);
    if (!made) {
        auto found = resolve(address);
        if (!found) return nullptr;
        return std::dynamic_pointer_cast<StreamNode>(found->node);
    }
    Meta about;
    if (module == "all") {
        about.caption = "Everything, in time order";
        about.hint = "`cat /log/all` — every module's records, `[module]` in front";
    } else {
        about.caption = fmt::format("What {} recorded", module);
        about.hint = fmt::format("`cat /log/{}` — this module only", module);
    }
    about.format = "lines";
    about.readonly = true;
    (*made)->set_meta(std::move(about));
    (*made)->set_kept(Kept::log);
    return *made;
}

namespace {

void record(std::string_view module, std::string_view text, LogLevel level) {
    if (live_tree.load(std::memory_order_acquire) == nullptr) return;
    if (static_cast<int>(level) < level_floor()) return;
    std::string name = clean_module(module);
    auto threshold = parse_log_level(text_or(path("/settings/log/modules") / name / "level", ""));
    if (!threshold) threshold = parse_log_level(text_or(path("/settings/log/level"), ""));
    if (static_cast<int>(level) < static_cast<int>(threshold.value_or(LogLevel::info))) return;
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) return;
    std::string time = stamp();
    auto owner = log_owner();
    if (name != "all") {
        if (auto stream = ensure_log_stream(*owner, name))
            (void)stream->write(fmt::format("{} [{}] {}\n", time, log_level_name(level), line));
    }
    if (auto all = ensure_log_stream(*owner, "all"))
        (void)all->write(fmt::format("{} [{}] [{}] {}\n", time, name, log_level_name(level), line));
}

}  // namespace

void log(std::string_view module, std::string_view text, LogLevel level) noexcept {
    Guard guard;
    if (!guard.entered) return;
    try {
        record(module, text, level);
    } catch (...) {
        // Logging is called from destructors and error paths; a record that
        // cannot be made (no memory, a throwing watcher) is dropped.
    }
}

void install_log() {
    Guard guard;
    if (!guard.entered) return;
    auto owner = log_owner();
    (void)ensure_log_stream(*owner, "all");
}

// Each complete colour sequence (ESC [ digits, ':' and ';' ... m) goes; anything unfinished stays.
std::string strip_colours(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ':' || text[j] == ';')) ++j;
            if (j < text.size() && text[j] == 'm') {
                i = j + 1;
                continue;
            }
        }
        out.push_back(text[i++]);
    }
    return out;
}

}  // namespace infra
