#pragma once
// A protocol's check of what its frames do to the instrument, sitting where every byte a
// session writes into a link leaves for the wire (out/<k>), so that a script or a frame
// written by hand meets it as the protocol's own verbs do.

#include <cstddef>
#include <span>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace comm {

// Refused with the reason when the bytes may not go out for the session this thread acts for.
using FrameGate = infra::Result<void> (*)(std::span<const std::byte> bytes);

// From now on every write into the link whose output `output` is (out/<k>, or a link to it)
// passes `gate` first, on every output of the link, until the link ends. Pipes that are no
// link's output (a stream a test made) have nothing to gate and are left as they are.
infra::Result<void> gate_frames(const infra::path& output, FrameGate gate);

}  // namespace comm
