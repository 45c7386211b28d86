#pragma once
// The program's start-up sequence: namespace, imports, settings, init scripts, the
// front end, and teardown under the shutdown watchdog.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

struct Product {
    std::string_view name;
    std::string_view display_name;
    std::string_view version;
    std::string history_path;  // filled by run from the configuration directory
};

int run(int argc, char** argv, const Product& product);

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; none otherwise.
std::optional<std::filesystem::path> configuration_directory();

// The host files the next start reads or loads, which below root nothing reaches: the
// product's configuration folder, the executable, its folder and every folder of its RUNPATH.
std::vector<std::filesystem::path> program_files(std::string_view product);

// The shutdown deadline in whole milliseconds from a configured number.
std::int64_t shutdown_timeout_ms(double configured);

// The window where a display exists; the terminal without one, or when input is a pipe or a file.
enum class Frontend { qt, terminal };

}  // namespace app
