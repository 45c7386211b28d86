#pragma once
// Naming this keeps the device panels' library in the program: its registrations run at load.

namespace ui {

int module_anchor();

}  // namespace ui
