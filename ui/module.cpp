#include "ui/module.hpp"

namespace ui {

int module_anchor() { return 1; }

}  // namespace ui
