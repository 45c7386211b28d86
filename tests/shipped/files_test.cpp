/*
 * Checks the files built into the program against their sources under TAVRIN_SHIPPED_DIR, from the
 * embedding step to the published tree. The lists below hold the expected names, while the
 * expected bytes are read from disk during the run, so editing a script's body needs no change
 * here but adding, renaming or reordering a library file does. Separate tests run the header
 * parser on small samples and the CMake embed script on files made for the purpose. The others
 * compare the declared records, then what the running tree serves, with the same lists.
 */
#include "infra/plugins/declarations.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "shipped/header.hpp"
#include "shipped/shipped.hpp"
#include "tests/infra/pattern.hpp"
#include "tests/infra/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The order matters: a module is declared before what uses it.
const std::vector<std::string> library = {
    "scripts/lib/ask",
    "scripts/lib/front",
    "scripts/lib/choose",
    "scripts/lib/ansi",
    "scripts/lib/protocol",
    "scripts/lib/hooks",
    "scripts/lib/tree",
    "scripts/lib/simulators",
    "scripts/lib/values",
    "scripts/lib/tell",
    "scripts/lib/comm",
    "scripts/lib/listener",
    "scripts/lib/listener-run",
    "scripts/lib/struct-view",
    "scripts/bin/view-struct",
    "scripts/bin/edit-struct",
    "scripts/bin/settings",
    "scripts/lib/curses",
    "protocols/registered/jqq/lib/codec",
    "protocols/registered/jqq/lib/frame",
    "protocols/registered/jqq/lib/pump",
    "protocols/registered/jqq/enabled",
    "protocols/registered/modbus/lib/rtu",
    "protocols/registered/modbus/lib/registers",
    "protocols/registered/modbus/bin/read",
    "protocols/registered/modbus/bin/write",
    "protocols/registered/modbus/bin/bind",
    "protocols/registered/modbus/capabilities/bind-anyway",
    "protocols/registered/modbus/enabled",
    "scripts/lib/connection-history",
    "scripts/init/30-connect-last",
    "scripts/bin/connect",
    "scripts/lib/live",
    "scripts/lib/block",
    "scripts/lib/panel",
    "scripts/lib/profile-runtime",
    "scripts/lib/profile",
    "scripts/lib/profile-blocks",
    "scripts/lib/profile-actions",
    "scripts/lib/profile-face",
    "scripts/lib/profile-declarations",
    "scripts/lib/profile-attach",
    "scripts/lib/extensions",
    "scripts/lib/extension-run",
    "scripts/lib/profiles",
    "scripts/bin/disconnect",
    "scripts/bin/links",
    "protocols/bin/probe",
    "protocols/bin/attach",
    "protocols/bin/watch",
    "protocols/bin/filter-usb",
    "protocols/bin/discover-net",
    "scripts/init/10-protocols",
    "families/tavrin/devices/bldc_foc/agent.md",
    "families/tavrin/devices/bldc_foc/attach",
    "families/tavrin/devices/bldc_foc/control-mode",
    "families/tavrin/devices/bldc_foc/gate_test",
    "families/tavrin/devices/bldc_foc/plot",
    "families/tavrin/devices/bldc_foc/probe-delay",
    "families/tavrin/devices/bldc_foc/resistors",
    "families/tavrin/devices/bldc_foc/save_params",
    "families/tavrin/devices/bldc_foc/spin-start",
    "families/tavrin/devices/bldc_foc/start-advice",
    "families/tavrin/devices/bldc_foc/summary",
    "families/tavrin/devices/bldc_foc/trace",
    "families/tavrin/devices/bldc_foc/wizard",
    "families/tavrin/devices/bldc_foc/wizard-01-poles",
    "families/tavrin/devices/bldc_foc/wizard-02-power",
    "families/tavrin/devices/bldc_foc/wizard-03-motor",
    "families/tavrin/devices/bldc_foc/wizard-04-phases",
    "families/tavrin/devices/bldc_foc/wizard-05-sensor",
    "families/tavrin/devices/bldc_foc/wizard-06-rl",
    "families/tavrin/devices/bldc_foc/wizard-07-verify",
    "families/tavrin/devices/bldc_foc/wizard-08-spin",
    "families/tavrin/devices/bldc_foc/commission",
    "scripts/lib/dvr-36-attach",
    "scripts/lib/dvr-36-poll",
    "scripts/lib/dvr-36-profile",
    "scripts/lib/dvr-36-refresh",
    "scripts/lib/dvr-36-verbs",
    "scripts/lib/k501-attach",
    "scripts/lib/k510-attach",
    "scripts/register/tavrin_devices_bldc_foc_profiles_k512_lua",
    "scripts/register/tavrin_devices_bldc_foc_sim_register_lua",
    "scripts/register/tavrin_devices_dvr_36_profiles_dvr_36_lua",
    "scripts/register/tavrin_devices_dvr_36_sim_register_lua",
    "scripts/register/tavrin_devices_hvac_tester_profiles_k501_lua",
    "scripts/register/tavrin_devices_hvac_tester_sim_register_lua",
    "scripts/register/tavrin_devices_virela_evap_profiles_k510_lua",
    "scripts/register/tavrin_devices_virela_evap_sim_register_lua",
    "families/tavrin/devices/bldc_foc/sim/bldc-foc.lua",
    "families/tavrin/devices/bldc_foc/sim/register.lua",
    "families/tavrin/devices/dvr-36/sim/dvr-36.lua",
    "families/tavrin/devices/dvr-36/sim/register.lua",
    "families/tavrin/devices/hvac_tester/sim/hvac.lua",
    "families/tavrin/devices/hvac_tester/sim/register.lua",
    "families/tavrin/devices/virela_evap/sim/virela.lua",
    "families/tavrin/devices/virela_evap/sim/register.lua",
    "families/tavrin/ui/dvr-36.ui",
    "protocols/registered/jqq/lib/k501",
    "protocols/registered/jqq/lib/k510",
    "protocols/registered/jqq/lib/k511",
    "protocols/registered/jqq/lib/k512",
    "families/tavrin/devices/bldc_foc/bin/ack-fault",
    "families/tavrin/devices/bldc_foc/bin/capture",
    "families/tavrin/devices/bldc_foc/bin/run-script",
    "families/tavrin/devices/bldc_foc/bin/set-direction",
    "families/tavrin/devices/bldc_foc/bin/set-ext-ctrl-mode",
    "families/tavrin/devices/bldc_foc/bin/set-mode",
    "families/tavrin/devices/bldc_foc/bin/set-press",
    "families/tavrin/devices/bldc_foc/bin/set-speed",
    "families/tavrin/devices/bldc_foc/bin/set-throttle",
    "families/tavrin/devices/bldc_foc/bin/set-torque",
    "families/tavrin/devices/bldc_foc/bin/start-motor",
    "families/tavrin/devices/bldc_foc/bin/stop-motor",
    "families/tavrin/devices/bldc_foc/bin/write-params",
    "families/tavrin/devices/bldc_foc/drive-command",
    "families/tavrin/devices/bldc_foc/set-param",
    "families/tavrin/devices/dvr-36/agent.md",
    "families/tavrin/devices/hvac_tester/agent.md",
    "families/tavrin/devices/hvac_tester/bin/clear-faults",
    "families/tavrin/devices/hvac_tester/bin/set-io",
    "families/tavrin/devices/hvac_tester/bin/set-motor",
    "families/tavrin/devices/hvac_tester/bin/set-vent",
    "families/tavrin/devices/hvac_tester/outputs",
    "families/tavrin/devices/virela_evap/agent.md",
    "families/tavrin/devices/virela_evap/bin/can-drain",
    "families/tavrin/devices/virela_evap/bin/sniff",
    "families/tavrin/devices/virela_evap/sniffer",
    "families/tavrin/refusals.lua",
    "families/tavrin/register-profile.lua",
    "families/tavrin/sim/jqq-device.lua",
    "families/tavrin/tools/connection/bin/connect",
    "protocols/registered/jqq/bin/disco-answer",
    "protocols/registered/jqq/bin/discover-net",
    "protocols/registered/jqq/bin/filter-net",
    "protocols/registered/jqq/bin/filter-usb",
    "protocols/registered/jqq/bin/on-bind",
    "protocols/registered/jqq/bin/setnet",
    "protocols/registered/jqq/lib/command",
    "protocols/registered/jqq/lib/data-socket",
    "protocols/registered/jqq/lib/discovery",
    "protocols/registered/jqq/lib/fwupgrade",
    "protocols/registered/jqq/lib/log-events",
    "protocols/registered/jqq/lib/mfs-sim",
    "protocols/registered/jqq/lib/probe",
    "scripts/bin/log-try",
    "scripts/bin/logs",
    "scripts/bin/record",
    "scripts/bin/sim",
    "scripts/init/20-mcp",
    "scripts/lib/face-slots",
    "scripts/lib/ui",
};

// The manuals agents read by name under /doc/mcp.
const std::vector<std::string> manuals = {
    "device-agent-guide", "lua-guide",  "mcp", "mcp-agent-guide",     "mcp-client",    "mcp-internals",
    "profile-guide",      "user-guide", "zip", "stream-flow-control", "zip-mmap-plan",
};

// The pages people read with `help <name>` at /doc/<name>.
const std::vector<std::string> pages = {"connection-strings", "firmware", "fw-inspect", "upgrade"};

// Binary mode keeps line endings and NUL bytes as they are, which the exact comparisons rely on. A
// file that can't be opened records a failure naming its path, but the run goes on and the caller
// gets an empty string.
std::string read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    EXPECT_TRUE(in) << file;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A Lua file is published without its ".lua"; a data file (a marker) as it is named.
std::string on_disk(const std::string& path) {
    // The name is tried as listed first, so "families/tavrin/sim/jqq-device.lua" is opened
    // directly, while "scripts/lib/ask" isn't found and becomes "scripts/lib/ask.lua".
    std::filesystem::path file = std::filesystem::path(TAVRIN_SHIPPED_DIR) / path;
    // The += operator adds the suffix to the last name, where /= would add a new path component.
    // If neither name exists, read_bytes reports the one with the suffix.
    if (!std::filesystem::exists(file)) file += ".lua";
    return read_bytes(file);
}

// Picks the scripts, protocols and families records by path prefix and leaves the manuals and
// pages out. Declaration order is kept, so the result can be compared with the library list index
// by index.
std::vector<const infra::ShippedFile*> library_records() {
    std::vector<const infra::ShippedFile*> found;
    for (const auto* file : infra::declared_shipped_files())
        if (file->path.starts_with("scripts/") || file->path.starts_with("protocols/") ||
            file->path.starts_with("families/"))
            found.push_back(file);
    return found;
}

TEST(ShippedFiles, TheLibraryIsDeclaredInOrderWithItsExactBytes) {
    // The total takes in the manuals and pages too, which library_records drops. An extra file
    // declared outside the three prefixes would show up here and nowhere else in this test.
    EXPECT_EQ(shipped::file_count(), library.size() + manuals.size() + pages.size());
    auto records = library_records();
    // This has to be an ASSERT: the loop indexes records by positions in library, and a shorter
    // vector would be read past its end.
    ASSERT_EQ(records.size(), library.size());
    for (std::size_t i = 0; i < library.size(); ++i) {
        const infra::ShippedFile& file = *records[i];
        EXPECT_EQ(file.path, library[i]);
        EXPECT_EQ(file.content, on_disk(library[i])) << library[i];
        // disco-answer is the device half simulators run, not a command people type: it
        // carries no usage line or help.
        bool command = library[i].find("/bin/") != std::string::npos &&
                       library[i] != "protocols/registered/jqq/bin/disco-answer";
        // A file outside /bin/ may also open with a usage line, and then its record must carry it.
        // So "scripts/bin/connect" needs both usage and help, while a module whose text starts
        // with "-- usage:" needs a usage and an empty help.
        bool usage = command || on_disk(library[i]).starts_with("-- usage:");
        // Comparing the two emptiness flags checks both directions: a missing usage fails, and so
        // does one that turns up on a plain module.
        EXPECT_EQ(file.usage.empty(), !usage) << library[i];
        EXPECT_EQ(file.help.empty(), !command) << library[i];
    }
}

// Follows one real command through to its record, where the previous test only asks whether usage
// and help are empty. The start and end of the help are both checked, so a text cut off after its
// first line would fail.
TEST(ShippedFiles, CommandsCarryTheirUsageAndTheirWholeHelp) {
    const infra::ShippedFile* view = nullptr;
    for (const auto* file : library_records())
        if (file->path == "scripts/bin/view-struct") view = file;
    // Stops the test if no record has that path, since the lines below dereference the pointer.
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->usage, "<block> [cont] [plain] — show a directory of fields");
    EXPECT_TRUE(view->help.starts_with("Shows the fields of a block")) << view->help;
    EXPECT_TRUE(view->help.ends_with("instead of redrawing in place.")) << view->help;
    // The help is written over several comment lines in the script. Finding no newline and no "--"
    // shows that they were joined into one line and their comment marks removed.
    EXPECT_EQ(view->help.find('\n'), std::string_view::npos);
    EXPECT_EQ(view->help.find("--"), std::string_view::npos);
}

TEST(CommandHeader, ReadsTheTwoLinesAndTheHelpsContinuation) {
    struct Case {
        const char* content;
        const char* usage;
        const char* help;
    };
    // Help comes in two forms. Lines after "-- help:" are joined with one space, so "One" and
    // "two." give "One two.", and a bare "--", a line of code or the end of the text ends them. A
    // "--[[ help" block keeps its line breaks, blank lines and indentation up to "]]". Carriage
    // returns are dropped in both forms, and a usage line that isn't the first line doesn't count.
    const Case cases[] = {
        {"-- usage: <a> — do it\n-- help: Does it.\nlocal x = 1\n", "<a> — do it", "Does it."},
        {"-- usage: <a>\r\n-- help: One\r\n-- two.\r\nprint(1)\r\n", "<a>", "One two."},
        {"-- usage: <a>\n-- help: One\n--\n-- not help\n", "<a>", "One"},
        {"-- usage: <a>\n-- help: One\n-- two", "<a>", "One two"},
        {"-- usage: <a>\nlocal x\n", "<a>", ""},
        {"local x\n-- usage: <a>\n", "", ""},
        {"", "", ""},
        {"-- usage: <a>\n--[[ help\na <x>\n\n    a 1   one\n]]\nprint(1)\n", "<a>", "a <x>\n\n    a 1   one\n"},
        {"-- usage: <a>\r\n--[[ help\r\nx\r\n]]\r\n-- not help\r\n", "<a>", "x\n"},
    };
    for (const Case& c : cases) {
        auto header = shipped::read_command_header(c.content);
        // The content is printed on failure because the cases have no names of their own.
        EXPECT_EQ(header.usage, c.usage) << c.content;
        EXPECT_EQ(header.help, c.help) << c.content;
    }
}

// Runs the embed script as a separate CMake process, then turns the C++ text it writes back into
// bytes and compares them with the input.
TEST(EmbedScript, EveryByteSurvives) {
    infra::testing::TempDir dir;
    std::string all;
    // The counter is an int so that it can reach 256 and end the loop; an unsigned char would wrap
    // to 0. Appending single chars also keeps the NUL byte, which a C string would stop at.
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    // These characters mean something to CMake: the semicolon separates list items, ${x} is a
    // variable reference, and quotes and backslashes take part in escaping. With these 9 the
    // sample is 265 bytes long.
    all += "\r\n\"\\;${x}";
    std::filesystem::create_directories(dir / "d");
    // The stream is a temporary, so it's flushed and closed at the end of the statement, before
    // CMake reads the file.
    std::ofstream(dir / "d/all.bin", std::ios::binary) << all;
    std::ofstream(dir / "d/empty.lua", std::ios::binary);
    std::filesystem::create_directories(dir / "families/f/sim");
    std::ofstream(dir / "families/f/sim/s.lua", std::ios::binary);
    auto out = dir / "out.cpp";
    std::string command = std::string("\"") + TAVRIN_CMAKE + "\" -DROOT=" + dir.path().string() +
                          " -DFILES=d/all.bin,d/empty.lua,families/f/sim/s.lua -DOUTPUT=" + out.string() + " -P \"" +
                          TAVRIN_EMBED_SCRIPT + "\" > /dev/null";
    // Without a zero exit status there may be no output file, so the checks below would have
    // nothing to work on.
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string text = read_bytes(out);

    // Arrays are numbered in the order of FILES, so file_0 is all.bin. The capture runs to the
    // first closing brace, which is enough because the bytes are written as numbers.
    const auto array = infra::testing::Pattern("file_0\\[\\] = \\{([^}]*)\\}").search(text);
    ASSERT_TRUE(array);
    std::string decoded;
    // Only bytes written as 0x, two lowercase hex digits and a comma are matched, so "0x0a," gives
    // 10. A byte in another format would be skipped and the decoded string would come out too
    // short.
    for (const auto& hex : infra::testing::Pattern("0x([0-9a-f]{2}),").all((*array)[1]))
        decoded += static_cast<char>(std::stoi(hex[1], nullptr, 16));
    EXPECT_EQ(decoded, all);
    // The table entry states the length separately, here 265. The ".bin" suffix stays, since only
    // ".lua" is taken off.
    EXPECT_NE(text.find("{\"d/all.bin\", file_0, " + std::to_string(all.size()) + "}"), std::string::npos);
    // An empty file still gets an entry, with length 0, and d/empty.lua loses its suffix.
    EXPECT_NE(text.find("{\"d/empty\", file_1, 0}"), std::string::npos);
    // Family files are named by their file names, so theirs keep the suffix.
    EXPECT_NE(text.find("{\"families/f/sim/s.lua\", file_2, 0}"), std::string::npos);
}

// GoogleTest builds a new fixture for each TEST_F, so each test gets its own root. The tests never
// name the member: they reach the tree through the free functions in infra while it's alive.
class PublishedLibrary : public ::testing::Test {
protected:
    infra::Root root;
};

// The document tool serves a manual whole only up to 128 KiB.
TEST_F(PublishedLibrary, ManualsAreMarkdownValuesTheDocumentToolServesWhole) {
    for (const auto& name : manuals) {
        // Manuals have no suffix on disk, so they're read directly and not through on_disk.
        const std::string text = read_bytes(std::filesystem::path(TAVRIN_SHIPPED_DIR) / "doc/mcp" / name);
        // The placeholder turns a failed read into an ordinary mismatch that names the manual, and
        // the loop goes on to the next one.
        EXPECT_EQ(infra::unchecked::read(infra::path("/doc/mcp/" + name)).value_or("<unreadable>"), text) << name;
        EXPECT_TRUE(infra::is_value(infra::path("/doc/mcp/" + name))) << name;
        EXPECT_TRUE(text.starts_with("# ")) << name;
        // 131072 is 128 * 1024, and a manual of exactly that size still passes.
        EXPECT_LE(text.size(), 131072u) << name;
    }
    // Catches a manual that is published but not listed above. The pages get no such count,
    // because /doc also holds the help pages of commands, such as /doc/view-struct.
    EXPECT_EQ(infra::unchecked::list_names(infra::path("/doc/mcp")).size(), manuals.size());
    for (const auto& name : pages) {
        const std::string text = read_bytes(std::filesystem::path(TAVRIN_SHIPPED_DIR) / "doc" / name);
        EXPECT_EQ(infra::unchecked::read(infra::path("/doc/" + name)).value_or("<unreadable>"), text) << name;
    }
}

TEST_F(PublishedLibrary, ModulesAreTextAndCommandsAreScripts) {
    for (const auto& file : library) {
        auto address = infra::path("/" + file);
        EXPECT_EQ(infra::unchecked::read(address).value_or("<unreadable>"), on_disk(file)) << file;
        // The "/bin/" part of the path alone decides here, so disco-answer must be executable too,
        // although the record test exempts it from usage and help.
        EXPECT_EQ(infra::is_executable(address), file.find("/bin/") != std::string::npos) << file;
    }
    // The caption is the command's whole usage line. The page under /doc is put together from the
    // command's name, the usage up to the dash, a blank line and the help.
    infra::Meta view = infra::unchecked::stat(infra::path("/scripts/bin/view-struct"));
    EXPECT_EQ(view.caption, "<block> [cont] [plain] — show a directory of fields");
    EXPECT_EQ(view.section, "commands");
    EXPECT_TRUE(infra::unchecked::read(infra::path("/doc/view-struct"))
                    .value_or("")
                    .starts_with("view-struct <block> [cont] [plain]\n\nShows the fields of a block"));
    EXPECT_TRUE(infra::exists(infra::path("/doc/edit-struct")));
    EXPECT_TRUE(infra::exists(infra::path("/doc/settings")));
    // The counterpart for a plain module: with no usage line its caption is empty, and no page is
    // made for it.
    EXPECT_EQ(infra::unchecked::stat(infra::path("/scripts/lib/ask")).caption, "");
    EXPECT_FALSE(infra::exists(infra::path("/doc/ask")));
}

}  // namespace
