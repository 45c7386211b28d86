#pragma once
// What a widget test's widgets hand on: the node writer keeps each write as
// "<address>=<text>" and writes it through, the command dispatcher keeps each line. While
// `refusal` is set, the writes are refused with it, and the lines as well where they are
// refused too.

#include <string>
#include <vector>

#include "infra/tree/ops.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "zaqgui/callbacks.hpp"

namespace tavrin_test {

enum class Refused { writes, writes_and_lines };

class KeptActions {
public:
    explicit KeptActions(Refused refused) {
        zaqgui::setNodeWriter([this](const infra::path& at, const std::string& text) -> infra::Result<void> {
            writes.push_back(at.str() + "=" + text);
            if (!refusal.empty()) return infra::fail(refusal);
            return infra::unchecked::write(at, text);
        });
        zaqgui::setCommandDispatcher([this, refused](const std::string& line) -> infra::Result<void> {
            lines.push_back(line);
            if (refused == Refused::writes_and_lines && !refusal.empty()) return infra::fail(refusal);
            return {};
        });
    }
    ~KeptActions() {
        zaqgui::setNodeWriter({});
        zaqgui::setCommandDispatcher({});
    }
    KeptActions(const KeptActions&) = delete;
    KeptActions& operator=(const KeptActions&) = delete;

    std::vector<std::string> writes;
    std::vector<std::string> lines;
    std::string refusal;
};

}  // namespace tavrin_test
