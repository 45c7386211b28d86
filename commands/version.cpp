// version: the build's identity, the one thing that tells builds apart in the field.

#include <fmt/format.h>

#include "commands/common.hpp"
#include "infra/tree/result.hpp"

namespace {

infra::Result<int> run_version(infra::ExecContext& context, const std::vector<std::string>&) {
    commands::print_line(context, fmt::format("{} {}", context.product, context.product_version));
    return 0;
}

constexpr infra::Verb version_verb{
    .name = "version",
    .usage = "— the build's identity",
    .run = run_version,
    .help =
        "version\n"
        "\n"
        "Prints the name and version of this build. A build in the field is identified by\n"
        "that number and nothing else, so two different binaries never report the same one.\n",
};

const bool version_declared = commands::declare(version_verb);

}  // namespace
