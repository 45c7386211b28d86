#pragma once
// The data stages of the device layer: the record-file sink and the file reader under
// /stages, and the stream-flow verb. Whoever links the library names the anchor, so
// that the registrations are kept.

namespace dev {

int stage_anchor();

}  // namespace dev
