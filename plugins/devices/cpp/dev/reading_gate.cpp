/*
 * Judges a raw record by the calling session alone: no session or acting program code passes at
 * once, any other needs poweruser.
 */
#include "plugins/devices/cpp/dev/reading_gate.hpp"

#include "infra/exec/session.hpp"
#include "infra/plugins/program_code.hpp"
#include "infra/tree/privilege.hpp"

namespace dev {

infra::Result<void> may_take_reading() {
    std::string_view session = infra::current_session();
    // Leaving first here means the lookup and the advice below have a session to name.
    if (session.empty() || infra::program_code_acts()) return {};
    // A session that has gone counts as the least.
    auto level = infra::session_privilege(session).value_or(infra::Privilege::user);
    if (infra::grants(level, infra::Privilege::poweruser)) return {};
    return infra::fail("a device's block takes readings only from its instrument: writing raw needs poweruser — {}",
                       infra::raise_advice(session, infra::Privilege::poweruser));
}

}  // namespace dev
