// Any words either fail to parse with a message or parse to a record that, written back as
// words, parses to the same record from another directory.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "infra/tree/create.hpp"
#include "infra/tree/root.hpp"
#include "tests/fuzz/fuzz_input.hpp"
#include "zaqgui/panels/panel_args.hpp"

namespace {

using fuzz::require;

// Builds the tree on the first call and returns the same one for later inputs. It is never
// deleted, so no teardown runs at exit. The device word ../m2, read from /b/m1, names a node that
// exists.
infra::Root& panel_args_tree() {
    static infra::Root* root = [] {
        auto* made = new infra::Root();
        (void)infra::unchecked::mkdirp("/b/m2", nullptr, true);
        return made;
    }();
    return *root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    panel_args_tree();
    std::vector<std::string> words = fuzz::split_at_nul(fuzz::input(data, size));
    if (words.size() > 16) return 0;
    if (words.empty()) words.push_back("create");
    auto first = zaqgui::parsePanelArgs(words, "/b/m1");
    if (!first) {
        require(!first.error().empty());
        return 0;
    }
    std::vector<std::string> again = {"create", std::string("--") + zaqgui::howWord(first->how)};
    for (const infra::path& source : first->wiring.sources) again.push_back("--src=" + source.str());
    // Root in a path field, like an empty under, means that the word was not given, so it is left
    // out.
    if (!first->wiring.into.is_root()) again.push_back("--into=" + first->wiring.into.str());
    if (!first->wiring.under.empty()) again.push_back("--under=" + first->wiring.under);
    // The lone -- keeps an id that begins with a dash, such as --t1, from being read as an option.
    again.push_back("--");
    again.push_back(first->id);
    if (!first->device.is_root()) again.push_back(first->device.str());
    // The paths were made absolute by the first parse, so another base must not change them.
    auto second = zaqgui::parsePanelArgs(again, "/elsewhere");
    require(second.has_value());
    require(second->id == first->id);
    require(second->device == first->device);
    require(second->how == first->how);
    require(second->wiring.sources == first->wiring.sources);
    require(second->wiring.into == first->wiring.into);
    require(second->wiring.under == first->wiring.under);
    return 0;
}
