/*
 * Turns an absolute host filename into a tree address: the file's root directory becomes a volume
 * with a hexadecimal name, hung on first need and reused later, and the rest of the filename
 * follows inside it. If something else already holds the volume's address, the call fails and
 * leaves it in place. The function does not test whether the file exists.
 */
#include "zaqgui/host_files.hpp"

#include <QDir>

#include <filesystem>
#include <memory>
#include <string>

#include "infra/host/os_dir.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

namespace zaqgui {
namespace {

constexpr const char* host_files_volumes = "/mnt/host-volumes";

// Hexadecimal gives a name without separators, so a root such as "C:/" becomes the single
// component 433a2f.
std::string host_files_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string id;
    id.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Made unsigned because, where char is signed, a byte above 0x7f would give a negative
        // index.
        const auto byte = static_cast<unsigned char>(c);
        id += digits[byte >> 4];
        id += digits[byte & 0xf];
    }
    return id;
}

}  // namespace

infra::Result<infra::path> hostFileAddress(const QString& fileName) {
    // On POSIX a backslash is part of a name, so only the platform's own separators change.
    const QString name = QDir::fromNativeSeparators(fileName);
    if (name.isEmpty()) return infra::fail("no host file was selected");
    const std::filesystem::path host(name.toStdU16String());
    if (!host.is_absolute()) return infra::fail("select an absolute host filename");
    const std::filesystem::path root = host.root_name() / host.root_directory();
    const std::u8string rootText = root.u8string();
    const std::string id = host_files_hex(
        std::string_view(reinterpret_cast<const char*>(rootText.data()), rootText.size()));

    // Unchecked: the program mounts the host's volumes at start.
    INFRA_TRY(infra::unchecked::mkdirp(host_files_volumes, nullptr, true));
    const infra::path volume = infra::path(host_files_volumes) / id;
    // An earlier call may have hung this root already; the volume is reused only if it is an OsDir
    // on the same root.
    if (auto found = infra::resolve(volume)) {
        const auto* dir = dynamic_cast<const infra::OsDir*>(found->get());
        if (!dir || dir->host_path().lexically_normal() != root.lexically_normal())
            return infra::fail("host volume address is occupied by another provider");
    } else {
        auto hung = infra::unchecked::insert(volume, std::make_shared<infra::OsDir>(root, infra::HostMode::read_write),
                                             nullptr);
        if (!hung) return std::unexpected(hung.error());
    }
    // The root is dropped because the volume already stands for it: "/fw/image.bin" leaves
    // "fw/image.bin".
    const std::u8string rest = host.relative_path().u8string();
    return volume / std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size());
}

}  // namespace zaqgui
