#pragma once
// The record layouts of the family's instruments and the commands that fetch, store
// and send each, in the order the product registers them.

#include <span>

#include "plugins/devices/cpp/schema/descriptor.hpp"

namespace app {

std::span<const schema::NamedDescriptor> product_descriptors();

}  // namespace app
