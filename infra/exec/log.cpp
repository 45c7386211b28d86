#include "infra/exec/log.hpp"
#include "infra/exec/log_clock.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include <fmt/chrono.h>
#include <fmt/compile.h>
#include <fmt/format.h>

#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/setting.hpp"
#include "infra/tree/value_text.hpp"
#include "infra/tree/values.hpp"
#include "infra/watch/address_watch.hpp"

namespace infra {

const Setting log_keep_setting{
    .path = "log/keep",
    .default_value = "2000",
    .title = "Records kept per module",
    .description =
        "How deep each `/log/<module>` ring is. The oldest record goes when it laps; `/log/all` "
        "keeps the same number of records overall.",
    .kind = SettingKind::count,
    .lowest = 1,
    .highest = 1000000,
};
const Setting log_level_setting{
    .path = "log/level",
    .default_value = "info",
    .title = "Minimum log level",
    .description =
        "trace, debug, info, warning or error. Optional per-component override: "
        "/settings/log/modules/<module>/level.",
    .choices = "trace debug info warning error",
};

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

// What records reuse between them, for the tree it was made in: the lowest level any log
// setting lets through, and two generations that watches advance, one on every change below
// /settings/log and one on every entry made or removed in /log. A record that no level lets
// through costs a few atomic loads; a kept one finds its threshold and its streams in its
// thread's module cache while both generations stand.
struct Levels {
    std::atomic<std::uint64_t> tree{0};
    std::atomic<std::uint64_t> settings{1};
    std::atomic<std::uint64_t> streams{1};
    // The floor in the low bits, the settings generation it was read at above them.
    std::atomic<std::uint64_t> floor{0};
    std::mutex mutex;  // serialises re-reading and re-arming
    Watch settings_watch;
    Watch streams_watch;
};

constexpr int floor_bits = 3;
constexpr std::uint64_t floor_mask = (std::uint64_t{1} << floor_bits) - 1;

// Never destroyed: records are made during static destruction too.
Levels& levels() {
    static Levels& cache = *new Levels;
    return cache;
}

// A text that names no level counts as the declared default, which is one of the words.
int threshold_of(std::string_view text) {
    auto level = parse_log_level(text);
    if (!level) level = parse_log_level(log_level_setting.default_value);
    return static_cast<int>(*level);
}

// Arms the watches for this tree; every generation read before moves on, so nothing
// cached for another tree (or for this one while it was not watched) stands.
void arm(Levels& cache, std::uint64_t tree) {
    cache.tree.store(0);
    cache.settings_watch = watch(
        path("/settings/log"), [&cache](const Event&) { cache.settings.fetch_add(1); }, WatchScope::address, true,
        WatchFilter{});
    WatchFilter entries;
    entries.kinds = {event_kind::created, event_kind::deleted};
    entries.with_data = false;
    cache.streams_watch = watch(
        path("/log"), [&cache](const Event&) { cache.streams.fetch_add(1); }, WatchScope::address, false,
        std::move(entries));
    cache.settings.fetch_add(1);
    cache.streams.fetch_add(1);
    cache.tree.store(tree);
}

// The cached floor when it holds for this tree, otherwise read again.
int level_floor(std::uint64_t tree) {
    Levels& cache = levels();
    if (cache.tree.load() == tree) {
        const std::uint64_t word = cache.floor.load();
        if (word >> floor_bits == cache.settings.load()) return static_cast<int>(word & floor_mask);
    }
    std::lock_guard lock(cache.mutex);
    if (cache.tree.load() != tree) arm(cache, tree);
    // Taken before reading, so a change made meanwhile is read on the next record.
    const std::uint64_t generation = cache.settings.load();
    const std::string global = setting_text(log_level_setting);
    int floor = threshold_of(global);
    for (const auto& module : unchecked::list_names(path("/settings/log/modules"))) {
        auto own = parse_log_level(unchecked::text_or(path("/settings/log/modules") / module / "level", ""));
        floor = std::min(floor, own ? static_cast<int>(*own) : threshold_of(global));
    }
    cache.floor.store(generation << floor_bits | static_cast<std::uint64_t>(floor));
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
    std::int64_t keep = setting_integer(log_keep_setting);
    // A node the declaration did not make may hold any number.
    if (keep <= 0) keep = as_integer(log_keep_setting.default_value, 1);
    // Every record slot of a ring is made up front, once per module.
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(keep), max_log_keep);
}

std::atomic<LogClock> clock_for_testing{nullptr};

// The stamp of the last second this thread recorded in; local time is worked out again
// only when the second changes.
struct Stamp {
    std::int64_t second = std::numeric_limits<std::int64_t>::min();
    std::array<char, 16> text{};
    std::size_t size = 0;
};
thread_local Stamp last_stamp;

std::string_view stamp() {
    const LogClock clock = clock_for_testing.load(std::memory_order_relaxed);
    const auto now = clock != nullptr ? clock() : std::chrono::system_clock::now();
    const std::time_t second = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
    Stamp& cached = last_stamp;
    if (cached.second != second) {
        std::tm local{};
        localtime_r(&second, &local);
        cached.size = fmt::format_to_n(cached.text.data(), cached.text.size(), "{:%H:%M:%S}", local).size;
        cached.size = std::min(cached.size, cached.text.size());
        cached.second = second;
    }
    return {cached.text.data(), cached.size};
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
    if (!unchecked::mkdirp(path("/log"), &owner, true)) return nullptr;
    path address = path("/log") / module;
    if (auto found = resolve(address)) {
        if (auto stream = std::dynamic_pointer_cast<StreamNode>(found->node)) return stream;
    }
    auto made = unchecked::make_stream_at(address, keep_capacity(), &owner);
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

// What one thread keeps of a module between its records.
struct ModuleEntry {
    std::string name;            // cleaned
    std::uint64_t settings = 0;  // the settings generation the threshold was read at
    int threshold = 0;
    std::uint64_t streams = 0;  // the /log generation the streams were found at; 0: look again
    bool has_own = false;
    bool has_all = false;
    std::weak_ptr<StreamNode> own;
    std::weak_ptr<StreamNode> all;
};

// Enough for the modules a thread records to; past it the cache starts over.
constexpr std::size_t max_cached_modules = 64;

struct ModuleCache {
    std::map<std::string, ModuleEntry, std::less<>> entries;
};

// A plain pointer, so a record made after the thread's destructors ran (during static
// destruction) finds it null instead of touching a destroyed object.
thread_local ModuleCache* module_cache = nullptr;
thread_local bool module_cache_gone = false;

struct ModuleCacheKeeper {
    bool armed = false;
    ~ModuleCacheKeeper() {
        delete module_cache;
        module_cache = nullptr;
        module_cache_gone = true;
    }
};
thread_local ModuleCacheKeeper module_cache_keeper;

// The thread's entry for the module as given, or null once the thread's cache is gone.
ModuleEntry* cached_entry(std::string_view module) {
    if (module_cache == nullptr) {
        if (module_cache_gone) return nullptr;
        module_cache_keeper.armed = true;
        module_cache = new ModuleCache;
    }
    auto& entries = module_cache->entries;
    if (auto found = entries.find(module); found != entries.end()) return &found->second;
    if (entries.size() >= max_cached_modules) entries.clear();
    ModuleEntry& made = entries[std::string(module)];
    made.name = clean_module(module);
    return &made;
}

// Each reader takes the generation before it reads, so a change made meanwhile is read on
// the next record, and stores it last, so an exception leaves the entry to be read again.
void read_threshold(ModuleEntry& entry, const Levels& cache) {
    entry.settings = 0;
    const std::uint64_t generation = cache.settings.load();
    auto threshold = parse_log_level(unchecked::text_or(path("/settings/log/modules") / entry.name / "level", ""));
    entry.threshold = threshold ? static_cast<int>(*threshold) : threshold_of(setting_text(log_level_setting));
    entry.settings = generation;
}

void find_streams(ModuleEntry& entry, const Levels& cache, std::shared_ptr<StreamNode>& own,
                  std::shared_ptr<StreamNode>& all) {
    entry.streams = 0;
    const std::uint64_t generation = cache.streams.load();
    auto owner = log_owner();
    own = entry.name != "all" ? ensure_log_stream(*owner, entry.name) : nullptr;
    all = ensure_log_stream(*owner, "all");
    entry.has_own = own != nullptr;
    entry.has_all = all != nullptr;
    entry.own = own;
    entry.all = all;
    // A link is followed afresh for every record: its target can change while /log does not.
    if ((entry.name != "all" && is_link(path("/log") / entry.name)) || is_link(path("/log/all"))) return;
    entry.streams = generation;
}

void record(std::string_view module, std::string_view text, LogLevel level) {
    if (live_tree.load(std::memory_order_acquire) == nullptr) return;
    // Arming the watches for a new tree advances both generations, so no entry made for
    // another tree stands.
    if (static_cast<int>(level) < level_floor(root_id())) return;
    Levels& cache = levels();
    ModuleEntry uncached;
    ModuleEntry* entry = cached_entry(module);
    if (entry == nullptr) {
        uncached.name = clean_module(module);
        entry = &uncached;
    }
    if (entry->settings != cache.settings.load()) read_threshold(*entry, cache);
    if (static_cast<int>(level) < entry->threshold) return;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty()) return;

    std::shared_ptr<StreamNode> own;
    std::shared_ptr<StreamNode> all;
    bool fresh = entry->streams != 0 && entry->streams == cache.streams.load();
    if (fresh) {
        own = entry->own.lock();
        all = entry->all.lock();
        fresh = (own != nullptr || !entry->has_own) && (all != nullptr || !entry->has_all);
    }
    if (!fresh) find_streams(*entry, cache, own, all);

    // Both lines in one buffer on the stack; only a long text makes it allocate.
    const std::string_view time = stamp();
    const char* level_name = log_level_name(level);
    fmt::basic_memory_buffer<char, 512> lines;
    if (own != nullptr) fmt::format_to(fmt::appender(lines), FMT_COMPILE("{} [{}] {}\n"), time, level_name, text);
    const std::size_t split = lines.size();
    if (all != nullptr)
        fmt::format_to(fmt::appender(lines), FMT_COMPILE("{} [{}] [{}] {}\n"), time, entry->name, level_name, text);
    const std::string_view both(lines.data(), lines.size());
    if (own != nullptr) (void)own->write(both.substr(0, split));
    if (all != nullptr) (void)all->write(both.substr(split));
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

void set_log_clock_for_testing(LogClock clock) noexcept { clock_for_testing.store(clock); }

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
