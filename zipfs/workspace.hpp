#pragma once
// A working mount: the current generation of an archive beside its complete editable
// tree, the workspace's properties, and the verbs that save, revert and close it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/dir.hpp"
#include "infra/tree/node_ref.hpp"
#include "zipfs/working.hpp"

namespace infra {
class ExecContext;
class FixedDir;
}  // namespace infra

namespace zipfs {

class Workspace : public infra::CachingDir {
public:
    explicit Workspace(std::shared_ptr<Working> working) : working_(std::move(working)) {}
    ~Workspace() override;

    const std::shared_ptr<Working>& working() const noexcept { return working_; }

    // Installs the on-change callback; call once the node is shared.
    void init();
    // Tells watchers of the resolved property values that they may have changed.
    void notify_properties();

    // The nine children in their fixed order, not sorted.
    infra::Result<std::vector<infra::ChildEntry>> list() override;
    infra::Result<std::shared_ptr<infra::Node>> load(std::string_view name) override;
    infra::Result<std::vector<std::string>> load_list() override;

    // The handler of bin/save, bin/revert and bin/close.
    infra::Result<int> run_verb(infra::ExecContext& context, std::string_view verb,
                                const std::vector<std::string>& words);
    // Save (true) or revert (false).
    infra::Result<void> change(infra::ExecContext& context, bool save);
    infra::Result<void> close(infra::ExecContext& context, bool discard);

private:
    std::shared_ptr<infra::Node> make_bin();
    // Under the mutex: ends the current edit generation and makes the given one current.
    void install_locked(std::shared_ptr<EditGeneration> generation, std::shared_ptr<EditTree> root);
    // After a save or revert: the new generation's children announced, the properties told.
    void announce(const std::vector<infra::ChildEntry>& replaced);

    std::shared_ptr<Working> working_;
};

// The workspace around a freshly opened mount; the caller publishes it.
infra::Result<std::shared_ptr<infra::Node>> make_workspace(const std::shared_ptr<infra::Node>& mount,
                                                           infra::NodeRef source, std::string address);
// Closes the workspace found at a mount address; "zip: this is not a workspace" for other nodes.
infra::Result<void> close_workspace(infra::Node& node, infra::ExecContext& context, bool discard);
// Hangs a frozen text with the archive's access rule, replacing what was there.
void add_text(infra::FixedDir& dir, const Archive& archive, std::string_view name, std::string text);

}  // namespace zipfs
