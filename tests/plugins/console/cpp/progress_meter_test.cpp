/*
 * Checks how console::fit_progress_line squeezes a progress line into fewer columns. Both tests
 * build a full line with infra::progress_bar_line, fit it to a smaller width, then measure the
 * result with menu::width or count its bar cells. The bar gives way first and the label after it,
 * while the percentage and the amounts stay.
 */
#include "plugins/console/cpp/progress_meter.hpp"

#include <string>

#include <gtest/gtest.h>

#include "plugins/console/cpp/repl/menu.hpp"

namespace {

namespace menu = console::menu;

// A probe sweep's line at a 60-column terminal: the words with the numbers must stay.
TEST(ProgressLine, ANarrowTerminalShortensTheBarAndKeepsHowFarItHasGot) {
    // 12 of 40 is 30%, the figure each shortened line must still show.
    const std::string line = infra::progress_bar_line("probing 2 to 41, 0 found", 12, 40, "addresses");
    ASSERT_GT(menu::width(line), 60u) << "the case needs a line wider than the terminal";
    struct Case {
        const char* what;
        std::size_t columns;
        const char* opens;
    } cases[] = {{"a little short", 79, "probing 2 to 41, 0 found \033[90m█"},
                 {"too narrow for a bar", 60, "probing 2 to 41, 0 found \033[90m\033[0m  30%"},
                 {"the label gives way", 50, "probing 2 to 4…"}};
    for (const Case& c : cases) {
        const std::string fitted = console::fit_progress_line(line, c.columns);
        EXPECT_LE(menu::width(fitted), c.columns) << c.what;
        EXPECT_NE(fitted.find("12 addresses of 40 addresses"), std::string::npos) << c.what << ": " << fitted;
        EXPECT_NE(fitted.find("30%"), std::string::npos) << c.what << ": " << fitted;
        EXPECT_TRUE(fitted.starts_with(c.opens)) << c.what << ": " << fitted;
    }
    // A line that fits is left as it is.
    EXPECT_EQ(console::fit_progress_line(line, 200), line);
}

TEST(ProgressLine, AShortenedBarKeepsItsShareFilled) {
    const std::string line = infra::progress_bar_line("Copying", 50, 100, "B");
    const std::size_t wide = menu::width(line);
    // Twelve columns fewer leave a bar of twelve cells, and 50 of 100 fills six of them.
    const std::string fitted = console::fit_progress_line(line, wide - 12);
    std::size_t full = 0, empty = 0;
    // A block character is several bytes long, but stepping one byte on cannot match inside it, so
    // each cell counts once.
    for (std::size_t at = fitted.find("█"); at != std::string::npos; at = fitted.find("█", at + 1)) ++full;
    for (std::size_t at = fitted.find("░"); at != std::string::npos; at = fitted.find("░", at + 1)) ++empty;
    EXPECT_EQ(full + empty, 12u) << fitted;
    EXPECT_EQ(full, 6u) << fitted;
    const std::string done = console::fit_progress_line(infra::progress_bar_line("Copying", 100, 100, "B"), wide - 12);
    EXPECT_EQ(done.find("░"), std::string::npos) << "a finished bar stays full: " << done;
}

}  // namespace
