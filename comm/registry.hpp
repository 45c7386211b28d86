#pragma once
// What the link layer keeps once per process or per tree: the transport library's
// runtime, the route of its diagnostics to the log, /conn with its verbs, and the
// lookups of links by id.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comm/link.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "libcomm/libcomm.hpp"

namespace infra {
class ExecContext;
struct Setting;
}  // namespace infra

namespace comm {

inline constexpr std::string_view log_module = "comm";
inline constexpr std::string_view links_catalog = "/conn";
inline constexpr std::string_view services_catalog = "/conn/services";

// The address of the link with that id: /conn first, then /conn/services, else /conn/live/<id>.
infra::path link_address(std::string_view id);
// Whether the caller may close the link with that id: the rule of the link's bin/close.
// An id the link layer does not know is no refusal.
infra::Result<void> may_close_link(std::string_view id, const infra::ExecContext& caller);

namespace detail {

class Connection;

// The process-wide runtime owner, started on first use; throws libcomm::Error.
libcomm::LibComm& libcomm_runtime();
// The runtime owner when something started it already, else null; never starts it.
libcomm::LibComm* libcomm_runtime_if_started();
// The diagnostic handler given to the transport library.
int on_backend_log(const char* module, int level, const char* text);

void ensure_registry();
void reset_registry();
void install_registry_verbs();

std::shared_ptr<Connection> find_link(std::string_view id);
infra::path link_path(std::string_view id);
std::vector<std::string> list_link_ids();

// An integer setting read with bounds; the default when empty or malformed.
std::int64_t setting_in_range(const infra::path& address, std::int64_t fallback, std::int64_t lowest,
                              std::int64_t highest);
// The same for a declared setting, whose default is the fallback.
std::int64_t setting_in_range(const infra::Setting& setting, std::int64_t lowest, std::int64_t highest);

// How long an open waits for the transport's answer. The device layer declares it with
// the other connection settings; the open here reads it.
extern const infra::Setting connect_timeout;

// What a discovery answer wrote under /transports/net/bus came from the network: only a
// TCP target opens from it. The refusal names the word the caller gave.
infra::Result<void> check_discovered_conn(const infra::path& endpoint, std::string_view conn, std::string_view word);

// Opening a link from a connection string or an endpoint address; the new link's id.
infra::Result<std::string> open_link(std::string_view catalog, std::string_view target,
                                     std::optional<infra::path> source, const infra::ExecContext* caller,
                                     LinkScope scope = LinkScope::any);
infra::Result<std::string> open_connection(std::string_view target, const infra::ExecContext* caller);
infra::Result<std::string> open_connection_from(std::string_view target, std::optional<infra::path> source,
                                                const infra::ExecContext* caller);
infra::Result<std::string> open_service(std::string_view target, const infra::ExecContext* caller,
                                        LinkScope scope = LinkScope::any);

infra::Result<void> close_link(std::string_view id, const infra::ExecContext* caller);

// The three registry verbs.
infra::Result<int> registry_open(infra::ExecContext& context, const std::vector<std::string>& words);
infra::Result<int> registry_close(infra::ExecContext& context, const std::vector<std::string>& words);
infra::Result<int> registry_list(infra::ExecContext& context, const std::vector<std::string>& words);

// Closes every link of the live tree (its teardown).
void close_all_links();

}  // namespace detail
}  // namespace comm
