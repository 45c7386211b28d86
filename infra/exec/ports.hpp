#pragma once
// Declared inputs of stages: a kind declares its ports once under
// definition/ports; binding checks each source against its port and replaces
// the stage's src directory in one identity-checked step.

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "infra/tree/path.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/result.hpp"

namespace infra {

class ExecContext;
class Owner;

struct PortSpec {
    std::string name;
    std::string kinds;                    // accepted kind names separated by single spaces; empty accepts any
    AccessOp operation = AccessOp::read;  // read, exec or list
    bool required = true;
    std::string contract;  // the "data.contract" the source must state; empty for none
};

using PortBindings = std::map<std::string, path>;

// Hangs the ports as a frozen directory at definition/ports; a second
// declaration succeeds only when it is identical.
Result<void> declare_ports(const path& definition, std::span<const PortSpec> ports, Owner* owner);
// Every connected port's address bound to the node it names; changes nothing.
Result<PortBindings> check_ports(ExecContext& context, const path& stage, const PortBindings& proposed);
// The check of the inputs already under src.
Result<PortBindings> validate_ports(ExecContext& context, const path& stage);
// Replaces src by a read-only directory of bound links while src is still the
// directory with `expected_src_id`; answers the new directory's identity.
Result<std::uint64_t> bind_ports(ExecContext& context, const path& stage, const PortBindings& bindings,
                                 std::uint64_t expected_src_id);

}  // namespace infra
