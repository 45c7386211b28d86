// The panel kinds every device has, whatever its family: the generic frame and the
// firmware face.
#include "infra/plugins/kinds.hpp"
#include "ui/firmware_face.hpp"
#include "ui/generic_view.hpp"

namespace dev {
namespace {

const bool device_kinds_registered = [] {
    infra::register_kind({"/panels", "device/device", &define_device_frame, &make_device_frame});
    infra::register_kind({"/panels", "tool/firmware", &define_firmware_face, &make_firmware_face});
    return true;
}();

}  // namespace
}  // namespace dev
