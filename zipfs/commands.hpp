#pragma once
// The face of the zip workspace: /mnt/zip with the process's budget, and the zip and
// mkzip commands.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/exec/exec_context.hpp"
#include "infra/tree/dir.hpp"
#include "zipfs/limits.hpp"

namespace zipfs {

// /mnt/zip: mounts leave it only through their own close.
class Mounts : public infra::MemDir {
public:
    Mounts() = default;

    const std::shared_ptr<Budget>& budget() const noexcept { return budget_; }

    infra::Result<void> remove(std::string_view name) override;
    infra::Result<void> remove_if_same(std::string_view name, const std::shared_ptr<infra::Node>& expected,
                                       bool whole_subtree) override;
    infra::Result<void> remove_entry(std::string_view name) override;

private:
    std::shared_ptr<Budget> budget_ = std::make_shared<Budget>();
};

infra::Result<int> zip(infra::ExecContext& context, const std::vector<std::string>& words);
infra::Result<int> mkzip(infra::ExecContext& context, const std::vector<std::string>& words);
// Publishes /mnt/zip; throws std::runtime_error when it cannot.
void startup();

}  // namespace zipfs
