#pragma once
// The words that open a panel, shared by the panel verb and every kind's create verb:
// `<kind-or-id> [device] [--tab|--window|--dialog|--modal|--exclusive] [--src <n>]…
// [--into <n>] [--under <id>]`.

#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "zaqgui/panels/face_info.hpp"
#include "zaqgui/panels/panel_create.hpp"

namespace infra {
class ExecContext;
class Owner;
}  // namespace infra

namespace zaqgui {

struct PanelArgs {
    std::string id;      // the first word as typed: the kind, or the instance to make
    infra::path device;  // "/" without a second word
    How how = How::tab;
    Wiring wiring;
};

// Word 0 is the verb's own name. Relative addresses resolve against `base`; the device must
// exist. `--under` names one open instance, never a path.
infra::Result<PanelArgs> parsePanelArgs(const std::vector<std::string>& args, std::string_view base);

// A kind's bin/create: `<id> [device] [placement] …` made into a panel of the kind.
infra::Result<int> panel_args_create(const std::string& kind, infra::ExecContext& ctx,
                                     const std::vector<std::string>& args);

}  // namespace zaqgui
