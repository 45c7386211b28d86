#include "plugins/mcp/cpp/mcp/endpoint.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#ifdef TAVRIN_MCP_HTTP_LINKED
extern "C" mcp::Endpoint* tavrin_mcp_http_start(mcp::EndpointStart* start);
#endif

namespace mcp {
namespace {

using StartFunction = Endpoint* (*)(EndpointStart*);

constexpr const char* module_name = "libmcp_http.so";
constexpr const char* start_symbol = "tavrin_mcp_http_start";

std::string loader_error() {
    const char* text = ::dlerror();
    return text ? std::string(text) : std::string("unknown reason");
}

// Beside this library first, where the build and an installed tree both put it; then the
// loader's own search. The refusal named is the first one, which names the path.
void* open_module(std::string& refused) {
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&start_endpoint), &self) != 0 && self.dli_fname != nullptr) {
        const std::filesystem::path beside = std::filesystem::path(self.dli_fname).parent_path() / module_name;
        if (void* handle = ::dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
        refused = loader_error();
    }
    void* handle = ::dlopen(module_name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr && refused.empty()) refused = loader_error();
    return handle;
}

StartFunction load_start() {
#ifdef TAVRIN_MCP_HTTP_LINKED
    return &tavrin_mcp_http_start;
#else
    std::string refused;
    void* handle = open_module(refused);
    if (handle == nullptr) throw std::runtime_error(fmt::format("the MCP endpoint cannot be loaded: {}", refused));
    void* found = ::dlsym(handle, start_symbol);
    if (found == nullptr)
        throw std::runtime_error(fmt::format("the MCP endpoint library has no {}: {}", start_symbol, loader_error()));
    return reinterpret_cast<StartFunction>(found);
#endif
}

}  // namespace

Endpoint::~Endpoint() = default;

std::unique_ptr<Endpoint> start_endpoint(EndpointStart start) {
    // Loaded once and kept: a failed load is tried again by the next start.
    static const StartFunction started = load_start();
    return std::unique_ptr<Endpoint>(started(&start));
}

}  // namespace mcp
