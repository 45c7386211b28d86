#include "plugins/jqq/cpp/jqq/command_gate.hpp"

#include <fmt/format.h>

#include "infra/exec/session.hpp"
#include "infra/plugins/program_code.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "plugins/devices/cpp/dev/commit_grants.hpp"

namespace jqq {

namespace {

struct Change {
    std::uint16_t number;
    std::string_view name;
};

// From the protocol's descriptions and the families' command sets.
constexpr Change changes[] = {
    {8010, "reboot"},
    {8202, "set_params"},
    {8311, "direct_ctrl"},
    {8313, "open_loop"},
    {8402, "set_mode"},
    {8412, "set_manual_mode"},
    {8501, "file_op_create_dir"},
    {8502, "file_op_remove_dir"},
    {8506, "file_op_write_file"},
    {8508, "file_op_remove_file"},
    {8600, "fw_erase"},
    {8601, "fw_write"},
    {8603, "fw_verify"},
};

constexpr std::uint16_t open_file = 8503;
// The open flags that make or empty a file: create new, create always, open always.
// Writing itself is a write command of its own.
constexpr std::uint8_t creating_flags = 4 | 8 | 16;

constexpr std::uint64_t route_slots = 16;

}  // namespace

std::optional<std::string_view> instrument_change(std::uint16_t command, std::string_view payload) {
    for (const auto& change : changes)
        if (change.number == command) return change.name;
    if (command == open_file && !payload.empty() && (static_cast<std::uint8_t>(payload[0]) & creating_flags) != 0)
        return "file_op_open_file";
    return std::nullopt;
}

infra::Result<void> may_send(std::string_view record) {
    if (record.size() < 2) return {};
    auto command = static_cast<std::uint16_t>(static_cast<unsigned char>(record[0]) |
                                              static_cast<unsigned char>(record[1]) << 8);
    auto change = instrument_change(command, record.substr(2));
    if (!change) return {};
    std::string_view session = infra::current_session();
    if (session.empty()) return {};
    // A session that has gone counts as the least.
    auto level = infra::session_privilege(session).value_or(infra::Privilege::user);
    if (static_cast<int>(level) <= static_cast<int>(infra::Privilege::poweruser)) return {};
    // A block's edit, checked where it was made, carried by the profile that sends it.
    if (dev::take_commit_grant(record.substr(2))) return {};
    return infra::fail("{} changes the instrument and needs poweruser — {}", *change,
                       infra::raise_advice(session, infra::Privilege::poweruser));
}

infra::Result<void> GatedOutput::write(std::string_view record) {
    INFRA_TRY(may_send(record));
    return StreamNode::write(record);
}

infra::Result<void> GatedOutput::append(std::string_view record) {
    INFRA_TRY(may_send(record));
    return StreamNode::append(record);
}

infra::Result<void> GatedOutput::replace_record(std::string_view record) {
    INFRA_TRY(may_send(record));
    return StreamNode::replace_record(record);
}

infra::WriteResult GatedOutput::write_wait(std::string_view record, std::stop_token stop,
                                           std::chrono::steady_clock::time_point deadline) {
    if (!may_send(record)) return infra::WriteResult::Failed;
    return StreamNode::write_wait(record, stop, deadline);
}

infra::Result<void> may_hear() {
    std::string_view session = infra::current_session();
    if (session.empty() || infra::program_code_acts()) return {};
    auto level = infra::session_privilege(session).value_or(infra::Privilege::user);
    if (static_cast<int>(level) <= static_cast<int>(infra::Privilege::poweruser)) return {};
    return infra::fail(
        "a route's in and heard pipes carry only what the instrument sent: writing them needs poweruser — {}",
        infra::raise_advice(session, infra::Privilege::poweruser));
}

infra::Result<void> HeardInput::write(std::string_view record) {
    INFRA_TRY(may_hear());
    return StreamNode::write(record);
}

infra::Result<void> HeardInput::append(std::string_view record) {
    INFRA_TRY(may_hear());
    return StreamNode::append(record);
}

infra::Result<void> HeardInput::replace_record(std::string_view record) {
    INFRA_TRY(may_hear());
    return StreamNode::replace_record(record);
}

infra::WriteResult HeardInput::write_wait(std::string_view record, std::stop_token stop,
                                          std::chrono::steady_clock::time_point deadline) {
    if (!may_hear()) return infra::WriteResult::Failed;
    return StreamNode::write_wait(record, stop, deadline);
}

infra::Result<infra::path> make_route(const infra::path& link, unsigned address) {
    const infra::path route = link / "jqq" / std::to_string(address);
    INFRA_TRY(infra::unchecked::mkdirp(route, nullptr, true));
    for (const char* pipe : {"in", "heard"})
        if (!infra::exists(route / pipe))
            INFRA_TRY(infra::unchecked::insert(route / pipe, std::make_shared<HeardInput>(route_slots), nullptr));
    if (auto out = infra::resolve(route / "out")) {
        if (dynamic_cast<GatedOutput*>(out->node.get())) return route;
        return infra::fail("{}: its out pipe is not the route's own — close the link and bind again", route.str());
    }
    INFRA_TRY(infra::unchecked::insert(route / "out", std::make_shared<GatedOutput>(route_slots), nullptr));
    return route;
}

}  // namespace jqq
