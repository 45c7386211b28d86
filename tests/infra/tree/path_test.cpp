/*
 * Checks address texts and the path values built on them. Texts are normalised, split, joined and
 * resolved, with the normal form also compared against a simple model over thousands of generated
 * inputs. Path values add a binding, which is kept while an address stays inside the bound
 * directory, and the replacement of "/tty/self" by the calling thread's session. The last part
 * reads "key: value" lines out of a text.
 */
#include "infra/tree/path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using infra::path;

// Sets the thread's session for one scope and puts the earlier one back at its end. Nested scopes
// have to end innermost first, which block scoping gives.
struct SessionScope {
    explicit SessionScope(std::string_view s) : previous(infra::swap_current_session(s)) {}
    ~SessionScope() { infra::restore_current_session(previous); }
    // Only a view, which is enough because session texts are interned and outlive the string they
    // were set from.
    std::string_view previous;
};

// A leading slash is kept, and ".." cannot climb above it: "/../x" is "/x". A relative text keeps
// the ".." it cannot take back, and one that cancels out entirely becomes "" where an absolute one
// becomes "/". Bytes other than slashes and dots pass through untouched.
TEST(PathText, NormalisesToOneForm) {
    // In "../a/../../b" the first ".." stays, "a" is taken back by the next one, and the third has
    // only a ".." before it and stays too, giving "../../b".
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {".", ""},
        {"a/..", ""},
        {"/", "/"},
        {"//", "/"},
        {"/.", "/"},
        {"/..", "/"},
        {"a//b/", "a/b"},
        {"a/b/", "a/b"},
        {"/a//b", "/a/b"},
        {"../../x", "../../x"},
        {"/a/../../x", "/x"},
        {"/a/./b/../c", "/a/c"},
        {"/../x", "/x"},
        {"../a/../../b", "../../b"},
        {"a/b/../../..", ".."},
        {"./a/./", "a"},
        {"/a b/c:d/\xc3\xa9", "/a b/c:d/\xc3\xa9"},
        {"...", "..."},
    };
    for (auto [in, want] : cases) EXPECT_EQ(infra::normalize_path_text(in), want) << "input '" << in << "'";
}

// Text that is nearly normal: each case differs from a normal address by one thing a
// quick check for normal form could miss, or is normal though it looks otherwise.
TEST(PathText, NearlyNormalTextIsNormalisedAndNormalTextKept) {
    // Dots count only when they make up the whole segment, "." or "..". Names such as "...", ".x",
    // "x.." and "..b" are ordinary and must come through unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"/.", "/"},
        {"/..", "/"},
        {"a/.", "a"},
        {"a/..", ""},
        {"/a/.", "/a"},
        {"/a/..", "/"},
        {"./a", "a"},
        {"../a", "../a"},
        {"//a", "/a"},
        {"/a//b", "/a/b"},
        {"/a/", "/a"},
        {"a/", "a"},
        {"/./", "/"},
        {"x/./y", "x/y"},
        {"/a/b/.", "/a/b"},
        {"/a/b/..", "/a"},
        {".x", ".x"},
        {"/.x", "/.x"},
        {"/a/...", "/a/..."},
        {"/a/.../b", "/a/.../b"},
        {"a/..b", "a/..b"},
        {"/..x", "/..x"},
        {"/x..", "/x.."},
        {"/x.", "/x."},
        {"/a/.b/..c", "/a/.b/..c"},
        {"..", ".."},
        {"...", "..."},
        {"/...", "/..."},
        {"/a", "/a"},
        {"a", "a"},
        {"a/b", "a/b"},
        {"/dev/live/0", "/dev/live/0"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(infra::normalize_path_text(in), want) << "input '" << in << "'";
}

// A plain model of normal form: a stack of segments where ".." takes back the last one
// that is not "..".
std::string stacked(std::string_view text) {
    const bool absolute = !text.empty() && text[0] == '/';
    std::vector<std::string_view> kept;
    for (auto s : infra::split_path(text)) {
        if (s == ".") continue;
        // A ".." already kept is not a name that can be taken back, so in a relative text a
        // further one is added after it.
        if (s == ".." && !kept.empty() && kept.back() != "..") {
            kept.pop_back();
        } else if (s != ".." || !absolute) {
            // Reached by a name, or by a ".." with nothing to take back in a relative text. In an
            // absolute text such a ".." is dropped: "/a/../../x" keeps "a", takes it back, drops
            // the second ".." and ends as "/x".
            kept.push_back(s);
        }
    }
    std::string out;
    for (auto s : kept) {
        // An absolute text gets a slash before each segment, a relative one only between segments.
        if (absolute || !out.empty()) out += '/';
        out += s;
    }
    // With no segment left, an absolute text still needs its slash, while a relative one is the
    // empty text.
    return absolute && out.empty() ? std::string("/") : out;
}

// Every text of up to five pieces from slashes, dots and names, against the model.
TEST(PathText, NormalisesEveryShortTextAsAStackOfSegmentsWould) {
    const std::string_view pieces[] = {"/", "a", ".", "..", "...", ".x", "x."};
    std::size_t checked = 0;
    std::vector<std::size_t> at;
    for (std::size_t length = 0; length <= 5; ++length) {
        // One index into the pieces for each position, counted up like the digits of a number in
        // base 7.
        at.assign(length, 0);
        for (;;) {
            std::string text;
            for (auto i : at) text += pieces[i];
            EXPECT_EQ(infra::normalize_path_text(text), stacked(text)) << "input '" << text << "'";
            ++checked;
            // Adds one to the counter: a digit that reaches 7 goes back to 0 and carries into the
            // next. When the carry runs past the last digit, this length is done. Length 0 checks
            // the empty text once and stops here at once.
            std::size_t k = 0;
            while (k < length && ++at[k] == std::size(pieces)) at[k++] = 0;
            if (k == length) break;
        }
    }
    // 1 + 7 + 49 + 343 + 2401 + 16807 = 19608 texts, so a loop that ended early would be noticed.
    EXPECT_GT(checked, 19000u);
}

// Longer texts, against the model: two marks (a slash before a slash, "." or "..", or the
// same looking so in a name) after names of every length up to past two blocks of sixteen
// bytes, so that each mark falls at every place in the blocks the text is read in, at a
// block's edge and in the last one that overlaps the one before it.
TEST(PathText, NormalisesLongTextsAsAStackOfSegmentsWould) {
    const std::string_view marks[] = {"/", "//", "/.", "/./", "/..", "/../", "/.x", "/..x", "/...", "/x/.."};
    // 36 characters, more than the longest lead of 33, so substr never comes out shorter than the
    // length asked for.
    const std::string name = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::size_t checked = 0;
    for (std::size_t lead = 0; lead <= 33; ++lead)
        for (auto first : marks)
            for (auto second : marks)
                for (std::size_t between : {0, 1, 7, 8, 9, 15, 16, 17})
                    for (std::string_view start : {"/", ""}) {
                        const std::string text = std::string(start) + name.substr(0, lead) + std::string(first) +
                                                 name.substr(0, between) + std::string(second);
                        // Stops at the first mismatch, since one mistake could otherwise be
                        // reported for thousands of texts.
                        ASSERT_EQ(infra::normalize_path_text(text), stacked(text)) << "input '" << text << "'";
                        ++checked;
                    }
    // 34 leads, 10 first marks, 10 second marks, 8 gaps and 2 starts: 54400 texts.
    EXPECT_EQ(checked, 34u * 10 * 10 * 8 * 2);
}

TEST(PathText, DeepAddressesNormaliseLikeShallowOnes) {
    std::string deep, want;
    for (int i = 0; i < 40; ++i) deep += "/s" + std::to_string(i);
    for (int i = 0; i < 37; ++i) want += "/s" + std::to_string(i);
    // From 40 segments the first ".." leaves 39, "x" makes 40 and the next ".." takes it back. The
    // last two take s38 and s37, so s0 to s36 remain, the 37 in want.
    EXPECT_EQ(infra::normalize_path_text(deep + "/../x/../../.."), want);
    EXPECT_EQ(infra::normalize_path_text(deep + std::string(200, '/') + "."), deep);
    std::string climbing;
    for (int i = 0; i < 30; ++i) climbing += "../";
    // None of the 30 leading ".." has a name to take back, so the text is in normal form already
    // and comes back as it was.
    EXPECT_EQ(infra::normalize_path_text(climbing + "a"), climbing + "a");
}

TEST(PathText, SplitsIntoSegmentsWithoutEmptyOnes) {
    EXPECT_TRUE(infra::split_path("").empty());
    EXPECT_TRUE(infra::split_path("/").empty());
    EXPECT_EQ(infra::split_path("//a///b/"), (std::vector<std::string_view>{"a", "b"}));
}

TEST(PathText, JoinsWithExactlyOneSlash) {
    // Slashes at the seam are merged into one, and a right side of "" or "/" adds nothing. A left
    // side of "/" counts as empty, which is why "/" joined with "" gives "" and not "/".
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"", "x", "/x"},  {"/", "x", "/x"},  {"/a", "/b", "/a/b"}, {"/a/", "b", "/a/b"},
        {"/a", "", "/a"}, {"/a", "/", "/a"}, {"/", "", ""},
    };
    for (auto [l, r, want] : cases) EXPECT_EQ(infra::join_path_text(l, r), want) << l << " + " << r;
}

// An empty text means the base itself, an absolute one ignores the base, and the result is
// normalised in each case, including what came from the base.
TEST(PathText, ResolvesAgainstABase) {
    EXPECT_EQ(infra::resolve_path_text("/a", ""), "/a");
    EXPECT_EQ(infra::resolve_path_text("/a", "/b"), "/b");
    EXPECT_EQ(infra::resolve_path_text("/a/b", "../c"), "/a/c");
    EXPECT_EQ(infra::resolve_path_text("/a//b/", "./c/"), "/a/b/c");
}

TEST(PathText, RelativeTextLeadsFromBaseToTarget) {
    // Leading segments shared by both sides are dropped, each one left in the base becomes "..",
    // and the rest of the target follows: from "/a/b" to "/a/c/d" only "b" is left over, giving
    // "../c/d". A relative target is first resolved against the base, so "../../.." from "/a/b"
    // means the root and comes out as "../..".
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"/a/b", "/a/c/d", "../c/d"}, {"/a", "x", "x"},
        {"/a/b", "/a", ".."},         {"/a/b", "/a/b", "."},
        {"/", "/x/y", "x/y"},         {"/a/b/c", "/d", "../../../d"},
        {"a", "../b", "../b"},        {"/a/b", "../../..", "../.."},
    };
    for (auto [base, target, want] : cases)
        EXPECT_EQ(infra::relative_text(base, target), want) << base << " -> " << target;
}

TEST(PathValue, NameParentAndSplit) {
    // A path built from nothing is the root, but one built from an empty text is an empty relative
    // path and not the root.
    EXPECT_EQ(path().str(), "/");
    EXPECT_TRUE(path("/").is_root());
    EXPECT_FALSE(path("").is_root());
    EXPECT_EQ(path("/").name(), "");
    EXPECT_EQ(path("/").parent().str(), "/");
    EXPECT_EQ(path("/a").parent().str(), "/");
    // The parent of a relative path with one segment is "/", not the empty path, so walking up
    // ends at the root from there as well.
    EXPECT_EQ(path("a").parent().str(), "/");
    EXPECT_EQ(path("a/b").parent().str(), "a");
    EXPECT_EQ(path("/a/b").name(), "b");
    EXPECT_EQ(path("a").name(), "a");

    // The root has no name to split off, so there is no result. The empty path does split, into
    // "/" and an empty name.
    EXPECT_FALSE(infra::split_parent(path("/")));
    auto split = infra::split_parent(path("/a/b"));
    ASSERT_TRUE(split);
    EXPECT_EQ(split->first.str(), "/a");
    EXPECT_EQ(split->second, "b");
    auto empty = infra::split_parent(path(""));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->first.str(), "/");
    EXPECT_EQ(empty->second, "");
}

TEST(PathValue, AppendingJoinsThenNormalises) {
    // Unlike std::filesystem::path, appending a text with a leading slash does not replace the
    // left side.
    EXPECT_EQ((path("/a") / "/b").str(), "/a/b");
    EXPECT_EQ((path("/") / "").str(), "/");
    EXPECT_EQ((path("") / "x").str(), "/x");
    EXPECT_EQ((path("/a/b") / "../c").str(), "/a/c");
    EXPECT_EQ((path("a") / "").str(), "a");
    path p("/m");
    p /= "x/./y";
    EXPECT_EQ(p.str(), "/m/x/y");
}

TEST(PathValue, ResolveAgainstKeepsOrTakesTheBinding) {
    auto binding = std::make_shared<path::Binding>();
    binding->address = "/m";
    // The binding covers the directory "/m" and whatever lies below it. Resolving against this
    // base passes it on only when the result is still inside.
    const path base = path("/m").with_binding(binding);

    EXPECT_EQ(infra::resolve_against(path("x"), base).binding(), binding);
    EXPECT_EQ(infra::resolve_against(path(""), base).binding(), binding);
    EXPECT_EQ(infra::resolve_against(path("/m"), base).binding(), binding);
    // Plain prefix comparison would let "/mx" pass as inside "/m"; the match has to end at a
    // segment.
    EXPECT_EQ(infra::resolve_against(path("/mx"), base).binding(), nullptr);
    EXPECT_EQ(infra::resolve_against(path(".."), base).binding(), nullptr);

    auto own = std::make_shared<path::Binding>();
    own->address = "/elsewhere";
    const path bound = path("q").with_binding(own);
    auto r = infra::resolve_against(bound, base);
    EXPECT_EQ(r.str(), "/m/q");
    EXPECT_EQ(r.binding(), own);  // the address's own binding wins, even for a text from the base

    auto root_bound = std::make_shared<path::Binding>();
    root_bound->address = "/";
    const path rb = path("/").with_binding(root_bound);
    // A binding at "/" needs care in the segment match, since its address already ends in the
    // slash that elsewhere follows the prefix. It covers any absolute address.
    EXPECT_EQ(infra::resolve_against(path("/any/where"), rb).binding(), root_bound);

    EXPECT_EQ(infra::binding_base(path("/x")).str(), "/");
    const path deep = path("/m/a/b").with_binding(binding);
    // Leads from an address back to the directory its binding stands for, "/m" here, and keeps the
    // binding on it. An address without a binding gives "/".
    auto bb = infra::binding_base(deep);
    EXPECT_EQ(bb.str(), "/m");
    EXPECT_EQ(bb.binding(), binding);
    EXPECT_EQ((deep / "c").binding(), binding);
    EXPECT_EQ(deep.parent().binding(), binding);
}

// Messy text against a bound base: normalised as any text, and bound while it stays in
// the bound directory.
TEST(PathValue, MessyTextAgainstABoundBaseIsBoundOnlyInside) {
    auto binding = std::make_shared<path::Binding>();
    binding->address = "/m";
    const path base = path("/m").with_binding(binding);
    // What counts is where the normalised result lies, not the way there: "../m/x" leaves "/m" and
    // comes back, so it is bound, while "a/../.." ends at "/" and is not.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"a//b/", "/m/a/b", true},    {"./a/./b/.", "/m/a/b", true}, {"x/..", "/m", true},
        {"../m/x", "/m/x", true},     {"//m/.", "/m", true},         {"/m//x/", "/m/x", true},
        {"/../../m/y", "/m/y", true}, {"a/../..", "/", false},       {"..//../..", "/", false},
        {"/m/../mx", "/mx", false},   {"../mx/", "/mx", false},
    };
    for (auto [text, want, bound] : cases) {
        const path resolved = infra::resolve_against(path(text), base);
        EXPECT_EQ(resolved.str(), want) << "input '" << text << "'";
        EXPECT_EQ(resolved.binding() != nullptr, bound) << "input '" << text << "'";
    }
}

// In an absolute address "/tty/self" is replaced by the thread's session when the path is made,
// also when "self" arrives by appending or behind a ".". The relative "tty/self" is left alone.
TEST(CurrentSession, SelfStandsForTheThreadsSession) {
    {
        SessionScope s("/tty/7");
        EXPECT_EQ(path("/tty/self").str(), "/tty/7");
        EXPECT_EQ(path("/tty/./self/a").str(), "/tty/7/a");
        EXPECT_EQ(path("/tty/self/../x").str(), "/tty/x");
        EXPECT_EQ(path("tty/self").str(), "tty/self");
        EXPECT_EQ((path("/tty") / "self").str(), "/tty/7");
        EXPECT_EQ((path("/tty") / "self/a").str(), "/tty/7/a");
        EXPECT_EQ(infra::current_session(), "/tty/7");

        std::string other_thread;
        // The session belongs to one thread. The new thread has none, so its "self" stays as
        // written even though the outer scope is still open.
        std::thread([&] { other_thread = path("/tty/self").str(); }).join();
        EXPECT_EQ(other_thread, "/tty/self");
    }
    EXPECT_EQ(infra::current_session(), "");
    EXPECT_EQ(path("/tty/self").str(), "/tty/self");
}

TEST(CurrentSession, NestedSwapsRestoreTheOuterSession) {
    SessionScope outer("/tty/1");
    {
        // The trailing slash must not show in the replaced address, which is "/tty/2/out" with a
        // single slash.
        SessionScope inner("/tty/2/");
        EXPECT_EQ(path("/tty/self/out").str(), "/tty/2/out");
    }
    EXPECT_EQ(infra::current_session(), "/tty/1");
    // Interned: the view outlives the text it was made from.
    std::string temporary = "/tty/temp";
    auto previous = infra::swap_current_session(temporary);
    // Exactly as long as "/tty/temp", so a session that merely pointed into this string would now
    // read as the new text.
    temporary.assign("garbage!!");
    EXPECT_EQ(infra::current_session(), "/tty/temp");
    // No SessionScope holds this swap, so it is put back by hand.
    infra::restore_current_session(previous);
}

TEST(LineFields, FindsTrimmedNonEmptyValues) {
    const std::string text = "a: 1\nb:  two \r";
    EXPECT_EQ(infra::line_field(text, "b"), "two");
    EXPECT_EQ(infra::line_field(text, "a"), "1");
    EXPECT_EQ(infra::line_field(text, "c"), "");
    EXPECT_EQ(infra::line_field("", "a"), "");
    // An empty value does not end the search: the first "k" has nothing after its colon, so the
    // second one answers.
    EXPECT_EQ(infra::line_field("k:\nk: v", "k"), "v");
    EXPECT_EQ(infra::line_field(" : empty key", ""), "empty key");
    // Only the first colon separates key from value; later ones belong to the value.
    EXPECT_EQ(infra::line_field("k: a: b", "k"), "a: b");
    EXPECT_EQ(infra::line_field("k:\v", "k"), "\v");  // only space, tab, CR and LF are blanks

    // Tells an empty field from a missing one, which line_field cannot, as it gives "" for both. A
    // line without a colon has no key, even if the whole line equals it.
    EXPECT_TRUE(infra::has_line_field("k:\nz", "k"));
    EXPECT_FALSE(infra::has_line_field("no colon here", "no colon here"));
    // Keys are trimmed and come in text order with repeats kept. The line without a colon is
    // skipped.
    EXPECT_EQ(infra::line_field_keys("a: 1\nplain\n b :2\na:3"), (std::vector<std::string_view>{"a", "b", "a"}));
}

}  // namespace
