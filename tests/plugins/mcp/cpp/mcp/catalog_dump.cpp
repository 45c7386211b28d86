// Prints the tools/list catalog as compact JSON, for the schema checks; with names given,
// the output schemas of those names instead, as one object by name.
#include <iostream>

#include "plugins/mcp/cpp/mcp/catalog.hpp"
#include "plugins/mcp/cpp/mcp/schemas.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cout << mcp::tool_catalog().dump() << '\n';
        return 0;
    }
    nlohmann::json schemas = nlohmann::json::object();
    for (int i = 1; i < argc; ++i) schemas[argv[i]] = mcp::output_schema(argv[i]);
    std::cout << schemas.dump() << '\n';
    return 0;
}
