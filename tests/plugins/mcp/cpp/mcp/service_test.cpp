// The MCP service kind: create's options in the order they are checked, the token file's
// rules, the port text, what an instance publishes and what dropping it takes away.
#include "plugins/mcp/cpp/mcp/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "infra/exec/access.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/session.hpp"
#include "infra/plugins/instances.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "tests/infra/tree_fixture.hpp"

namespace mcp {
namespace {

namespace fs = std::filesystem;

// What stands at the token path: a regular file of mode 0600, nothing at all, a FIFO, or a regular
// file of mode 0644 that others may read.
enum class File { contents, missing, fifo, shared };

struct TokenFile {
    File kind = File::contents;
    // Forty characters lie within the accepted 32 to 256, so a test that does not care about the
    // token can use the default.
    std::string bytes = std::string(40, 't');
};

class ServiceTest : public infra::testing::TreeTest {
protected:
    void SetUp() override {
        infra::run_startups(infra::Startup::boot);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Returns the path even when nothing was created there. The counter gives each call a new
    // name, token-1 and then token-2, so files of one test do not overwrite each other.
    std::string token_file(const TokenFile& file) {
        const fs::path at = dir / ("token-" + std::to_string(++files));
        switch (file.kind) {
        case File::missing: break;
        // Nobody opens the writing end, so a create that did a plain blocking open for reading
        // would hang here instead of refusing.
        case File::fifo: EXPECT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
        case File::contents:
        case File::shared:
            // The temporary stream closes at the end of this statement, so the bytes are written
            // out before the mode is set. The mode is set by chmod because the mode at creation
            // depends on the umask.
            std::ofstream(at, std::ios::binary) << file.bytes;
            ::chmod(at.c_str(), file.kind == File::shared ? 0644 : 0600);
            break;
        }
        return at.string();
    }

    // The instance's address, or the create's refusal.
    infra::Result<std::string> create(std::vector<std::string> options, const TokenFile& file = {}) {
        // The option list is a copy, so its strings can be moved into the words.
        std::vector<std::string> words = {"create"};
        for (std::string& option : options) {
            // The @ stands for a file made on the spot. It is made only when the option is
            // present, so a case without it leaves no file behind.
            if (option == "--token-file=@") option = "--token-file=" + token_file(file);
            words.push_back(std::move(option));
        }
        std::string id;
        return INFRA_TRY(infra::make_instance("/services", "mcp", id, infra::path("/"), words)).str();
    }

    // A failed read comes back as its error in angle brackets, so a comparison fails with the
    // reason in view instead of dereferencing an empty result.
    std::string value(const std::string& at, const char* name) {
        auto text = infra::unchecked::read(infra::path(at) / name);
        return text ? *text : "<" + text.error() + ">";
    }

    // The process id keeps test processes that run side by side apart. Tests within one process
    // reuse the name, which is why TearDown removes the directory.
    const fs::path dir = fs::temp_directory_path() / ("mcp-service-" + std::to_string(::getpid()));
    int files = 0;
};

struct OptionCase {
    const char* what;
    std::vector<std::string> options;
    TokenFile file;
    std::optional<std::string> refusal;  // none: made
    // Looked at only when the create succeeds. A case that leaves it out expects user, the level
    // given without --control.
    const char* privilege = "user";
};

// Each row has one outcome, either the exact refusal or the privilege the instance publishes.
// Where a row breaks two rules, as root without control together with a missing file, the refusal
// shows which check runs first.
TEST_F(ServiceTest, CreateChecksItsOptionsInOrder) {
    const std::string control_first = "MCP elevated privilege requires --control";
    const std::string no_file = "MCP needs --token-file=<OS file containing a random bearer token>";
    const std::string unopened = "could not open MCP token file";
    const std::string too_long = "MCP token file exceeds 256 bytes";
    const std::string not_private = "MCP token file must be private to this user \u2014 chmod 600 it";
    const std::string bad_token = "MCP token must have at least 32 characters and no line breaks";
    const std::string bad_port = "MCP --port must be an integer in 0..65535 (0 chooses a free port)";
    // The 256-byte limit counts the file as it stands, line end included: 254 bytes and CRLF make
    // 256 and pass, 256 and CRLF make 258 and fail. The minimum counts what is left without the
    // line end: 31 bytes and a line feed make 32 in the file but a token of 31, which is refused.
    // A FIFO is refused as not private although its mode is 0600, so the mode alone does not
    // decide.
    const std::vector<OptionCase> cases = {
        {"no option but the file", {"--port=0", "--token-file=@"}, {}, std::nullopt, "user"},
        {"control gives root", {"--port=0", "--token-file=@", "--control"}, {}, std::nullopt, "root"},
        {"an alias of root",
         {"--port=0", "--token-file=@", "--control", "--privilege=superuser"},
         {},
         std::nullopt,
         "root"},
        {"an alias of poweruser",
         {"--port=0", "--token-file=@", "--control", "--privilege=service"},
         {},
         std::nullopt,
         "poweruser"},
        {"user with control",
         {"--port=0", "--token-file=@", "--control", "--privilege=operator"},
         {},
         std::nullopt,
         "user"},
        {"an unknown level",
         {"--port=0", "--token-file=@", "--privilege=admin"},
         {},
         "MCP --privilege must be user, poweruser or root"},
        {"root without control, before the file is read",
         {"--port=0", "--token-file=@", "--privilege=root"},
         {File::missing},
         control_first},
        {"no token file", {"--port=0"}, {}, no_file},
        {"an empty token file name", {"--port=0", "--token-file="}, {}, no_file},
        {"a missing file", {"--port=0", "--token-file=@"}, {File::missing}, unopened},
        {"a FIFO", {"--port=0", "--token-file=@"}, {File::fifo}, not_private},
        {"mode 0644", {"--port=0", "--token-file=@"}, {File::shared}, not_private},
        {"31 bytes", {"--port=0", "--token-file=@"}, {File::contents, std::string(31, 't')}, bad_token},
        {"32 bytes", {"--port=0", "--token-file=@"}, {File::contents, std::string(32, 't')}, std::nullopt},
        {"256 bytes", {"--port=0", "--token-file=@"}, {File::contents, std::string(256, 't')}, std::nullopt},
        {"257 bytes", {"--port=0", "--token-file=@"}, {File::contents, std::string(257, 't')}, too_long},
        {"254 bytes and CRLF",
         {"--port=0", "--token-file=@"},
         {File::contents, std::string(254, 't') + "\r\n"},
         std::nullopt},
        {"256 bytes and CRLF",
         {"--port=0", "--token-file=@"},
         {File::contents, std::string(256, 't') + "\r\n"},
         too_long},
        {"31 bytes and a line feed",
         {"--port=0", "--token-file=@"},
         {File::contents, std::string(31, 't') + "\n"},
         bad_token},
        {"an inner line feed",
         {"--port=0", "--token-file=@"},
         {File::contents, std::string(20, 't') + "\n" + std::string(20, 't')},
         bad_token},
        {"port 65536", {"--port=65536", "--token-file=@"}, {}, bad_port},
        {"port -1", {"--port=-1", "--token-file=@"}, {}, bad_port},
        {"an empty port", {"--port=", "--token-file=@"}, {}, bad_port},
        {"port +1", {"--port=+1", "--token-file=@"}, {}, bad_port},
        {"port 8765x", {"--port=8765x", "--token-file=@"}, {}, bad_port},
        {"port with a blank", {"--port= 1", "--token-file=@"}, {}, bad_port},
        {"port -0", {"--port=-0", "--token-file=@"}, {}, std::nullopt},
    };
    // Instances made here stay alive until the loop is over. Port 0 gives each its own port, so
    // they do not collide.
    for (const OptionCase& c : cases) {
        auto made = create(c.options, c.file);
        if (c.refusal) {
            // Should a create succeed against expectation, its address is shown, since error() is
            // meant for a refusal.
            EXPECT_EQ(made ? "<made " + *made + ">" : made.error(), *c.refusal) << c.what;
            continue;
        }
        // gtest evaluates the streamed text only when the assertion fails, so error() is not
        // called on a success.
        ASSERT_TRUE(made) << c.what << ": " << made.error();
        EXPECT_EQ(value(*made, "privilege"), c.privilege) << c.what;
    }
    // Nine rows of the table have no refusal. A new accepted row must raise this number.
    EXPECT_EQ(infra::list_instances("/services").size(), 9u) << "no refused create left an instance";
}

TEST_F(ServiceTest, AnInstancePublishesItsEndpointAndDropTakesItAway) {
    auto made = create({"--port=0", "--token-file=@", "--control"});
    ASSERT_TRUE(made) << made.error();
    const std::string endpoint = value(*made, "endpoint");
    ASSERT_TRUE(endpoint.starts_with("http://127.0.0.1:")) << endpoint;
    ASSERT_TRUE(endpoint.ends_with("/mcp"));
    const std::string port = endpoint.substr(17, endpoint.size() - 21);
    ASSERT_TRUE(parse_port(port));
    // parse_port also accepts 0, so the test for greater than zero is what shows that a real port
    // was published.
    EXPECT_GT(*parse_port(port), 0) << "port 0 publishes the port chosen";
    EXPECT_EQ(value(*made, "access"), "observer; control available");
    EXPECT_EQ(value(*made, "protocols"), "2025-03-26 2025-06-18 2025-11-25");
    EXPECT_TRUE(infra::unchecked::stat(infra::path(*made) / "endpoint").readonly);

    // The port is held: a second service on it is refused by the server.
    EXPECT_EQ(create({"--port=" + port, "--token-file=@"}).error(), "could not bind MCP loopback port");

    // Instances are released by name, the last part of the address, and their nodes go with them.
    ASSERT_TRUE(infra::release_instance("/services", infra::path(*made).name()));
    EXPECT_FALSE(infra::exists(infra::path(*made) / "endpoint"));
    auto again = create({"--port=" + port, "--token-file=@"});
    EXPECT_TRUE(again) << "the dropped service let its port go: " << again.error();
    // The second create leaves out --control, so its access text lacks the control part.
    EXPECT_EQ(value(*again, "access"), "observer");
}

// Without --privilege, --control would give root, but here it is quietly lowered to the creator's
// poweruser. Asking for root outright is refused, and asking for the creator's own level is
// allowed.
TEST_F(ServiceTest, AgentsGetNoMoreThanTheirCreatorsLevel) {
    infra::Session creator(infra::Session::Config{.name = "creator", .capacity = 16});
    creator.context().privilege->store(infra::Privilege::poweruser);
    // From here to the restore, create runs on behalf of this session, and the level comes from
    // it.
    const std::string_view previous = infra::swap_current_session(creator.address());
    auto lowered = create({"--port=0", "--token-file=@", "--control"});
    auto refused = create({"--port=0", "--token-file=@", "--control", "--privilege=root"});
    auto own = create({"--port=0", "--token-file=@", "--control", "--privilege=poweruser"});
    // Restored before the first ASSERT, which returns from the test on failure. Otherwise the
    // current session would still name a creator already destroyed.
    infra::restore_current_session(previous);
    ASSERT_TRUE(lowered) << lowered.error();
    EXPECT_EQ(value(*lowered, "privilege"), "poweruser");
    EXPECT_EQ(refused.error(), "an MCP service cannot give agents more than your own level (poweruser)");
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(value(*own, "privilege"), "poweruser");
}

TEST_F(ServiceTest, ATokenFileStaysRootsWhileItsServiceLives) {
    // The path is made by hand rather than through @, because the test has to name the same file
    // again later.
    const std::string token = token_file({});
    const std::string refusal = token + ": the program's own files need root";
    // A bare context at user level, enough to ask the host path check directly without a session.
    infra::ExecContext user;
    user.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
    auto made = create({"--port=0", "--token-file=" + token, "--control"});
    ASSERT_TRUE(made) << made.error();
    // The file belongs to this very user and is readable by mode, so the refusal can come only
    // from the protection the live service puts on it.
    EXPECT_EQ(infra::testing::error_of(infra::check_host_path(user, token, infra::AccessOp::read)), refusal);

    // Below root, a service of one's own is no road to another's token.
    infra::Session creator(infra::Session::Config{.name = "creator", .capacity = 16});
    creator.context().privilege->store(infra::Privilege::user);
    const std::string_view previous = infra::swap_current_session(creator.address());
    // The refusal has the same text as the direct check, so create applies the creator's level to
    // the token file too.
    auto borrowed = create({"--port=0", "--token-file=" + token});
    infra::restore_current_session(previous);
    EXPECT_EQ(infra::testing::error_of(borrowed), refusal);

    ASSERT_TRUE(infra::release_instance("/services", infra::path(*made).name()));
    // The protection ends with the instance: the same question from the same context now passes.
    EXPECT_TRUE(infra::check_host_path(user, token, infra::AccessOp::read)) << "the dropped service let it go";
}

TEST_F(ServiceTest, TheKindAndTheStartUpStatusArePublished) {
    // The fixture runs only the boot startups itself, and at this point the status is still
    // pending, with error and endpoint present but empty.
    EXPECT_EQ(value("/startup/mcp", "state"), "pending");
    EXPECT_EQ(value("/startup/mcp", "error"), "");
    EXPECT_EQ(value("/startup/mcp", "endpoint"), "");
    EXPECT_TRUE(value("/services/registered/mcp", "info").starts_with("MCP in this running ZAQ process."));
    EXPECT_EQ(infra::unchecked::stat(infra::path("/services/registered/mcp/info")).caption, "MCP HTTP service");
    EXPECT_EQ(value("/settings/mcp", "port"), "8765");
    EXPECT_EQ(value("/settings/mcp/transcript", "detail"), "summary");
    // The setting holds the text as written, with the environment variable not expanded.
    EXPECT_EQ(value("/settings/mcp", "host-folders"), "$XDG_DATA_HOME/tavrin-console/agent");
}

// The whole text must be decimal digits with at most a leading minus, and the value must fit
// 0..65535. So -0 is 0 and 000080 is 80, not octal, while 0x10 is refused. Twenty nines exceed
// even 64 bits and must give nullopt, not a wrapped number.
TEST(ParsePort, TakesOnlyWholeDecimalTextsInRange) {
    struct Case {
        const char* text;
        std::optional<int> port;
    };
    // Each entry spells out Case because a range-for cannot deduce the element type from nested
    // braces.
    for (const Case& c :
         {Case{"0", 0}, Case{"-0", 0}, Case{"8765", 8765}, Case{"65535", 65535}, Case{"000080", 80},
          Case{"65536", std::nullopt}, Case{"-1", std::nullopt}, Case{"", std::nullopt}, Case{"-", std::nullopt},
          Case{"+1", std::nullopt}, Case{" 1", std::nullopt}, Case{"1 ", std::nullopt}, Case{"8765x", std::nullopt},
          Case{"99999999999999999999", std::nullopt}, Case{"0x10", std::nullopt}})
        EXPECT_EQ(parse_port(c.text), c.port) << '"' << c.text << '"';
}

}  // namespace
}  // namespace mcp
