#pragma once
// What a host file is, whatever it is called: its device and inode, and an ELF file's
// build id, for the checks that know the program's own files by what they are.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace infra {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The file the path leads to (links followed, /proc's too); none when it cannot be looked at.
std::optional<FileIdentity> file_identity(const std::filesystem::path& file);

// The GNU build id an ELF file carries, the same in every copy of one build; empty without one.
std::string gnu_build_id(const std::filesystem::path& file);

// Whether the path leads to a regular file of more than one name that is one of the roots or
// lies below one, found by its inode among their entries (on its own file system only).
bool hard_link_within(const std::filesystem::path& file, const std::vector<std::filesystem::path>& roots);

}  // namespace infra
