#pragma once
// The one process-wide maker of script interpreters. The core never names its
// script language: an engine registers a factory, and every holder (a session, a
// task, the console loop) makes its own interpreter from it.

#include <functional>
#include <memory>

namespace infra {

class Script;

using ScriptFactory = std::function<std::unique_ptr<Script>()>;

// The last registration wins; an empty factory leaves the build without an engine.
// Inside a plug-in module scope the registration waits for the scope's commit.
void register_script_engine(ScriptFactory factory);
// A new, unattached interpreter, or null without an engine; the factory's exception passes.
std::unique_ptr<Script> make_script();
bool has_script_engine();

}  // namespace infra
