#pragma once
// The two front ends: the Qt window and the character terminal.

#include "app/app.hpp"

namespace app {

// Writes "qt" or "terminal" to /runtime/frontend; a failure is ignored.
void mark_frontend(Frontend frontend);
inline void mark_qt_frontend() { mark_frontend(Frontend::qt); }

int run_qt_frontend(int argc, char** argv, const Product& product);
int run_terminal_frontend(int argc, char** argv, const Product& product);

}  // namespace app
