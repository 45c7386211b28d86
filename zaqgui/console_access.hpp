#pragma once
// What the person at the window may see and do. The window draws for the console session,
// so each question goes to infra::checked in that session's name, at the level its
// infra::console_level_address shows; the window never grades a node itself.

#include <optional>

#include "infra/tree/node.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/result.hpp"

namespace zaqgui {

class ConsoleAccess {
public:
    // Reads the console's level once; user while no console says otherwise.
    ConsoleAccess();

    infra::Privilege level() const noexcept { return level_; }
    // The console's level has the rights that `needed` asks for.
    bool reaches(infra::Privilege needed) const noexcept;
    // The checked rule: what the console session would be told.
    infra::Result<void> allow(const infra::Node& node, infra::AccessOp op) const;
    // Listed for the console (its show rule).
    bool shows(const infra::Node& node) const;
    // Shown and readable: what a bound widget may put on screen.
    bool sees(const infra::Node& node) const;
    // A verb the window runs from a face or a list (a button, a verb bar) runs only when the
    // program or a session at the console's level or above made it, as a bare word would;
    // else why not.
    infra::Result<void> runs(const infra::path& verb) const;
    // The level the operation needs, when the console's level is what refuses it; to run a
    // verb, the level it declares for what it sends on counts too.
    std::optional<infra::Privilege> levelShort(const infra::Node& node, infra::AccessOp op) const;

private:
    infra::Privilege level_;
};

}  // namespace zaqgui
