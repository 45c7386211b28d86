#pragma once
// The two front ends: the Qt window and the character terminal.

#include <functional>

#include "app/app.hpp"

namespace app {

// Writes "qt" or "terminal" to /runtime/frontend; a failure is ignored.
void mark_frontend(Frontend frontend);
inline void mark_qt_frontend() { mark_frontend(Frontend::qt); }

// The window's first paint needs none of the start-up scripts: `rest_of_start` runs right after
// it, before the window handles any input or the console greets.
using RestOfStart = std::function<void()>;
int run_qt_frontend(int argc, char** argv, const Product& product, const RestOfStart& rest_of_start);
int run_terminal_frontend(int argc, char** argv, const Product& product);

}  // namespace app
