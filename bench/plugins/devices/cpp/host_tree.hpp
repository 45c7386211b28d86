#pragma once
// One live tree for a whole benchmark run, with the stage kinds registered and a host
// directory of its own at /mnt/host, removed again at the end.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <unistd.h>

#include "infra/host/os_dir.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/root.hpp"
#include "plugins/devices/cpp/dev/stage_kinds.hpp"

namespace devices_bench {

struct HostTree {
    explicit HostTree(std::string_view name)
        : dir(std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir);
        (void)dev::stage_anchor();
        infra::run_startups(infra::Startup::boot);
        (void)infra::unchecked::mkdirp(infra::path("/mnt/mem"), nullptr, true);
        if (!infra::unchecked::insert(infra::path("/mnt/host"),
                                      std::make_shared<infra::OsDir>(dir, infra::HostMode::read_write), nullptr))
            throw std::runtime_error("cannot hang the host directory");
    }
    ~HostTree() {
        root.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    HostTree(const HostTree&) = delete;
    HostTree& operator=(const HostTree&) = delete;

    std::filesystem::path dir;
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
};

}  // namespace devices_bench
