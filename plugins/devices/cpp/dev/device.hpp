#pragma once
// A bound device: what a protocol identified at a bus address on a link, published as an
// instance of the kind `device` in /dev (at /dev/live/<gid>). The record here is what the
// layer's verbs, the release and whoever hangs things on a device (blocks, storage) share.

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "infra/exec/exec_context.hpp"
#include "infra/tree/node_ref.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/watch.hpp"

namespace infra::tasks {
class Group;
}

namespace dev {

inline constexpr std::string_view kLogModule = "dev";
inline constexpr std::string_view kCatalog = "/dev";
inline constexpr std::string_view kLive = "/dev/live";
inline constexpr std::string_view kLinks = "/conn/live";

class Device : public std::enable_shared_from_this<Device> {
public:
    // Adoptions in progress count in the low bits; a release sets this one for good.
    static constexpr std::int64_t closing_bit = std::numeric_limits<std::int64_t>::min();

    // `at` is the instance's address bound to its directory; `owner` the instance's own.
    Device(infra::path at, infra::Owner& owner);
    // Stops what a release did not get to: the tasks, the owned links, the additions.
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Makes the device's nodes under its address and its back-link on the link's side.
    infra::Result<void> publish();

    infra::path path;       // /dev/live/<gid>, bound
    infra::path link_path;  // /conn/live/<link>, bound once the link was found
    std::string gid;
    std::string protocol;
    std::string link;
    std::string address;  // normalised bus address; empty when none
    // The serial number the instrument reported when it was bound; empty when none. Only a
    // device with one is taken back by the same instrument on a new link.
    std::string serial;
    // link, link_path and link_identity move to a new link when the instrument comes back
    // (take_back); after publication they are read and changed only under the layer's mutex.
    std::uint64_t link_identity = 0;

    std::atomic<std::int64_t> adopters{0};
    std::atomic<bool> releasing{false};
    std::atomic<bool> release_running{false};
    // role -> bound address of the adopted link; only under the layer's mutex.
    std::map<std::string, infra::path> owned_links;

    infra::Owner* owner = nullptr;  // valid while the instance is being made
    std::shared_ptr<infra::OwnerState> owner_state;
    std::shared_ptr<infra::tasks::Group> tasks;
    // What adoptions, extensions and the current-device link add to the device.
    infra::Owner additions{"device additions"};
};

// A publication in progress: the link node's identity and the normalised address.
struct PendingKey {
    std::uint64_t link_identity = 0;
    std::string address;
    friend auto operator<=>(const PendingKey&, const PendingKey&) = default;
};

// The layer's module state. Its lock guards `pending`, every device's `owned_links` and
// the scans across bound devices; it is never held while a device is made or released.
struct LiveState {
    std::mutex mutex;
    std::set<PendingKey> pending;
    std::optional<infra::Owner> verbs;
    infra::Watch link_watch;
    std::atomic<bool> selecting{false};
    // Releases the link watch could not finish on the thread that deleted the link.
    std::vector<std::jthread> retries;
};

LiveState& live_state();

// The gids of the bound devices, in catalog order, and the device of one (null when none).
std::vector<std::string> bound_gids();
std::shared_ptr<Device> device_of(std::string_view gid);

// Name words: protocols, roles, extension types.
bool is_name_word(std::string_view word);
// "<n>" or "/conn/live/<n>" -> the link's name.
infra::Result<std::string> link_name(std::string_view text);
// An optional "-" and decimal digits within the signed 32-bit range, as the value's text.
std::optional<std::string> normal_address(std::string_view word);

// Lets the device of the gid go: tasks, owned links, additions, then its nodes.
infra::Result<void> release_device(std::string_view gid);

// The kind's maker: "--protocol=", "--link=", "--address=", "--serial=".
infra::Result<std::shared_ptr<void>> make_device(const infra::NodeRef& dir, const infra::path& at, infra::Owner& owner,
                                                 const std::vector<std::string>& words);

// The instrument of that protocol, bus address and serial number comes back on a new link
// (named `link`, node identity `identity`, bound at `link_at`): the device that was bound to
// it on a link that has since ended (disconnected or failed) takes the new link as its
// primary and keeps its gid and everything under it; the ended link is left alone. Answers
// that device's address, or
// none when there is no such device; an ended device at the address with another serial
// number (or none) is never taken — it is named in `others`, for the caller to say so.
infra::Result<std::optional<infra::path>> take_back(infra::ExecContext& context, const std::string& protocol,
                                                    const std::string& link, std::uint64_t identity,
                                                    const infra::path& link_at, const std::string& address,
                                                    const std::string& serial, std::vector<std::string>& others);

// The device verbs' bodies.
infra::Result<int> adopt_link(infra::ExecContext& context, const std::string& gid,
                              const std::vector<std::string>& words);
infra::Result<int> extend_device(infra::ExecContext& context, Device& device, const std::vector<std::string>& words);

}  // namespace dev
