#pragma once
// What the zipfs tests share: archives built at test time by Python's zipfile and
// Info-ZIP zip, the peers that judge archives we write, and a shell with /mnt/zip.

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../commands/shell.hpp"
#include "../infra/temp_dir.hpp"
#include "infra/host/os_dir.hpp"
#include "zipfs/archive.hpp"
#include "zipfs/limits.hpp"

namespace zipfs::testing {

// The fixture archive <name>.zip, built on first use into a folder of this process.
std::filesystem::path fixture(std::string_view name);
std::string file_bytes(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, std::string_view bytes);

// Runs a command line through the shell; its exit status, and what it printed.
struct ToolRun {
    int status = -1;
    std::string out;
};
ToolRun run_tool(const std::string& command_line);
// Empty when unzip -t and Python's testzip() both pass the archive, else what they said.
std::string peer_verdict(const std::filesystem::path& archive);
// The archive's entries as Python's zipfile reads them: "name|size|method|utf8-flag" lines.
std::string python_listing(const std::filesystem::path& archive);
std::string zipinfo(const std::filesystem::path& archive);
// What the entries hold whatever their times: "name|size|method|crc" lines, by zipfile.
std::string python_contents(const std::filesystem::path& archive);

// Opens bytes as an archive with default limits and no interrupt.
infra::Result<std::shared_ptr<Archive>> open_bytes(std::string bytes, std::shared_ptr<Budget> budget = nullptr,
                                                   Limits limits = {});

// The index's level at the path below the root; throws std::out_of_range when there is none.
const Level& level_at(const Archive& archive, std::initializer_list<std::string_view> path);
// The file's entry at the path; throws std::out_of_range when the path names no file.
const Entry& entry_at(const Archive& archive, std::initializer_list<std::string_view> path);
// The names of a directory level's children, in their order.
std::vector<std::string> child_names(const Archive& archive, const Level& directory);

// A live tree with the built-in commands, /mnt/zip published and a host folder at /mnt/host.
class ZipShell : public commands::testing::Shell {
protected:
    ZipShell();

    // Copies a fixture into the host folder under a name; answers its namespace address.
    std::string host_fixture(std::string_view fixture_name, std::string_view as);
    std::filesystem::path host_path(std::string_view name) const { return host.path() / std::string(name); }
    // Runs the line and expects success, failing the test with its error otherwise.
    std::string ok(std::string_view line);
    std::shared_ptr<Budget> budget() const;

    infra::testing::TempDir host;
};

}  // namespace zipfs::testing
