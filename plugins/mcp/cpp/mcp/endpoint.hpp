#pragma once
// The running HTTP endpoint as the service holds it. The endpoint itself (http.hpp) is a
// library of its own, libmcp_http, loaded when the first service starts: it brings
// cpp-httplib, and Debian's build of that library brings OpenSSL, which a program that
// serves no agent need not map at every start.

#include <memory>
#include <string>

#include "infra/tree/privilege.hpp"

namespace mcp {

// What HttpServer's constructor takes.
struct EndpointStart {
    std::string token;
    std::string version;
    int port = 0;
    bool control_allowed = false;
    std::string service;
    infra::Privilege privilege = infra::Privilege::user;
};

class Endpoint {
public:
    Endpoint() = default;
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;
    virtual ~Endpoint();
    virtual int port() const = 0;
};

// Loads libmcp_http (beside this library) once and starts a server; std::runtime_error when
// the library cannot be loaded or the server refuses to start, with nothing left running.
std::unique_ptr<Endpoint> start_endpoint(EndpointStart start);

}  // namespace mcp
