/*
 * Builds and judges archives with outside command line tools, and opens and searches them in
 * process. Each outside command goes through run_tool, and callers append 2>&1 so that a tool's
 * complaint reaches the test's failure text. A path from fixture becomes bytes in file_bytes,
 * open_bytes turns bytes into an archive, and level_at and entry_at find places in its index.
 * ZipShell works through command lines instead, over copies of the same fixtures in a host folder.
 */
#include "fixtures.hpp"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/value.hpp"
#include "zipfs/commands.hpp"
#include "zipfs/nodes.hpp"

namespace zipfs::testing {

namespace {

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

const std::filesystem::path& fixture_folder() {
    static const infra::testing::TempDir folder;
    return folder.path();
}

}  // namespace

// The lock is held through the build, so two threads asking for one name cannot both run the
// builder; a file already there is returned as it is. A failed build fails the test but still
// returns the path, which file_bytes then reads as an empty string.
std::filesystem::path fixture(std::string_view name) {
    static std::mutex building;
    std::lock_guard lock(building);
    const auto target = fixture_folder() / (std::string(name) + ".zip");
    if (!std::filesystem::exists(target)) {
        const auto ran = run_tool(std::string(TAVRIN_PYTHON3) + " " + TAVRIN_ZIPFS_FIXTURES + " " +
                                  quoted(fixture_folder()) + " " + std::string(name) + " 2>&1");
        EXPECT_EQ(ran.status, 0) << ran.out;
    }
    return target;
}

std::string file_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The pipe carries standard output only. It is drained before pclose, since a tool still writing
// to a closed pipe would die of SIGPIPE. Status stays -1 when no pipe opens, and is -1 too when
// the shell ends by a signal.
ToolRun run_tool(const std::string& command_line) {
    ToolRun ran;
    FILE* pipe = ::popen(command_line.c_str(), "r");
    if (pipe == nullptr) return ran;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) ran.out.append(buffer, n);
    const int status = ::pclose(pipe);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// Both peers run even when the first complains, so the verdict can hold two reports.
std::string peer_verdict(const std::filesystem::path& archive) {
    std::string verdict;
    if (auto t = run_tool(std::string(TAVRIN_UNZIP) + " -tq " + quoted(archive) + " 2>&1"); t.status != 0)
        verdict += "unzip -t: " + t.out;
    // sys.exit with a string prints it to standard error and exits with 1, so a bad entry's name
    // arrives in the output just as a traceback would.
    const std::string check =
        " -c 'import sys, zipfile; bad = zipfile.ZipFile(sys.argv[1]).testzip(); "
        "sys.exit(0 if bad is None else \"bad entry \" + bad)' ";
    if (auto t = run_tool(std::string(TAVRIN_PYTHON3) + check + quoted(archive) + " 2>&1"); t.status != 0)
        verdict += "testzip: " + t.out;
    return verdict;
}

std::string python_listing(const std::filesystem::path& archive) {
    // The newline is needed: Python takes no for statement after a semicolon on the import line.
    // The shift binds tighter than the mask, so flag bits 0x800 print as 1.
    const std::string list =
        " -c 'import sys, zipfile\nfor i in zipfile.ZipFile(sys.argv[1]).infolist(): "
        "print(i.filename, i.file_size, i.compress_type, i.flag_bits >> 11 & 1, sep=\"|\")' ";
    return run_tool(std::string(TAVRIN_PYTHON3) + list + quoted(archive) + " 2>&1").out;
}

std::string python_contents(const std::filesystem::path& archive) {
    const std::string list =
        " -c 'import sys, zipfile\nfor i in zipfile.ZipFile(sys.argv[1]).infolist(): "
        "print(i.filename, i.file_size, i.compress_type, i.CRC, sep=\"|\")' ";
    return run_tool(std::string(TAVRIN_PYTHON3) + list + quoted(archive) + " 2>&1").out;
}

std::string zipinfo(const std::filesystem::path& archive) {
    return run_tool(std::string(TAVRIN_ZIPINFO) + " " + quoted(archive) + " 2>&1").out;
}

// Without a budget the archive gets one of its own, so its charges meet no other test's. Pass one
// to watch the counters or to share them between archives.
infra::Result<std::shared_ptr<Archive>> open_bytes(std::string bytes, std::shared_ptr<Budget> budget, Limits limits) {
    if (!budget) budget = std::make_shared<Budget>();
    infra::MemValue source(std::move(bytes));
    auto mount = INFRA_TRY(open_archive(source, "/test/source.zip", std::move(budget), limits, {}, false));
    return mount->archive();
}

const Level& level_at(const Archive& archive, std::initializer_list<std::string_view> path) {
    std::uint32_t at = 0;
    for (std::string_view part : path) {
        at = archive.find_child(archive.levels[at], part);
        // Checked before the next round, which would otherwise use none as an index into levels.
        // An empty path never gets here and yields level 0, the root.
        if (at == Level::none) throw std::out_of_range("no index level " + std::string(part));
    }
    return archive.levels[at];
}

const Entry& entry_at(const Archive& archive, std::initializer_list<std::string_view> path) {
    const Level& level = level_at(archive, path);
    if (!level.file) throw std::out_of_range("an index level that is no file");
    return archive.entry_of(level);
}

std::vector<std::string> child_names(const Archive& archive, const Level& directory) {
    std::vector<std::string> out;
    for (std::uint32_t child : archive.children_of(directory)) out.emplace_back(archive.name_of(archive.levels[child]));
    return out;
}

ZipShell::ZipShell() {
    infra::run_startups(infra::Startup::boot);
    EXPECT_TRUE(infra::unchecked::insert(
        "/mnt/host", std::make_shared<infra::OsDir>(host.path(), infra::HostMode::read_write), nullptr));
}

std::string ZipShell::host_fixture(std::string_view fixture_name, std::string_view as) {
    // copy_file throws when the target exists, so a name serves once per test. The copy lets a
    // test change its archive while the shared fixture stays intact.
    std::filesystem::copy_file(fixture(fixture_name), host_path(as));
    return "/mnt/host/" + std::string(as);
}

std::string ZipShell::ok(std::string_view line) {
    auto ran = run(line);
    EXPECT_EQ(ran.status, 0) << line << ": " << ran.error;
    return ran.out;
}

// Null when /mnt/zip does not resolve or its node is no Mounts.
std::shared_ptr<Budget> ZipShell::budget() const {
    auto found = infra::resolve(infra::path("/mnt/zip"));
    if (!found) return nullptr;
    auto* mounts = dynamic_cast<Mounts*>(found->node.get());
    return mounts == nullptr ? nullptr : mounts->budget();
}

}  // namespace zipfs::testing
