#pragma once
// The start-up passes over script directories: every script under /scripts/register
// runs in turn in one session made for the pass, then every script under
// /scripts/init starts as a task of its own. Both do nothing without a script engine.

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "infra/tree/path.hpp"

namespace infra {

// The registration pass, then the init pass; answers how many init scripts started.
std::expected<std::size_t, std::string> run_startup_scripts();
// Answers how many registration scripts ran.
std::expected<std::size_t, std::string> run_script_registrations();
// The children's names in byte order; nothing there is an empty list.
std::expected<std::vector<std::string>, std::string> sorted_names(const path& dir);

}  // namespace infra
