#include "infra/exec/command_line.hpp"
#include "infra/tree/printable.hpp"

#include <array>
#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "infra/exec/access.hpp"
#include "infra/exec/busy.hpp"
#include "infra/exec/checked.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/setting_meta.hpp"
#include "infra/tree/structure.hpp"
#include "infra/tree/values.hpp"

namespace infra {

constexpr Setting console_path_setting{
    .path = "console/path",
    .default_value = "/bin:/scripts/bin",
    .title = "Where a bare word is looked for",
    .description = "directories, separated by colons, in order — the first that has the name wins",
};
namespace {

constexpr bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes that end a run of literal bytes: outside quotes a separator, a quote or a
// backslash; inside double quotes the quote or a backslash; inside single quotes the quote.
struct RunStops {
    std::array<bool, 256> unquoted{};
    std::array<bool, 256> double_quoted{};
    std::array<bool, 256> single_quoted{};
};

constexpr RunStops make_run_stops() {
    RunStops stops;
    for (unsigned char c : std::string_view(" \t\n\r\"'\\")) stops.unquoted[c] = true;
    for (unsigned char c : std::string_view("\"\\")) stops.double_quoted[c] = true;
    stops.single_quoted[static_cast<unsigned char>('\'')] = true;
    return stops;
}

constexpr RunStops run_stops = make_run_stops();

constexpr std::string_view default_search_path = console_path_setting.default_value;
// Made once: the search path is looked up on every line run.
const std::string path_setting = setting_address(console_path_setting).str();

std::vector<std::string> split_entries(std::string_view text) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(':', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) entries.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

bool has_entry(std::string_view list, std::string_view entry) {
    for (const auto& e : split_entries(list))
        if (e == entry) return true;
    return false;
}

// Restores the thread's current session address when the run ends, however it ends.
class CurrentSession {
public:
    explicit CurrentSession(std::string_view session) : previous_(swap_current_session(session)) {}
    CurrentSession(const CurrentSession&) = delete;
    CurrentSession& operator=(const CurrentSession&) = delete;
    ~CurrentSession() { restore_current_session(previous_); }

private:
    std::string_view previous_;
};

// What this thread's lines resolved, reused while the structure generation stands still
// (and, for bare words, while `console/path` keeps its revision). Per thread, so reading
// it takes no lock; failures are never kept, so their messages are made afresh.
struct SearchPathCache {
    KeptNode setting;
    std::uint64_t revision = 0;
    std::string text;
    std::vector<std::string> entries;
    std::uint64_t epoch = 0;  // advances whenever `entries` changes
};

struct KeptCommand {
    bool bare = false;
    Privilege level = Privilege::user;  // bare words: the typing session's, which decided what was skipped
    std::string word;
    std::string cwd;                // relative addresses only
    const char* session = nullptr;  // the interned current session the walk normalised with
    std::uint64_t path_epoch = 0;   // bare words: the search path they were found along
    KeptNode node;
};

constexpr std::size_t kept_commands = 32;

struct LineCache {
    SearchPathCache search;
    std::vector<KeptCommand> commands;
    std::size_t next = 0;  // the entry a new command takes once the table is full

    KeptCommand* find(bool bare, Privilege level, std::string_view word, std::string_view cwd, const char* session) {
        for (auto& kept : commands)
            if (kept.bare == bare && kept.level == level && kept.session == session && kept.word == word &&
                kept.cwd == cwd)
                return &kept;
        return nullptr;
    }

    KeptCommand& slot() {
        if (commands.size() < kept_commands) return commands.emplace_back();
        KeptCommand& reused = commands[next];
        next = (next + 1) % kept_commands;
        return reused;
    }
};

LineCache& line_cache() {
    // Initial-exec: the library is loaded with the program, so no call into the loader.
    [[gnu::tls_model("initial-exec")]] thread_local LineCache cache;
    return cache;
}

void store_entries(SearchPathCache& search, std::string text) {
    if (text.empty()) text = default_search_path;
    if (text == search.text && !search.entries.empty()) return;
    search.entries = split_entries(text);
    search.text = std::move(text);
    ++search.epoch;
}

// The search path as `command_search_path` reads it; `kept` is false when the setting was
// reached through something the structure generation does not cover, or has no revision.
const std::vector<std::string>& thread_search_path(SearchPathCache& search, bool& kept) {
    std::shared_ptr<Node> setting;
    switch (search.setting.recall_unpinned(setting)) {
    case KeptNode::Recall::absent: kept = true; return search.entries;
    case KeptNode::Recall::found:
        if (auto revision = setting->revision(); revision && *revision == search.revision) {
            kept = true;
            return search.entries;
        }
        break;
    case KeptNode::Recall::stale: break;
    }
    setting.reset();

    const std::uint64_t generation = structure_generation();
    bool tracked = false;
    auto found = resolve_tracked(path_setting, tracked);
    kept = false;
    std::string text;
    if (found) {
        const auto before = found->node->revision();
        auto read = found->node->read();
        if (read) text = std::move(*read);
        const auto after = found->node->revision();
        if (tracked && before && before == after) {
            search.setting.keep(*found, generation);
            search.revision = *before;
            kept = true;
        }
    } else if (tracked) {
        search.setting.keep_absent(generation);
        kept = true;
    }
    if (!kept) search.setting.forget();
    store_entries(search, std::move(text));
    return search.entries;
}

bool fewer_rights(Privilege level, Privilege than) {
    return static_cast<unsigned>(level) > static_cast<unsigned>(than);
}

// The level with the fewest rights that made a bare word's command: the entry itself (a link
// there aims at what someone else made) and what it leads to. Found and run in one walk, a
// bare word is not looked up again; the links before the entry (the current device) are the
// typing session's own road.
Privilege bare_word_made_at(const std::string& address, const Node& found) {
    Privilege made = found.made_at();
    if (auto entry = resolve_entry(path(address), false); entry) made = fewest_rights(made, entry->node->made_at());
    return made;
}

std::string skipped_text(std::string_view address, Privilege made) {
    return fmt::format("skipped {}: made at {} level — run it by its address", printable(address),
                       privilege_name(made));
}

// The sessions told of a skipped command, by their level's cell, so each hears of each
// command once; a session that is gone drops out.
class SkipNotices {
public:
    bool first_time(const ExecContext& context, std::uint64_t node) {
        if (!context.privilege) return true;
        std::lock_guard lock(mutex_);
        std::erase_if(told_, [](const auto& entry) { return entry.second.session.expired(); });
        Told& told = told_[context.privilege.get()];
        if (told.session.expired()) told = Told{context.privilege, {}};
        return told.nodes.insert(node).second;
    }

private:
    struct Told {
        std::weak_ptr<std::atomic<Privilege>> session;
        std::set<std::uint64_t> nodes;
    };
    std::mutex mutex_;
    std::map<const void*, Told> told_;
};

SkipNotices& skip_notices() {
    static SkipNotices notices;
    return notices;
}

// Refusals of commands found in lists, each said once at the level refused: a watcher meets
// the same catalog on every link.
class TrustNotices {
public:
    bool first_time(Privilege level, std::string_view refusal) {
        std::lock_guard lock(mutex_);
        if (told_.size() >= most_told) told_.clear();
        return told_.emplace(level, std::string(refusal)).second;
    }

private:
    static constexpr std::size_t most_told = 4096;
    std::mutex mutex_;
    std::set<std::pair<Privilege, std::string>> told_;
};

TrustNotices& trust_notices() {
    static TrustNotices notices;
    return notices;
}

Privilege runner_level(const ExecContext& context) {
    return context.privilege ? context.privilege->load() : Privilege::user;
}

std::string untrusted_text(std::string_view address, Privilege made, Privilege level) {
    return fmt::format(
        "skipped {}: made at {} level — a session at {} runs only what the program or its own level made",
        printable(address), privilege_name(made), privilege_name(level));
}

// The command the first word names: along the search path for a bare word, else the
// address taken from the current directory. The error is the text "Unknown command" quotes;
// empty for a bare word nothing along the path is called, where "Unknown command" says it all.
Result<NodeRef> find_command(const ExecContext& context, const std::string& word) {
    LineCache& cache = line_cache();
    const bool bare = !word.starts_with('/') && word.find('/') == std::string::npos;
    std::string_view cwd;
    if (!bare && word.front() != '/') cwd = context.cwd ? std::string_view(*context.cwd) : std::string_view("/");
    const std::string_view current = current_session();
    const char* session = current.empty() ? nullptr : current.data();

    bool keepable = true;
    const std::vector<std::string>* entries = bare ? &thread_search_path(cache.search, keepable) : nullptr;
    const std::uint64_t epoch = cache.search.epoch;
    // A bare word never runs what a session with fewer rights than the typing one made.
    const Privilege level = bare && context.privilege ? context.privilege->load() : Privilege::user;
    // Every way out returns `found`, so it is built in the caller's place.
    Result<NodeRef> found(std::in_place);
    if (keepable) {
        KeptCommand* kept = cache.find(bare, level, word, cwd, session);
        // A script rewritten since moves no structure: its maker is asked again.
        if (kept != nullptr && (!bare || kept->path_epoch == epoch) &&
            kept->node.recall(*found) == KeptNode::Recall::found &&
            (!bare || !fewer_rights(found->node->made_at(), level)))
            return found;
    }

    // A walk may run code that runs lines on this thread, which may change the cache:
    // the search goes along its own copy, and the entry is looked up again afterwards.
    const std::uint64_t generation = structure_generation();
    bool covered = true;
    if (!bare) {
        found = resolve_tracked(resolve_path_text(cwd.empty() ? std::string_view("/") : cwd, word), covered);
    } else if (entries->empty()) {
        found = fail("");
    } else {
        const std::vector<std::string> search = *entries;
        // What the search went past: said once to the session when it ran something else,
        // and its refusal when it found nothing else.
        std::vector<std::pair<std::uint64_t, std::string>> skipped;
        // The miss a person reads is the last entry that is there: a device folder that is
        // absent (no device is current) says nothing about the word.
        bool miss_in_present = false;
        for (const auto& entry : search) {
            bool tracked = false;
            std::string address = join_path_text(entry, word);
            auto candidate = resolve_tracked(address, tracked);
            covered = covered && tracked;
            if (!candidate) {
                const bool present = exists(path(entry));
                if (present || !miss_in_present) found = fail(std::move(candidate.error()));
                miss_in_present = miss_in_present || present;
                continue;
            }
            if (const Privilege made = bare_word_made_at(address, *candidate->node); fewer_rights(made, level)) {
                skipped.emplace_back(candidate->node->id(), skipped_text(address, made));
                continue;
            }
            found = std::move(candidate);
            break;
        }
        if (!found) found = fail(skipped.empty() ? std::string() : skipped.front().second);
        if (found)
            for (const auto& [node, text] : skipped)
                if (skip_notices().first_time(context, node) && context.out) context.out->warn(text);
    }
    if (!found || !covered || !keepable || cache.search.epoch != epoch) return found;
    KeptCommand* kept = cache.find(bare, level, word, cwd, session);
    if (kept == nullptr) {
        kept = &cache.slot();
        kept->bare = bare;
        kept->level = level;
        kept->word = word;
        kept->cwd = cwd;
        kept->session = session;
    }
    kept->path_epoch = epoch;
    kept->node.keep(*found, generation);
    return found;
}

Result<void> split_into(std::string_view line, std::vector<std::string>& words);

Result<int> find_and_run(std::string_view report, ExecContext& context, std::string_view line) {
    // The words are split where the run keeps them, not handed back through a result.
    std::vector<std::string> words;
    if (auto split = split_into(line, words); !split) return fail("{}: invocation failed — {}", report, split.error());
    if (words.empty()) return 0;
    const std::string& word = words.front();

    auto found = find_command(context, word);
    if (!found && found.error().empty()) return fail("Unknown command: {} — type `help`", in_quotes(word));
    if (!found) return fail("Unknown command: {} — type `help`; {}", in_quotes(word), found.error());
    // The refusal's text is made only when it is needed; checked::invoke checks access.
    if (!found->node->executable()) return fail("{} is not a command", in_quotes(word));
    return checked::invoke(context, std::move(*found), words);
}

// Appends the line's words to `words`, which starts empty.
Result<void> split_into(std::string_view line, std::vector<std::string>& words) {
    words.reserve(4);
    std::string word;
    bool started = false;
    char quote = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        // The bytes up to the next one that needs a decision go in at once.
        const auto& stops = quote == 0     ? run_stops.unquoted
                            : quote == '"' ? run_stops.double_quoted
                                           : run_stops.single_quoted;
        std::size_t end = i;
        while (end < line.size() && !stops[static_cast<unsigned char>(line[end])]) ++end;
        if (end > i) {
            // A plain word on its own goes straight into the list.
            if (!started && quote == 0 && (end == line.size() || is_separator(line[end]))) {
                words.emplace_back(line.substr(i, end - i));
                i = end;
                continue;
            }
            word.append(line, i, end - i);
            started = true;
            i = end;
            if (i == line.size()) break;
        }
        const char c = line[i];
        if (c == '\\' && quote != '\'') {
            if (i + 1 == line.size()) return fail("unfinished command escape; quote a literal backslash");
            word += line[i + 1];
            started = true;
            i += 2;
        } else if (quote != 0) {
            quote = 0;  // only the open quote stops a quoted run
            ++i;
        } else if (is_separator(c)) {
            if (started) {
                words.push_back(std::move(word));
                word.clear();
                started = false;
            }
            ++i;
        } else {
            quote = c;
            started = true;
            ++i;
        }
    }
    if (quote != 0) return fail("unfinished command quote; close the quoted argument");
    if (started) words.push_back(std::move(word));
    return {};
}

}  // namespace

Result<std::vector<std::string>> split_command_line(std::string_view line) {
    std::vector<std::string> words;
    INFRA_TRY(split_into(line, words));
    return words;
}

std::string quote_word(std::string_view word) {
    if (word.empty()) return "\"\"";
    if (word.find_first_of(std::string_view("\\\t\n\r \"'", 7)) == std::string_view::npos) return std::string(word);
    std::string quoted;
    quoted.reserve(word.size() + 2);
    quoted += '"';
    for (char c : word) {
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::vector<std::string> command_search_path() {
    bool kept = false;
    return thread_search_path(line_cache().search, kept);
}

Result<void> search_path(std::string_view entry) {
    if (entry.empty() || entry.find(':') != std::string_view::npos)
        return fail("search path entry must be nonempty and contain no colon");
    const path setting(path_setting);
    if (!exists(setting))
        (void)unchecked::mkvalue(setting, default_search_path, nullptr);  // another thread may have won
    auto found = INFRA_TRY(resolve(setting));
    Node& node = *found.node;

    auto snapshot = INFRA_TRY(node.read_snapshot());
    for (;;) {
        std::string current = snapshot.text.empty() ? std::string(default_search_path) : snapshot.text;
        if (has_entry(current, entry)) return {};
        const std::string grown = current + ":" + std::string(entry);
        auto written = node.write_if(snapshot.revision, grown);
        if (written) {
            // The program's own entry is part of the path it starts with, not a person's change:
            // where the path held its default the default grows with it, so the settings file,
            // which keeps only what differs from the default, does not take it.
            Meta meta = node_info(node);
            if (std::string* declared = setting_meta(meta, SettingMeta::default_value);
                declared && *declared == current) {
                *declared = grown;
                node.set_meta(std::move(meta));
            }
            return {};
        }
        auto again = node.read_snapshot();
        if (!again || again->revision == snapshot.revision) return fail(std::move(written.error()));
        snapshot = std::move(*again);
    }
}

Result<TrustedCommand> trusted_command(const ExecContext& context, std::string_view address) {
    auto found = INFRA_TRY(resolve_made(path(std::string(address))));
    const Privilege level = runner_level(context);
    if (fewer_rights(found.made, level)) return fail(untrusted_text(address, found.made, level));
    return TrustedCommand{std::string(address), std::move(found.node), found.made};
}

bool first_told(const ExecContext& context, std::string_view refusal) {
    return trust_notices().first_time(runner_level(context), refusal);
}

std::optional<Untrusted> untrusted_command(const ExecContext& context, std::string_view address) {
    auto trusted = trusted_command(context, address);
    if (trusted) return std::nullopt;
    const bool first = first_told(context, trusted.error());
    return Untrusted{std::move(trusted.error()), first};
}

Result<NodeRef> hold_trusted(const ExecContext& context, const TrustedCommand& command) {
    NodeRef held = command.node.node ? NodeRef(command.node.node) : NodeRef();
    if (!held) return fail("{}: gone since it was looked up — look for it again", printable(command.address));
    const Privilege level = runner_level(context);
    const Privilege made = fewest_rights(command.made, held->made_at());
    if (fewer_rights(made, level)) return fail(untrusted_text(command.address, made, level));
    return held;
}

Result<int> invoke_trusted(ExecContext& context, const TrustedCommand& command, std::vector<std::string> arguments) {
    auto held = INFRA_TRY(hold_trusted(context, command));
    arguments.insert(arguments.begin(), command.address);
    return checked::invoke(context, std::move(held), arguments);
}

Result<int> execute_line(std::string_view report, ExecContext& context, std::string_view line) {
    try {
        BusyGuard busy(context);
        CurrentSession current(context.session);
        MakerScope maker(context);
        return find_and_run(report, context, line);
    } catch (const std::exception& e) {
        return fail("{}: invocation failed — {}", report, e.what());
    } catch (...) {
        return fail("{}: invocation threw an unknown exception", report);
    }
}

Result<int> run_line(ExecContext& context, std::string_view line) { return execute_line(line, context, line); }

Result<std::string> read_address(std::string_view address) { return unchecked::read(path(address)); }

}  // namespace infra
