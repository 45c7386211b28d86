#pragma once
// An agent session's access policy: an observer changes nothing, and a controller
// changes nothing of the service that serves it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/exec/access.hpp"
#include "infra/tree/result.hpp"

namespace mcp {

// What agents are told wherever they reach for the host outside the listed folders.
inline constexpr const char* outside_host_folders = "agents reach only the host folders in /settings/mcp/host-folders";

inline constexpr const char* host_folders_setting = "/settings/mcp/host-folders";
inline constexpr std::string_view default_host_folder = "$XDG_DATA_HOME/tavrin-console/agent";

// One folder of /settings/mcp/host-folders, resolved; agents change it only when writable.
struct HostFolder {
    std::filesystem::path path;
    bool writable = false;
};

// The folders of the setting's text: entries separated by ';', each a path or path:rw, with
// $XDG_DATA_HOME or $HOME at its start expanded; entries that name no absolute path are
// left out. The default folder is made, private, when it is missing.
std::vector<HostFolder> host_folders(std::string_view text);
std::vector<HostFolder> host_folders();

class Access final : public infra::SessionAccess {
public:
    // A host node: only inside a listed folder, changed only in a writable one.
    // Write, exec, remove and create: refused to an observer, and on the service's own nodes.
    infra::Result<void> check(const infra::Node& node, infra::AccessOp op) override;
    // Processes and native libraries reach past every folder.
    infra::Result<void> check_unbounded_host() override;
    // An instance's runs started under control keep changing the runtime after control ends,
    // as the same runs started at the console do, within the same host folders and service.
    std::shared_ptr<infra::SessionAccess> outliving() const override;

    // The service's own node identities; replaced whole, so a check never sees half a list.
    void set_own_nodes(std::vector<std::uint64_t> ids);
    std::shared_ptr<const std::vector<std::uint64_t>> own_nodes() const;

    std::atomic<bool> controlling{false};  // true only while the session holds runtime control

private:
    std::atomic<std::shared_ptr<const std::vector<std::uint64_t>>> own_nodes_;
};

// Marks a node every agent session counts as its service's own while the mark lives
// (each agent session's transcript, which sessions made after an acquisition add).
class OwnNodeMark {
public:
    OwnNodeMark() = default;
    explicit OwnNodeMark(std::uint64_t node_id);
    ~OwnNodeMark();
    OwnNodeMark(OwnNodeMark&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
    OwnNodeMark& operator=(OwnNodeMark&& other) noexcept;
    OwnNodeMark(const OwnNodeMark&) = delete;
    OwnNodeMark& operator=(const OwnNodeMark&) = delete;

private:
    std::uint64_t id_ = 0;
};

}  // namespace mcp
