#pragma once
// The start-up passes over script directories: every script under /scripts/register
// runs in turn in one session made for the pass, then every script under
// /scripts/init starts as a task of its own. Both do nothing without a script engine.

#include <cstddef>
#include <string>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace infra {

// The registration pass, then the init pass; answers how many init scripts started.
Result<std::size_t> run_startup_scripts();
// Answers how many registration scripts ran.
Result<std::size_t> run_script_registrations();
// The children's names in byte order; nothing there is an empty list.
Result<std::vector<std::string>> sorted_names(const path& dir);

}  // namespace infra
