#pragma once
// What the session that made a stage may do, kept for the stage's life: a stage works
// long after the command that made it, and must never do more than its maker could.

#include <memory>
#include <string>

#include "infra/exec/access.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/node_ref.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/result.hpp"

namespace dev {

struct MakerRights {
    // The session the calling thread runs a command line for; the user level when none.
    static MakerRights of_current_session();

    // A new entry at the address, made through its parent as that session would make it.
    infra::Result<void> make_value(const infra::path& address, std::string_view text) const;
    // Writing the existing node at the address.
    infra::Result<void> may_write(const infra::path& address) const;
    // Reading the node at the address: a stage records only what its maker could read.
    infra::Result<void> may_read(const infra::path& address) const;
    // The directory a new entry at the address goes in, where that session may create.
    infra::Result<infra::NodeRef> creation_parent(const infra::path& address) const;
    // Runs the verb at the address with the line's words as that session would; its
    // output is dropped.
    infra::Result<void> run_verb(const infra::path& address, std::string_view line) const;
    // Whether that session may run the node at the address at all.
    infra::Result<void> may_run(const infra::path& address) const;
    // The rule of a parameter that steers the stage: written at the maker's level or above.
    infra::Access parameter_access() const;

    std::string session;
    infra::Privilege level = infra::Privilege::user;
    // The session's own policy (an agent's host folders), as work that outlives it keeps it.
    std::shared_ptr<infra::SessionAccess> access;
};

}  // namespace dev
