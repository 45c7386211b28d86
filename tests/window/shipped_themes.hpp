#pragma once
// The stylesheets the program ships under /themes, and whether each sits on the dark palette.

namespace window_test {

struct ShippedTheme {
    const char* name;
    bool dark;
};

inline constexpr ShippedTheme shipped_themes[] = {
    {"elegant-dark", true}, {"material-dark", true}, {"manjaro-mix", true}, {"ubuntu", false}, {"aqua", false},
};

}  // namespace window_test
