#pragma once
// Faces built at run time from a Qt Designer .ui held by the panel's ctrl/ui (the XML, or
// the address of a node holding it); a write there rebuilds the face. The layout may name
// the program's pictures by class: StructTable, TimeGraphView and every /panels kind's
// ui-class, each made bound to a node under the panel.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace infra {
class NodeRef;
class Owner;
}  // namespace infra

namespace tools {

// A splitter's "splitter-sizes" property: the non-negative integers between its commas; a
// part that is none is left out (the sizes then apply only if the count still matches).
std::vector<int> splitterSizes(std::string_view text);

// Also the maker of every kind panel-register adds.
infra::Result<std::shared_ptr<void>> makeUiFace(const infra::NodeRef& dir, const infra::path& at, infra::Owner& owner,
                                                const std::vector<std::string>& options);

}  // namespace tools
