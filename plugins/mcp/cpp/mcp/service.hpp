#pragma once
// The MCP service: the kind "mcp" of /services. Each instance is one loopback HTTP server
// serving agents this namespace; dropping the instance stops it and ends its sessions.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/exec/access.hpp"
#include "infra/tree/result.hpp"
#include "plugins/mcp/cpp/mcp/endpoint.hpp"

namespace infra {
class NodeRef;
class Owner;
class path;
}  // namespace infra

namespace mcp {

struct Service {
    infra::ProgramFileMark token_file;  // outlives the server it admits to
    std::unique_ptr<Endpoint> server;
};

// The kind's describer: the "info" text under /services/registered/mcp.
void define_service(const infra::path& registration, infra::Owner& owner);
// The kind's maker: a started service, or the reason it did not start.
infra::Result<std::shared_ptr<void>> make_service(const infra::NodeRef& dir, const infra::path& at, infra::Owner& owner,
                                                  const std::vector<std::string>& words);
// Parses the create words, reads the token and starts the service's server, keeps its token
// file among the program's own, then publishes the instance's values; std::runtime_error
// with the reason otherwise.
void start_service(Service& service, const infra::path& at, infra::Owner& owner, const std::vector<std::string>& words);
void publish_service_value(const infra::path& at, infra::Owner& owner, std::string_view name, std::string_view text);

// The whole text as a port: an optional "-" and decimal digits, in 0..65535.
std::optional<int> parse_port(std::string_view text);

// For the program to name, so that the library's registrations are kept.
int plugin_anchor();

}  // namespace mcp
