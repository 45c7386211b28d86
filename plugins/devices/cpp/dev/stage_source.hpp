#pragma once
// What a stage's input address stands for: a stream, a device block, or one field of a
// block, with the block's record layout when it has one; and one record of bytes decoded
// into the texts its fields read as in a device block.

#include <cstddef>
#include <map>
#include <span>
#include <string>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "plugins/devices/cpp/schema/descriptor.hpp"

namespace dev {

struct StageSource {
    // Never fails: an address that does not resolve keeps both addresses as given.
    explicit StageSource(const infra::path& input);

    infra::path stream;
    infra::path block;
    const schema::StructDescriptor* descriptor = nullptr;  // static; null when the block is undescribed
    std::string field;                                     // empty for a whole block
};

// Field name to text, as reading each field of a block holding the record gives; the
// first field of a name wins.
infra::Result<std::map<std::string, std::string>> decodeFields(const schema::StructDescriptor& descriptor,
                                                               std::span<const std::byte> record);

}  // namespace dev
