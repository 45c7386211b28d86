// su: this session's level, and the PINs that guard raising it. A PIN is kept as a
// salted SHA-256 record, never as itself; the levels are a speed bump against breaking
// an instrument by accident, not a security boundary.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "commands/common.hpp"
#include "infra/exec/log.hpp"
#include "infra/host/fs.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/settings.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/setting_meta.hpp"
#include "infra/tree/value_text.hpp"

#ifndef TAVRIN_DEFAULT_PIN
#error "TAVRIN_DEFAULT_PIN comes from the build's configuration"
#endif

namespace {

constexpr std::string_view default_record = TAVRIN_DEFAULT_PIN_RECORD;

constexpr std::string_view level_usage = "usage: su [root | poweruser | user] | --set-pin [level]";

infra::path pin_setting(infra::Privilege level) {
    return infra::path("/settings/privilege") / infra::privilege_name(level);
}

infra::Privilege current(const infra::ExecContext& context) {
    return context.privilege ? context.privilege->load() : infra::Privilege::user;
}

bool more_rights(infra::Privilege level, infra::Privilege than) {
    return static_cast<unsigned>(level) < static_cast<unsigned>(than);
}

// Equal texts, in a time that does not depend on where they first differ.
bool same_bytes(std::string_view a, std::string_view b) {
    unsigned difference = a.size() == b.size() ? 0U : 1U;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned>(x ^ y);
    }
    return difference == 0;
}

std::string record_of(std::string_view salt, std::string_view pin) {
    std::string salted(salt);
    salted += pin;
    return fmt::format("{}:{}", salt, infra::sha256_hex(salted));
}

std::string fresh_salt() {
    std::random_device source;
    std::string salt;
    for (int i = 0; i < 4; ++i) salt += fmt::format("{:08x}", static_cast<std::uint32_t>(source()));
    return salt;
}

// Wrong PINs in a row, per session, where no configuration folder keeps them: the
// session's privilege cell is shared by all its contexts, and a cell that is gone ends
// its count. A right PIN clears it.
class WrongPins {
public:
    unsigned count(const infra::ExecContext& context) {
        std::lock_guard lock(mutex_);
        auto found = counts_.find(context.privilege.get());
        return found == counts_.end() || stale(*found) ? 0 : found->second.wrong;
    }
    unsigned add(const infra::ExecContext& context) {
        std::lock_guard lock(mutex_);
        std::erase_if(counts_, [](const auto& entry) { return stale(entry); });
        Entry& entry = counts_[context.privilege.get()];
        entry.cell = context.privilege;
        return ++entry.wrong;
    }
    void clear(const infra::ExecContext& context) {
        std::lock_guard lock(mutex_);
        counts_.erase(context.privilege.get());
    }

private:
    struct Entry {
        std::weak_ptr<std::atomic<infra::Privilege>> cell;
        unsigned wrong = 0;
    };
    // A cell that went; a new one may have its address. Contexts without one share a count.
    static bool stale(const std::pair<const void* const, Entry>& entry) {
        return entry.first != nullptr && entry.second.cell.expired();
    }
    std::mutex mutex_;
    std::map<const void*, Entry> counts_;
};

WrongPins& wrong_pins() {
    static WrongPins pins;
    return pins;
}

// Wrong PINs in a row and when the next try may be answered, for every session of every
// start: a file beside the settings that only root reaches (the host's configuration
// folder is below root for every session, and the file is the owner's alone), so that
// starting again does not start the count again.
struct Tries {
    unsigned wrong = 0;
    std::int64_t next_ms = 0;  // the wall clock, since a count outlives the process
};

std::optional<std::filesystem::path> tries_file() {
    const std::filesystem::path settings = infra::settings::bound_file();
    if (settings.empty()) return std::nullopt;
    return settings.parent_path() / "pin-tries";
}

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "wrong <n>" and "next <ms>" lines; a file that does not read so counts as three wrong
// tries just made, so that spoiling it buys nothing. A new (empty) file counts none.
Tries parse_tries(const std::string& text) {
    if (text.empty()) return {};
    std::istringstream in(text);
    Tries tries;
    std::string word;
    bool wrong = false, next = false;
    while (in >> word) {
        if (word == "wrong" && in >> tries.wrong)
            wrong = true;
        else if (word == "next" && in >> tries.next_ms)
            next = true;
        else
            break;
    }
    if (wrong && next) return tries;
    return {3, wall_ms() + 1000};
}

std::string tries_text(const Tries& tries) { return fmt::format("wrong {}\nnext {}\n", tries.wrong, tries.next_ms); }

// Three wrong PINs are free; after them each try waits 1, 2, 4 ... up to 60 s before
// it is answered, so a short PIN cannot be run through in seconds.
constexpr unsigned free_tries = 3;
constexpr std::chrono::seconds longest_wait{60};

std::chrono::seconds back_off(unsigned wrong) {
    if (wrong < free_tries) return std::chrono::seconds(0);
    const unsigned doubling = wrong - free_tries;
    if (doubling >= 6) return longest_wait;
    return std::min(longest_wait, std::chrono::seconds(1U << doubling));
}

bool interrupted(const infra::ExecContext& context) { return context.run && context.run->is_raised(); }

// Waits in short steps so that an interrupt ends the wait at once; false when it did.
bool wait_out(const infra::ExecContext& context, std::chrono::seconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (interrupted(context)) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return true;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    }
}

// The count of one try. Where a file keeps it, the file's lock is held from before the
// count is read until the try's outcome is written, so tries made at once (by other
// sessions, by other processes) take their turns and every one of them counts.
class TryCount {
public:
    enum class Turn { ours, given_up };

    Turn take(const infra::ExecContext& context) {
        const auto file = tries_file();
        if (!file) return Turn::ours;
        const auto taken = held_.take(
            *file, [&] { return interrupted(context); },
            [&] {
                commands::print_line(context, "another try for a PIN is being answered — this one waits its turn");
            });
        if (taken == infra::LockedHostFile::Taken::gave_up) return Turn::given_up;
        // A file that cannot be held is counted as no file: per session, in memory.
        in_file_ = taken == infra::LockedHostFile::Taken::held;
        if (in_file_) {
            auto text = held_.read();
            tries_ = text ? parse_tries(*text) : Tries{free_tries, wall_ms() + 1000};
        }
        return Turn::ours;
    }

    unsigned wrong(const infra::ExecContext& context) const {
        return in_file_ ? tries_.wrong : wrong_pins().count(context);
    }

    // How long this try waits before its answer.
    std::chrono::seconds wait(const infra::ExecContext& context) const {
        if (!in_file_) return back_off(wrong(context));
        const std::int64_t left = tries_.next_ms - wall_ms();
        if (tries_.wrong < free_tries || left <= 0) return std::chrono::seconds(0);
        return std::chrono::seconds((left + 999) / 1000);
    }

    // Counts a refused try and logs it.
    void refused(const infra::ExecContext& context, std::string_view what) {
        unsigned wrong = 0;
        if (in_file_) {
            wrong = ++tries_.wrong;
            tries_.next_ms = wall_ms() + std::chrono::milliseconds(back_off(wrong)).count();
            if (auto written = held_.rewrite(tries_text(tries_)); !written)
                infra::log("su", fmt::format("the count of wrong PINs was not kept: {}", written.error()),
                           infra::LogLevel::warning);
        } else {
            wrong = wrong_pins().add(context);
        }
        const std::string_view who = context.session.empty() ? std::string_view("a session without an address")
                                                             : context.session;
        infra::log("su", fmt::format("{}: {} ({} in a row)", who, what, wrong), infra::LogLevel::warning);
    }

    void cleared(const infra::ExecContext& context) {
        if (in_file_)
            (void)held_.rewrite(tries_text({}));
        else
            wrong_pins().clear(context);
    }

private:
    infra::LockedHostFile held_;
    bool in_file_ = false;
    Tries tries_;
};

// The context's holder is its session's; once it holds the new level, writing the
// same level to the session's privilege node keeps it and tells the node's watchers.
infra::Result<void> set_level(infra::ExecContext& context, infra::Privilege level) {
    if (!context.privilege) context.privilege = std::make_shared<std::atomic<infra::Privilege>>(level);
    const infra::Privilege before = context.privilege->exchange(level);
    if (context.session.empty()) return {};
    const infra::path node = infra::path(std::string(context.session)) / "ctrl" / "privilege";
    // Unchecked: the session's own privilege node, written once the verb has decided the change.
    if (!infra::exists(node)) return {};
    auto told = infra::unchecked::write(node, infra::privilege_name(level));
    if (!told) context.privilege->store(before);
    return told;
}

infra::Result<int> change_to(infra::ExecContext& context, infra::Privilege level) {
    INFRA_TRY(set_level(context, level));
    if (context.out) context.out->ok(fmt::format("privilege: {}", infra::privilege_name(level)));
    return 0;
}

infra::Result<int> raise(infra::ExecContext& context, infra::Privilege level) {
    const std::string_view name = infra::privilege_name(level);
    // Unchecked: the record is root's alone to read; the verb compares what is typed against it.
    auto stored = INFRA_TRY(infra::unchecked::read(pin_setting(level)));
    if (stored.empty()) return change_to(context, level);
    if (!context.frontend.read_secret) {
        commands::print_error(context,
                              fmt::format("{} needs a PIN and nothing here can take one without showing it", name));
        commands::print_line(context, "write /tty/<n>/ctrl/privilege from a session that already has it");
        return 1;
    }
    std::optional<std::string> typed = context.frontend.read_secret(fmt::format("PIN for {}: ", name));
    if (!typed) {
        commands::print_line(context, "never mind");
        return 1;
    }
    // Every try waits, the right PIN too, so giving up early tells nothing.
    TryCount count;
    if (count.take(context) == TryCount::Turn::given_up) return infra::fail("interrupted — the PIN was not checked");
    const unsigned wrong = count.wrong(context);
    const std::chrono::seconds wait = count.wait(context);
    if (wait.count() > 0) {
        commands::print_line(context,
                             fmt::format("{} wrong PINs in a row — the answer comes in {} s", wrong, wait.count()));
        // Given up, the try still counts: the PIN is not looked at, and the next wait is longer.
        if (!wait_out(context, wait)) {
            count.refused(context, fmt::format("a try for {} given up during its wait", name));
            return infra::fail("interrupted — the PIN was not checked");
        }
    }
    const std::size_t colon = stored.find(':');
    const bool hashed = colon != std::string::npos;
    const bool match = hashed ? same_bytes(record_of(std::string_view(stored).substr(0, colon), *typed), stored)
                              : same_bytes(*typed, stored);
    if (!match) {
        count.refused(context, fmt::format("a wrong PIN for {}", name));
        return infra::fail("that is not the PIN");
    }
    count.cleared(context);
    if (!hashed)
        commands::print_line(context, "that PIN is stored in plain text — `su --set-pin` writes it as a hash");
    else if (stored == default_record)
        commands::print_line(context,
                             fmt::format("that is still the default PIN — `su --set-pin {}` changes it", name));
    return change_to(context, level);
}

infra::Result<int> set_pin(infra::ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() > 3) return infra::fail("usage: su --set-pin [root | poweruser]");
    infra::Privilege target = infra::Privilege::root;
    if (words.size() == 3) {
        auto parsed = infra::parse_privilege(words[2]);
        if (!parsed) return infra::fail("{} is not a level", infra::in_quotes(words[2]));
        target = *parsed;
    }
    const std::string_view name = infra::privilege_name(target);
    if (target == infra::Privilege::user)
        return infra::fail("`user` is where a session starts — there is nothing to unlock");
    if (more_rights(target, current(context)))
        return infra::fail("setting the {} PIN needs {} first — `su {}`", name, name, name);
    if (!context.frontend.read_secret) {
        commands::print_error(context, "this front-end cannot take a PIN without showing it");
        commands::print_line(context, "set it from a terminal — showing a PIN is worse than not having one");
        return 1;
    }
    std::optional<std::string> first = context.frontend.read_secret(
        fmt::format("new PIN for {} (empty clears it): ", name));
    if (!first) {
        commands::print_line(context, "never mind");
        return 1;
    }
    std::optional<std::string> second = context.frontend.read_secret("again: ");
    if (!second) {
        commands::print_line(context, "never mind");
        return 1;
    }
    if (!same_bytes(*first, *second)) return infra::fail("those two were not the same");
    // Unchecked: only root may write the records; the verb sets the PIN of a level the session holds.
    if (first->empty()) {
        INFRA_TRY(infra::unchecked::write(pin_setting(target), ""));
        if (context.out) context.out->ok(fmt::format("{} has no PIN now", name));
        return 0;
    }
    INFRA_TRY(infra::unchecked::write(pin_setting(target), record_of(fresh_salt(), *first)));
    if (context.out)
        context.out->ok(fmt::format("{} PIN set — it is stored as a hash, so nobody can read it back", name));
    return 0;
}

infra::Result<int> run_su(infra::ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() < 2) {
        commands::print_line(context, fmt::format("privilege: {}", infra::privilege_name(current(context))));
        commands::print_line(context, "su root | poweruser | user");
        return 0;
    }
    if (words[1] == "--set-pin") return set_pin(context, words);
    if (words.size() > 2) return infra::fail(level_usage);
    auto level = infra::parse_privilege(words[1]);
    if (!level) return infra::fail("{} is not a level — say root, poweruser or user", infra::in_quotes(words[1]));
    // A session with an access policy serves an agent: its level is the service's to give,
    // whatever PINs are set (an empty one would let it rise without a prompt).
    if (context.access && *level != current(context)) return infra::fail("an agent's session cannot change its level");
    if (!more_rights(*level, current(context))) return change_to(context, *level);
    return raise(context, *level);
}

// Only root reads the PIN records and the starting level; the settings editors leave
// the records out.
void pins_are_private() {
    struct Guarded {
        const char* address;
        bool hidden;
    };
    for (const Guarded& g : {Guarded{"/settings/privilege/root", true}, Guarded{"/settings/privilege/poweruser", true},
                             Guarded{"/settings/privilege/start", false}}) {
        const infra::path at(g.address);
        if (!infra::exists(at)) continue;
        if (g.hidden) {
            infra::Meta meta = infra::unchecked::stat(at);
            infra::set_setting_meta(meta, infra::SettingMeta::hidden, "1");
            (void)infra::unchecked::set_meta(at, std::move(meta));
        }
        infra::Access access = infra::status(at).access;
        access.set(infra::AccessOp::read, infra::Privilege::root);
        access.set(infra::AccessOp::write, infra::Privilege::root);
        (void)infra::unchecked::set_access(at, access);
    }
}

constexpr infra::Setting root_pin{
    .path = "privilege/root",
    .default_value = default_record,
    .title = "PIN for the root level",
    .description =
        "a hash of it — `su --set-pin root` writes a new one, empty clears it. Out of the box the PIN "
        "is " TAVRIN_DEFAULT_PIN ".",
    .choices = "",
    .section = "",
};
constexpr infra::Setting poweruser_pin{
    .path = "privilege/poweruser",
    .default_value = default_record,
    .title = "PIN for the poweruser level",
    .description =
        "a hash of it — `su --set-pin poweruser` writes a new one. Out of the box the PIN is " TAVRIN_DEFAULT_PIN ".",
    .choices = "",
    .section = "",
};

constexpr infra::Verb su_verb{
    .name = "su",
    .usage = "[root | poweruser | user] — this session's level",
    .run = run_su,
    .help =
        "su                  what level this session is at\n"
        "su --set-pin [lvl]  set (or clear) the PIN for a level — asks twice, blind\n"
        "su root             the instrument's own: calibration, linearisation, the wire\n"
        "su poweruser        what changes an instrument: set points, start and stop,\n"
        "                    outputs, faults, procedures, firmware\n"
        "su user             reading — where a session begins\n"
        "\n"
        "Out of the box root and poweruser both have the PIN " TAVRIN_DEFAULT_PIN
        ". That is a speed bump,\n"
        "not a lock: `su --set-pin` gives a bench its own, asking twice with nothing shown.\n"
        "\n"
        "WHAT IT IS FOR is stopping somebody from breaking an instrument with a\n"
        "calibration menu by accident. It is not a security boundary and does not\n"
        "pretend to be one: a PIN can be set per level in /settings/privilege/<level>,\n"
        "and going DOWN never asks for anything.\n"
        "\n"
        "The numbers behind the words have gaps in them (0, 10, 20) so another level\n"
        "can be put between two without renumbering what is already stored.\n"
        "\n"
        "It belongs to the SESSION, not to the process: a second console, or a script\n"
        "over the socket, has its own. /tty/<n>/ctrl/privilege is the same thing as a\n"
        "node, for whoever has no command line.\n",
};

const bool su_declared = [] {
    infra::declare_setting(root_pin);
    infra::declare_setting(poweruser_pin);
    infra::register_startup(infra::Startup::boot, pins_are_private, infra::StartupRank::private_pins);
    return commands::declare(su_verb);
}();

}  // namespace
