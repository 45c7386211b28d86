// libmcp_http's entry: the HTTP server behind the service's Endpoint.

#include <utility>

#include "plugins/mcp/cpp/mcp/endpoint.hpp"
#include "plugins/mcp/cpp/mcp/http.hpp"

namespace mcp {
namespace {

class Served final : public Endpoint {
public:
    explicit Served(EndpointStart&& start)
        : server_(std::move(start.token), std::move(start.version), start.port, start.control_allowed,
                  std::move(start.service), start.privilege) {}
    int port() const override { return server_.port(); }

private:
    HttpServer server_;
};

}  // namespace
}  // namespace mcp

// Looked up by name (endpoint.cpp); a refused start throws through it as HttpServer's
// constructor does.
extern "C" __attribute__((visibility("default"))) mcp::Endpoint* tavrin_mcp_http_start(mcp::EndpointStart* start) {
    return new mcp::Served(std::move(*start));
}
