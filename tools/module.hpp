#pragma once
// Naming this keeps the tools' library in the program: its registrations run at load.

namespace tools {

int module_anchor();

}  // namespace tools
