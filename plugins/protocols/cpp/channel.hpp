#pragma once
// A protocol channel: the one object through which every user of a protocol reaches
// the input and output pipes of one link. It is an instance of a /protocols kind,
// named after the output pipe's identity, holding links to both pipes, the `mutex`
// that request/reply users take before they transmit, and a task group for script
// work. It closes itself when either pipe goes.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "infra/plugins/instance_mutex.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/watch.hpp"

namespace infra::tasks {
class Group;
}

namespace protocol {

inline constexpr std::string_view catalog = "/protocols";

class Channel {
public:
    // Throws std::runtime_error with the message; publishes nothing.
    Channel(const infra::path& address, infra::Owner& owner, const std::vector<std::string>& words);
    virtual ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Publishes the nodes and arms the pipe watches; throws std::runtime_error.
    void publish();

    // The implementation's record attached to the channel (the compiled pump's run).
    std::shared_ptr<void> attachment() const;
    // Hands back what was attached before, for the caller to release outside its locks.
    [[nodiscard]] std::shared_ptr<void> set_attachment(std::shared_ptr<void> value);
    // Empties the attachment only while it is `expected`; what it held is handed back
    // so that it is released outside the lock.
    std::shared_ptr<void> clear_attachment_if(const void* expected);

    const infra::path address;
    infra::path input;
    infra::path output;
    std::shared_ptr<infra::InstanceMutex> mutex;
    std::shared_ptr<infra::tasks::Group> tasks;

private:
    mutable std::mutex attachment_mutex_;
    std::shared_ptr<void> attachment_;
    infra::Owner* owner_;
    std::shared_ptr<infra::OwnerState> owner_state_;
    infra::Watch input_watch_;
    infra::Watch output_watch_;
};

// The channel of the protocol over the two pipes, found or made exactly once.
infra::Result<std::shared_ptr<Channel>> ensure(std::string_view protocol, const infra::path& output,
                                               const infra::path& input);

// The channel object of an instance, or null.
std::shared_ptr<Channel> channel_object(std::string_view id);

}  // namespace protocol
