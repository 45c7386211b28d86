// The generic kind maker: what it builds from, its publish step and its errors.
#include <gtest/gtest.h>

#include <stdexcept>

#include "infra/plugins/instances.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/plugins/make_kind.hpp"
#include "infra/tree/ops.hpp"
#include "tests/infra/tree_fixture.hpp"

namespace infra {
namespace {

// Counts the finished WithWords objects, so a test can tell whether a failed build left one
// behind.
int alive = 0;

// Built from the instance's words; publish brings up a node, or throws when told to.
struct WithWords {
    WithWords(const path& at, Owner& owner, const std::vector<std::string>& words) : at(at), owner(owner) {
        // Throwing here comes before the count goes up, and a destructor does not run for an
        // object whose constructor threw, so the count stays balanced.
        for (const auto& w : words)
            if (w == "--refuse") throw std::runtime_error("refused at construction");
        fail_publish = std::find(words.begin(), words.end(), "--refuse-publish") != words.end();
        ++alive;
    }
    ~WithWords() { --alive; }
    void publish() {
        // The object is complete by now and counted, so the count returns to its old value only if
        // the maker destroys it after this throw.
        if (fail_publish) throw std::runtime_error("refused at publication");
        must(owner.publish_value(*resolve(at)->node, "made", at.str()));
    }
    path at;
    Owner& owner;
    bool fail_publish = false;
};

// A panel-like object: the address and the owner, no words, nothing to publish.
struct Plain {
    Plain(const path& at, Owner&) : at(at) {}
    path at;
};

class MakeKindTest : public testing::TreeTest {
protected:
    void SetUp() override {
        register_kind({"/makers", "words", nullptr, &make_kind<WithWords>});
        register_kind({"/makers", "plain", nullptr, &make_kind<Plain>});
    }
};

TEST_F(MakeKindTest, BuildsFromBoundAddressOwnerAndWords) {
    std::string id;
    // The words start with the kind's own name, and id starts empty and comes back naming the
    // instance.
    auto made = make_instance("/makers", "words", id, path("/"), {"words", "--x"});
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(unchecked::read(*made / "made").value(), made->str());
    auto object = std::static_pointer_cast<WithWords>(instance_object("/makers", id));
    ASSERT_TRUE(object);
    EXPECT_TRUE(object->at.binding());
    // Emptied so that the second instance does not ask for the first one's id.
    id.clear();
    ASSERT_TRUE(make_instance("/makers", "plain", id, path("/"), {"plain"}));
    EXPECT_EQ(std::static_pointer_cast<Plain>(instance_object("/makers", id))->at.str(), "/makers/live/" + id);
}

TEST_F(MakeKindTest, AnExceptionBecomesTheErrorAndNothingStays) {
    // Compared with the count at the start and not with zero, since instances of earlier tests
    // might still be alive.
    int before = alive;
    for (auto [word, text] :
         {std::pair{"--refuse", "refused at construction"}, std::pair{"--refuse-publish", "refused at publication"}}) {
        std::string id;
        auto made = make_instance("/makers", "words", id, path("/"), {"words", word});
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), text);
        EXPECT_FALSE(instance_object("/makers", id));
        EXPECT_EQ(alive, before);
    }
}

}  // namespace
}  // namespace infra
