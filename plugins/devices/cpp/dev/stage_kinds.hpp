#pragma once
// The data stages of the device layer: the record-file sink, the file reader and the CSV
// sink under /stages, the stream-flow verb and /dev/bin/mksink. Whoever links the library
// names the anchor, so that the registrations are kept.

namespace dev {

int stage_anchor();

}  // namespace dev
