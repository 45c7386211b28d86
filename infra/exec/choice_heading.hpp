#pragma once
// A line above some of a menu's choices that names them (a section of a block): drawn by
// every front end, never chosen itself.

#include <cstddef>
#include <string>

namespace infra {

// Stands above the choices from `before` on (counted from 0).
struct ChoiceHeading {
    std::size_t before = 0;
    std::string text;

    friend bool operator==(const ChoiceHeading&, const ChoiceHeading&) = default;
};

}  // namespace infra
