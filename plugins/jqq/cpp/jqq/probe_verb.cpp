// probe: ask one address, or each of a range, what answers there, and publish it.
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "infra/exec/checked.hpp"
#include "infra/tasks/progress.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/value_text.hpp"
#include "plugins/jqq/cpp/jqq/verbs.hpp"
#include "submodules/libjqq/cpp/jqqproto/probe.hpp"

namespace jqq {

namespace {

// Upper bound in milliseconds for both the timeout and the gap setting, one hour; the 3600-second
// limit on --timeout is the same bound in seconds.
constexpr double max_setting_ms = 3'600'000;

// Settings are read anew at each call. A missing setting and an empty one both give the fallback,
// so callers parse the result without handling absence.
std::string probe_setting(std::string_view name, std::string_view fallback) {
    // Unchecked: the probe's own settings, the same for every session.
    auto text = infra::unchecked::read(infra::path("/settings/probe") / name);
    return text && !text->empty() ? *text : std::string(fallback);
}

bool parse_probe_address(infra::ExecContext& context, std::string_view word, unsigned& address) {
    auto value = infra::as_number(word);
    // The floor comparison refuses fractions: 12.5 differs from 12, while 12.0 passes. Because the
    // range is checked first, the cast below can't meet a negative or oversized value.
    if (!value || *value < 0 || *value > 127 || *value != std::floor(*value)) {
        context.out->error(fmt::format("{}: an address is a number between 0 and 127", word));
        return false;
    }
    // Written only on success; after a false return the caller's variable keeps its old value and
    // the message is already printed.
    address = static_cast<unsigned>(*value);
    return true;
}

std::int64_t rounded_ms(double ms) { return static_cast<std::int64_t>(ms + 0.5); }

void print_details(infra::ExecContext& context, const jqqproto::DeviceIdentity& id) {
    context.out->write(fmt::format(
        "  name         {}\n  model        {}\n  protocol     {}, version {}\n"
        "  hardware     rev {}\n  firmware     {}\n  capabilities 0x{:08x}\n"
        "  uuid         {}\n",
        id.name, id.model_id, id.protocol_id, id.protocol_ver, id.hw_revision, id.firmware, id.capabilities, id.uuid));
}

// The device already bound on the link under this serial number, when there is one: a
// second address answering with it is the same instrument, not another.
std::optional<infra::path> bound_with_serial(const infra::path& link, std::string_view serial) {
    // Without a serial there is nothing to compare, so such a device is never taken for one
    // already bound.
    if (serial.empty()) return std::nullopt;
    // The closing newline makes the whole line match: a wanted serial 12 is not found in a line
    // saying 123.
    const std::string wanted = fmt::format("serial: {}\n", serial);
    // Unchecked: the devices this link has bound already, compared by serial.
    for (const std::string& gid : infra::unchecked::list_names(link / "dev")) {
        const infra::path device = infra::path("/dev/live") / gid;
        auto info = infra::unchecked::read(device / "info");
        // The line counts at the very start of the info text or right after a newline, so a longer
        // key that merely ends in "serial" does not match.
        if (info && (info->starts_with(wanted) || info->find("\n" + wanted) != std::string::npos)) return device;
    }
    return std::nullopt;
}

// Where a sweep has got, in the session's progress: the addresses asked of all, and how
// many answered. A new label replaces the reporter, so the count of found ones shows.
class SweepProgress {
public:
    // The bar appears at once with 0 found, before the first address is asked.
    SweepProgress(infra::ExecContext& context, unsigned first, unsigned last)
        : context_(context), first_(first), last_(last) {
        show();
    }
    // Takes the number of addresses finished before the current one, not the address itself.
    void asked(unsigned done) {
        done_ = done;
        if (bar_) bar_->update(done_);
    }
    // Counts one answering address, whether it was published or recognised as a device bound
    // before.
    void found() {
        ++found_;
        show();
    }

private:
    void show() {
        // The old reporter is destroyed before its successor is built, so two never exist together
        // for one sweep.
        bar_.reset();
        bar_.emplace(context_, fmt::format("probing {} to {}, {} found", first_, last_, found_),
                     std::uint64_t{last_ - first_ + 1}, infra::path("/"), "addresses");
        // The new reporter would otherwise begin without the position reached so far; done_
        // carries it across the change of label.
        bar_->update(done_);
    }

    infra::ExecContext& context_;
    unsigned first_, last_;
    unsigned found_ = 0;
    // Kept outside the bar because the bar is rebuilt at each find.
    std::uint64_t done_ = 0;
    std::optional<infra::Progress> bar_;
};

}  // namespace

infra::Result<int> probe_run(infra::ExecContext& context, const std::vector<std::string>& words) {
    auto args = INFRA_TRY(infra::parse_args(words, {"--impl=", "--in=", "--out=", "--timeout=", "--details"}));
    // The choice comes before the arguments are examined, so the script receives the words and
    // does its own checking of link, addresses and pipes.
    if (INFRA_TRY(choose_impl(args)) == Impl::lua) return run_lua_impl(context, lua_probe, words);
    if (args.words.empty() || args.words.size() > 3)
        return infra::fail("usage: /protocols/registered/jqq/bin/probe <link> [address | first last] [--impl=lua|cpp]");
    const infra::path link = link_address(args.words[0]);
    auto state = infra::checked::read(context, link / "state");
    if (!state) return infra::fail("{}: no such link — /conn/bin/list shows what is open", link.str());
    if (*state != "connected") return infra::fail("{}: the link is {}", link.str(), *state);

    // Three ways to choose addresses: one word asks that address, two words a range, none leaves
    // it to the settings. There a scan of "0" asks the single configured address, and another
    // value sweeps scan-from to scan-to, 0 to 31 by default.
    unsigned first = 0, last = 0;
    bool range = true;
    if (args.words.size() == 2) {
        if (!parse_probe_address(context, args.words[1], first)) return 1;
        last = first;
        range = false;
    } else if (args.words.size() == 3) {
        if (!parse_probe_address(context, args.words[1], first) || !parse_probe_address(context, args.words[2], last))
            return 1;
    } else if (probe_setting("scan", "0") == "0") {
        if (!parse_probe_address(context, probe_setting("address", "0"), first)) return 1;
        last = first;
        range = false;
    } else if (!parse_probe_address(context, probe_setting("scan-from", "0"), first) ||
               !parse_probe_address(context, probe_setting("scan-to", "31"), last)) {
        return 1;
    }
    if (range && first > last) return infra::fail("use addresses in ascending order");
    // The words 0 5 therefore ask 1 to 5, while a lone 0 still asks the wildcard, since last is 0
    // as well.
    if (first == 0 && last != 0) first = 1;  // a sweep skips the wildcard

    auto in = args.number("--in", 0);
    if (!in) {
        context.out->error(in.error());
        return 1;
    }
    const std::int64_t out = INFRA_TRY(args.number("--out", 0));
    const infra::path out_pipe = link / fmt::format("out/{}", out);
    const infra::path in_pipe = link / fmt::format("in/{}", *in);

    const std::string* timeout = args.find("--timeout");
    // The setting is judged only when no --timeout value is given; with one, a bad setting can't
    // block the command and 1000 ms merely stands in as the fallback.
    auto setting_ms = infra::as_number(probe_setting("timeout", "1000"));
    if (!timeout || timeout->empty()) {
        if (!setting_ms || *setting_ms <= 0 || *setting_ms > max_setting_ms)
            return infra::fail("probe/timeout: use positive milliseconds, at most 3600000");
    }
    const double fallback = (setting_ms ? *setting_ms : 1000) / 1000;
    const double seconds = INFRA_TRY(timeout && !timeout->empty() ? args.real_number("--timeout", fallback)
                                                                  : infra::Result<double>(fallback));
    // The probe takes whole milliseconds: 0.25 s gives 250, while 0.0004 s gives 0 and is refused
    // below.
    const std::int64_t budget = rounded_ms(seconds * 1000);
    // A budget that rounds to nothing is refused here rather than by the single probe.
    if (!(seconds > 0) || seconds > 3600 || budget < 1)
        return infra::fail("--timeout: use a positive number of seconds, at most 3600");
    auto gap = infra::as_number(probe_setting("gap", "0"));
    // Zero is allowed here, unlike for the timeout, and means no pause between addresses.
    if (!gap || *gap < 0 || *gap > max_setting_ms)
        return infra::fail("probe/gap: use milliseconds between 0 and 3600000");
    const std::int64_t pause_ms = rounded_ms(*gap);

    // The probe writes to the output and reads the input on the caller's behalf.
    INFRA_TRY(infra::checked::resolve(context, out_pipe, infra::AccessOp::write));
    // Both pipes are checked before the first address is asked, so a caller lacking either right
    // is refused with nothing sent by this command.
    INFRA_TRY(infra::checked::resolve(context, in_pipe, infra::AccessOp::read));

    auto interrupted = [&context] { return command_interrupted(context); };
    int answered = 0;
    // Lower than answered when an address turns out to be an instrument bound already at another
    // one.
    int published = 0;
    std::optional<SweepProgress> progress;
    if (first != last) progress.emplace(context, first, last);
    for (unsigned a = first; a <= last; ++a) {
        // The difference is 0 at the first address, so the bar shows completed addresses only.
        if (progress) progress->asked(a - first);
        if (interrupted()) return infra::fail("interrupted");
        auto identity = jqqproto::probe_address(out_pipe, in_pipe, a, budget, interrupted);
        // Asked again after the probe: an answer that came in while the command was being
        // interrupted is dropped, not published.
        if (interrupted()) return infra::fail("interrupted");
        if (!identity) {
            if (identity.error() == "interrupted") return infra::fail("interrupted");
            // A sweep passes over silent or failing addresses without a word. For a single address
            // the failure is the result, so it is printed and the command ends with 1.
            if (first == last) {
                context.out->error(identity.error() == "no answer"
                                       ? fmt::format("jqq: no answer from address {} within {:g} s", a, seconds)
                                       : fmt::format("jqq: address {}: {}", a, identity.error()));
                break;
            }
        } else if (auto same = bound_with_serial(link, identity->serial);
                   // Unchecked: the address the device bound already answers at.
                   same && infra::unchecked::read(*same / "address").value_or("") != std::to_string(a)) {
            // Reached only when the known device's recorded address differs or can't be read. The
            // same serial at its recorded address goes to the branch below and is published again.
            context.out->warn(fmt::format("Address {} answers with S/N {}, already bound as {} — kept that device.", a,
                                          identity->serial, same->str()));
            ++answered;
            if (progress) progress->found();
        } else {
            auto device = jqqproto::publish_identity(context, link.name(), a, *identity);
            // A failed publication ends the whole sweep; devices published before it are not
            // withdrawn here.
            if (!device) return infra::fail("Address {} answered but could not be published: {}", a, device.error());
            context.out->ok(fmt::format("Device detected: {}, S/N {}, address {}.",
                                        identity->name.empty() ? identity->generation : identity->name,
                                        identity->serial, a));
            if (args.find("--details") && !identity->name.empty()) print_details(context, *identity);
            ++answered;
            ++published;
            if (progress) progress->found();
        }
        // No pause follows the last address, so a single probe never waits for the gap.
        if (a < last && pause_ms > 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pause_ms);
            while (std::chrono::steady_clock::now() < until) {
                if (interrupted()) return infra::fail("interrupted");
                auto left = until - std::chrono::steady_clock::now();
                // The pause is slept in slices of at most 10 ms, so an interrupt is noticed soon
                // even when the gap is long. The steady clock keeps the deadline unaffected by
                // changes to the system time.
                std::this_thread::sleep_for(
                    std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)));
            }
        }
    }
    if (first != last)
        context.out->line(
            fmt::format("{} device(s) answered, {} published between {} and {}", answered, published, first, last));
    // One answer is enough for success, even if it came from a device that was already bound and
    // nothing was published.
    return answered > 0 ? 0 : 1;
}

}  // namespace jqq
