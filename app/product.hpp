#pragma once
// What makes the platform this product: its plug-in record and the record layouts of
// its instruments, registered at static initialisation.

namespace app {

// The program names it so that the linker keeps the registration.
int product_anchor();

}  // namespace app
