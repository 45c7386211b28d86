/*
 * Gathers the paths the program itself depends on: its configuration folder, its executable with
 * the folder around it, and the library folders named in its own dynamic section. program_files
 * has the loader show it the main program, copies the run path lists found there, splits them at
 * colons and puts the executable's folder in place of the origin marks. Results are neither tested
 * for existence nor freed of duplicates.
 */
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/app.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;

struct Dynamic {
    std::vector<std::string> runpaths;
    bool first = true;
};

// The main program comes first; its dynamic section names its string table, whose address
// the loader may or may not have moved by the load base already.
int read_main_program(dl_phdr_info* info, std::size_t, void* data) {
    auto& found = *static_cast<Dynamic*>(data);
    if (!found.first) return 1;
    found.first = false;
    const ElfW(Dyn)* dynamic = nullptr;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
            dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    if (dynamic == nullptr) return 1;
    ElfW(Addr) strings = 0;
    std::vector<ElfW(Xword)> offsets;
    // The string table entry may come after the run path entries, so their offsets are kept until
    // its address is known.
    for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
        if (entry->d_tag == DT_STRTAB) strings = entry->d_un.d_ptr;
        if (entry->d_tag == DT_RUNPATH || entry->d_tag == DT_RPATH) offsets.push_back(entry->d_un.d_val);
    }
    if (strings == 0) return 1;
    if (strings < info->dlpi_addr) strings += info->dlpi_addr;
    for (ElfW(Xword) offset : offsets) found.runpaths.emplace_back(reinterpret_cast<const char*>(strings + offset));
    return 1;
}

// $ORIGIN and ${ORIGIN} stand for the executable's folder; without one such a folder is none.
std::string with_origin(std::string folder, const std::string& origin) {
    // An empty answer is no absolute path, so program_files drops it.
    if (origin.empty() && folder.find("ORIGIN") != std::string::npos) return {};
    // Searching on behind the inserted text keeps the loop finite even if origin itself contains a
    // mark. With origin /opt/a, $ORIGIN/lib becomes /opt/a/lib.
    for (std::string_view name : {std::string_view("${ORIGIN}"), std::string_view("$ORIGIN")})
        for (std::size_t at = folder.find(name); at != std::string::npos; at = folder.find(name, at + origin.size()))
            folder.replace(at, name.size(), origin);
    return folder;
}

}  // namespace

std::vector<fs::path> program_files(std::string_view product) {
    std::vector<fs::path> files;
    if (const auto config = configuration_directory()) files.push_back(*config / std::string(product));
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) {
        files.push_back(exe);
        files.push_back(exe.parent_path());
    }
    Dynamic dynamic;
    dl_iterate_phdr(read_main_program, &dynamic);
    const std::string origin = exe.parent_path().string();
    for (const std::string& list : dynamic.runpaths) {
        std::string_view rest = list;
        while (!rest.empty()) {
            // The last part has no colon, so find gives npos and the size stands in. In /a::/b the
            // empty middle part is dropped by the test for an absolute path.
            const std::size_t end = std::min(rest.find(':'), rest.size());
            const fs::path folder(with_origin(std::string(rest.substr(0, end)), origin));
            rest.remove_prefix(std::min(end + 1, rest.size()));
            if (folder.is_absolute()) files.push_back(folder);
        }
    }
    return files;
}

}  // namespace app
