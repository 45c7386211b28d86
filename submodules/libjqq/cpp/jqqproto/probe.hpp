#pragma once
// Asking one bus address on a link what instrument answers there, under the command
// channel's lock; and publishing what answered as a device.

#include <cstdint>
#include <functional>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "submodules/libjqq/cpp/jqqproto/identity.hpp"

namespace infra {
class ExecContext;
}

namespace jqqproto {

// Address 0 takes an answer from any source. The budget covers waiting for the channel,
// sending and waiting for the reply.
infra::Result<DeviceIdentity> probe_address(const infra::path& output, const infra::path& input, unsigned address,
                                            std::int64_t budget_ms, const std::function<bool()>& interrupted);

// Binds the link and address as a device through /dev/bin/publish and writes the
// identity into it; a device whose writes fail half-way is released again.
infra::Result<infra::path> publish_identity(infra::ExecContext& context, std::string_view link, unsigned address,
                                            const DeviceIdentity& identity);
// Always a failure: the text, extended when the release fails as well.
std::unexpected<std::string> release_identity(const infra::path& device, std::string failure);

// The device's caption: name (or generation), then " S/N " and the serial.
std::string device_label(const DeviceIdentity& identity);
// "key: value" lines of the identity, empty values left out.
std::string info_text(const DeviceIdentity& identity);

}  // namespace jqqproto
