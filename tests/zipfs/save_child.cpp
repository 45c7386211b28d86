// A process that opens a host zip, rewrites it with a large edit and saves it, so a
// test can kill it at any moment of the save: save_child <folder> <archive name> <MiB>.
// It prints "saving" just before the save starts and "saved" after it ends.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "infra/exec/checked.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/host/os_dir.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/root.hpp"
#include "zipfs/commands.hpp"

namespace {

class Discard : public infra::Node {
public:
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<void> write(std::string_view) override { return {}; }
};

// Runs the command at the address as a session does, its rights checked.
int run(infra::ExecContext& context, const std::string& address, const std::vector<std::string>& words) {
    auto ran = infra::checked::invoke(context, infra::path(address), words);
    if (!ran) return std::fprintf(stderr, "%s\n", ran.error().c_str()), 3;
    return *ran;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 64;
    infra::Root root;
    infra::run_startups(infra::Startup::boot);
    (void)infra::unchecked::insert("/mnt/host", std::make_shared<infra::OsDir>(argv[1], infra::HostMode::read_write),
                                   nullptr);
    infra::ExecContext context;
    context.out = std::make_shared<infra::Out>(std::make_shared<Discard>());
    context.run = std::make_shared<infra::InterruptFlag>();
    context.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);

    const std::string source = std::string("/mnt/host/") + argv[2];
    if (int status = run(context, "/bin/zip", {"zip", "open", source, "/mnt/zip/w"}); status != 0) return status;
    std::string big(static_cast<std::size_t>(std::stoul(argv[3])) << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
    if (auto made = infra::checked::mkvalue(context, infra::path("/mnt/zip/w/modified/big.bin"), big); !made)
        return std::fprintf(stderr, "%s\n", made.error().c_str()), 4;
    std::puts("saving");
    std::fflush(stdout);
    if (int status = run(context, "/mnt/zip/w/bin/save", {"save"}); status != 0) return status;
    std::puts("saved");
    std::fflush(stdout);
    return 0;
}
