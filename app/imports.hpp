#pragma once
// What lies beside the executable extends the program at start-up: plug-in libraries,
// unpacked import packages with their resource trees, and the older scripts folder.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/result.hpp"

namespace app {

// Where the walk of the requirements stands with a package: one still being visited
// when it is reached again is a cycle.
enum class ImportVisit { unvisited, visiting, done };

struct ImportPackage {
    std::string name;
    std::filesystem::path directory;
    std::string manifest;
    ImportVisit state = ImportVisit::unvisited;
};

struct ImportFile {
    std::filesystem::path source;
    std::string content;
    std::string label;
};

// Keyed by the normalised target address, ordered byte-wise.
using ImportFiles = std::map<std::string, ImportFile>;

// Loads one plug-in library given its path as UTF-8; answers its messages or an error.
using PluginLoader = std::function<infra::Result<std::vector<std::string>>(const std::string&)>;

infra::Result<std::filesystem::path> executable_directory();

// The whole file, bytes unchanged; throws std::runtime_error.
std::string read_import(const std::filesystem::path& file);

// Adds the regular files below `dir` to `files` under `prefix`; throws std::runtime_error.
void collect_import_files(const std::filesystem::path& dir, std::string_view prefix, std::string_view label,
                          ImportFiles& files);

// The packages in load order, every one after those it requires; throws std::runtime_error.
std::vector<std::string> import_load_order(std::map<std::string, ImportPackage>& packages);

infra::Result<void> load_imports(const std::filesystem::path& exe_dir, const PluginLoader& load_plugin);

}  // namespace app
