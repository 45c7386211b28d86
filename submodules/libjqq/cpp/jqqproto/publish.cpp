// Making an identified instrument a device: the device layer binds it, then its
// caption, its jqq/ facts and its info record are written, info last.
#include <fmt/format.h>

#include "infra/exec/checked.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "submodules/libjqq/cpp/jqqproto/probe.hpp"

namespace jqqproto {

namespace {

constexpr std::string_view publish_verb = "/dev/bin/publish";
constexpr const char* refused = "the device layer refused to publish identity";

// Writes the value into an existing node or creates the node with it, so publishing again over a
// device that already has its facts works. The handle from the lookup is let go before the write.
infra::Result<void> put_fact(const infra::path& at, const std::string& value) {
    auto found = INFRA_TRY(infra::try_resolve(at));
    if (found) {
        found->reset();
        return infra::unchecked::write(at, value);
    }
    return infra::unchecked::mkvalue(at, value, nullptr);
}

}  // namespace

// With no name, generation "legacy" and serial "42" this gives "legacy S/N 42"; with neither name
// nor generation the leading space is dropped too. All three empty give an empty label, which
// publish_identity does not write.
std::string device_label(const DeviceIdentity& identity) {
    std::string label = identity.name.empty() ? identity.generation : identity.name;
    if (!identity.serial.empty()) label += (label.empty() ? "S/N " : " S/N ") + identity.serial;
    return label;
}

// The two numbers are turned into text first and so are never empty: a model of 0 still gives the
// line "model: 0", while an empty firmware gives no line.
std::string info_text(const DeviceIdentity& identity) {
    const std::pair<const char*, std::string> lines[] = {
        {"serial", identity.serial},
        {"name", identity.name},
        {"model", std::to_string(identity.model_id)},
        {"family", std::to_string(identity.protocol_id)},
        {"firmware", identity.firmware},
        {"generation", identity.generation},
    };
    std::string text;
    for (const auto& [key, value] : lines)
        if (!value.empty()) text += fmt::format("{}: {}\n", key, value);
    return text;
}

// The first failure stays at the front of the text. A release that could not be run and one that
// ended with a non-zero status are treated alike, and the device's path is added so that what is
// left can be found.
std::unexpected<std::string> release_identity(const infra::path& device, std::string failure) {
    auto released = infra::run_node(device / "bin/release", {});
    if (!released || *released != 0) failure += "; identity cleanup incomplete at " + device.str();
    return std::unexpected(std::move(failure));
}

// The publish command must succeed and name the new device before anything is written. Once the
// jqq directory is begun, each failed write goes through release_identity, so the caller gets
// either the device's path or an error.
infra::Result<infra::path> publish_identity(infra::ExecContext& context, std::string_view link, unsigned address,
                                            const DeviceIdentity& identity) {
    if (address > max_address) return infra::fail("JQQ address must be between 0 and 127");
    // The words go as a vector: a link name is never split again.
    std::vector<std::string> words{std::string(publish_verb), "jqq", std::string(link), std::to_string(address)};
    // The serial number lets a device whose link ended be taken back by its instrument.
    if (!identity.serial.empty()) words.push_back("--serial=" + identity.serial);
    infra::InvokeResult ran = infra::run_reported(
        context, [&](infra::ExecContext& c) { return infra::checked::invoke(c, infra::path(publish_verb), words); });
    if (!ran.has_status || ran.status != 0) return infra::fail(ran.error.empty() ? std::string(refused) : ran.error);
    // A status of zero with an error text still counts as a failure.
    if (!ran.error.empty()) return infra::fail(ran.error);
    if (!ran.answer) return infra::fail(refused);
    auto found = INFRA_TRY(infra::resolve(*ran.answer));
    const infra::path device = infra::bind(*ran.answer, found);
    const std::string label = device_label(identity);
    if (!label.empty()) {
        // Over the device layer's own description, not in place of it.
        infra::Meta meta = found->meta();
        meta.caption = label;
        meta.section = "devices";
        found->set_meta(std::move(meta));
    }
    // The caption is done; the handle is dropped before the writes below the device begin.
    found.reset();
    if (auto made = infra::unchecked::mkdirp(device / "jqq", nullptr, true); !made)
        return release_identity(device, made.error());
    // Numbers are written even when zero and empty strings as empty values, so a device has the
    // same set of keys whatever the instrument reported. Capabilities are padded to eight digits:
    // 42 becomes 0x0000002a.
    const std::pair<const char*, std::string> facts[] = {
        {"generation", identity.generation},
        {"uuid", identity.uuid},
        {"protocol", std::to_string(identity.protocol_id)},
        {"protocol-version", std::to_string(identity.protocol_ver)},
        {"hardware-revision", std::to_string(identity.hw_revision)},
        {"firmware", identity.firmware},
        {"capabilities", fmt::format("0x{:08x}", identity.capabilities)},
    };
    // The first fact that cannot be written ends the loop and releases the device.
    for (const auto& [key, value] : facts)
        if (auto put = put_fact(device / "jqq" / key, value); !put) return release_identity(device, put.error());
    if (auto written = infra::unchecked::write(device / "info", info_text(identity)); !written)
        return release_identity(device, written.error());
    return device;
}

}  // namespace jqqproto
