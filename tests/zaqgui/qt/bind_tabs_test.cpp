// A tab widget's pages read and switched through its nodes, on the GUI thread and from a worker.
#include "zaqgui/bind/tabs.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTabWidget>
#include <QTest>

#include <atomic>
#include <memory>
#include <thread>

#include "infra/qt/watcher.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "tests/zaqgui/support/soon.hpp"

namespace {

// Every test gets a three-page tab widget and the nodes made for it. The nodes keep reading from
// and writing to the widget, so widget and tree can each be changed and checked through the other.
class BindTabs : public ::testing::Test {
protected:
    void SetUp() override {
        // The ctrl directory must exist before publish() can insert the current node beneath it.
        ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/ui/tabs/ctrl", nullptr, true));
        tabs = std::make_unique<QTabWidget>();
        page("motor", "Motor");
        page("sensors", "Sensors");
        page("log", "Log");
        publish();
    }
    // The object name identifies the page in the tree, while the text is only its caption. addTab
    // takes over the new label, so nothing here deletes it.
    void page(const char* name, const char* text) {
        auto* widget = new QLabel(text);
        widget->setObjectName(name);
        tabs->addTab(widget, text);
    }
    void publish() {
        // The call only makes the two nodes. Placing them in the tree is left to the caller, which
        // inserts them at the paths below.
        auto made = zaqgui::bind::makeTabNodes(tabs.get(), "/mnt/mem/ui/tabs");
        ASSERT_TRUE(made) << made.error();
        ASSERT_TRUE(infra::unchecked::insert("/mnt/mem/ui/tabs/ctrl/current", made->current, nullptr));
        ASSERT_TRUE(infra::unchecked::insert("/mnt/mem/ui/tabs/choices", made->choices, nullptr));
    }
    // Turns either outcome into text. The "read " prefix keeps a successful value from passing for
    // an expected error message.
    static std::string error(const infra::Result<std::string>& read) { return read ? "read " + *read : read.error(); }
    static std::string error(const infra::Result<void>& written) { return written ? "written" : written.error(); }

    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    // Declared after the root, so the widget is destroyed while the tree still stands.
    std::unique_ptr<QTabWidget> tabs;
};

constexpr char current[] = "/mnt/mem/ui/tabs/ctrl/current";

TEST_F(BindTabs, PagesAreReadAndSwitchedByObjectName) {
    EXPECT_EQ(infra::unchecked::read(current).value_or("?"), "motor");
    EXPECT_EQ(infra::unchecked::stat(current).caption, "Selected tab");
    auto listing = infra::resolve("/mnt/mem/ui/tabs/choices");
    ASSERT_TRUE(listing);
    auto entries = (*listing)->list();
    ASSERT_TRUE(entries) << entries.error();
    std::vector<std::string> listed;
    for (const infra::ChildEntry& entry : *entries) listed.push_back(entry.name);
    EXPECT_EQ(listed, (std::vector<std::string>{"log", "motor", "sensors"}));  // the directory sorts
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/ui/tabs/choices/sensors").value_or("?"), "Sensors");
    EXPECT_TRUE(infra::unchecked::stat("/mnt/mem/ui/tabs/choices/sensors").readonly);
    EXPECT_FALSE(infra::exists("/mnt/mem/ui/tabs/choices/nothing"));

    infra::qt::Watcher watcher(current);
    int switched = 0;
    // Counts notifications only. The checks ask for more than zero and not for an exact number, so
    // several notices for one switch would do as well.
    QObject::connect(&watcher, &infra::qt::Watcher::changed, [&] { ++switched; });
    ASSERT_TRUE(infra::unchecked::write(current, "log"));
    EXPECT_EQ(tabs->currentIndex(), 2);
    ASSERT_SOON(switched > 0, 5000) << "the watcher missed a written switch";
    switched = 0;
    tabs->setCurrentIndex(0);  // as a click would
    ASSERT_SOON(switched > 0, 5000) << "the watcher missed a clicked switch";
    tabs->setCurrentIndex(2);
    // With log selected, sensors is hidden and motor disabled, which leaves log as the only page a
    // write may choose.
    tabs->setTabVisible(1, false);
    tabs->setTabEnabled(0, false);
    // The first two are not page names: "Sensors" is the caption of sensors, and "log " has a
    // trailing space. Matching is therefore exact in case and spacing. The other two name real
    // pages that cannot be chosen now.
    const std::pair<const char*, const char*> refused[] = {
        {"Sensors", "unknown tab; list the slot's choices and write a page name"},
        {"log ", "unknown tab; list the slot's choices and write a page name"},
        {"sensors", "tab is disabled or hidden; choose an available page"},
        {"motor", "tab is disabled or hidden; choose an available page"},
    };
    for (auto [text, message] : refused) {
        EXPECT_EQ(error(infra::unchecked::write(current, text)), message) << text;
        EXPECT_EQ(tabs->currentIndex(), 2) << text;
    }

    // A cached caption of a page that went away says so.
    auto caption = infra::resolve("/mnt/mem/ui/tabs/choices/log");
    ASSERT_TRUE(caption);
    // Deleting a page also takes it out of the tab widget. The node resolved above is still held,
    // so it has to notice by itself that its page went.
    delete tabs->widget(2);
    EXPECT_EQ(error((*caption)->read()), "tab was removed; list the current choices");
    EXPECT_FALSE(infra::exists("/mnt/mem/ui/tabs/choices/log"));
}

TEST_F(BindTabs, BadPageNamesAnEmptyWidgetAndAClosedPanelAnswerWithTheirTexts) {
    // Pages 0 and 1 now share a name. Any clash blocks reading and writing as a whole, even a
    // write that names the unaffected log page.
    tabs->widget(1)->setObjectName("motor");
    const std::string names = "give each tab page a unique, nonempty objectName without slashes";
    EXPECT_EQ(error(infra::unchecked::read(current)), names);
    EXPECT_EQ(error(infra::unchecked::write(current, "log")), names);
    // Only the end is compared, because the text may have something in front when the lookup below
    // choices fails.
    EXPECT_TRUE(error(infra::unchecked::read("/mnt/mem/ui/tabs/choices/log")).ends_with(names));
    for (const char* bad : {"", ".", "..", "a/b"}) {
        tabs->widget(1)->setObjectName(bad);
        EXPECT_EQ(error(infra::unchecked::read(current)), names) << bad;
    }
    // An empty widget is not an error for choices, which simply lists nothing. Only reading the
    // current page fails.
    tabs->clear();
    EXPECT_EQ(error(infra::unchecked::read(current)), "there is no selected tab");
    EXPECT_TRUE(infra::unchecked::list_names("/mnt/mem/ui/tabs/choices").empty());

    // The nodes stay in the tree after the widget is gone, and reads, writes and listings each
    // answer with the closed text.
    tabs.reset();
    const std::string closed = "tab panel is closed; open the panel again";
    EXPECT_EQ(error(infra::unchecked::read(current)), closed);
    EXPECT_EQ(error(infra::unchecked::write(current, "motor")), closed);
    auto listing = infra::resolve("/mnt/mem/ui/tabs/choices");
    ASSERT_TRUE(listing);
    auto entries = (*listing)->list();
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error(), closed);
}

TEST_F(BindTabs, AStageReplacedSinceBindingCountsAsClosed) {
    auto held = infra::resolve(current);
    ASSERT_TRUE(held);
    tabs->clear();  // an empty choices directory can go
    // Children come before their parents in this list, since a directory has to be empty before it
    // can be removed.
    for (const char* gone :
         {"/mnt/mem/ui/tabs/ctrl/current", "/mnt/mem/ui/tabs/ctrl", "/mnt/mem/ui/tabs/choices", "/mnt/mem/ui/tabs"}) {
        auto removed = infra::unchecked::rm(gone);
        ASSERT_TRUE(removed) << gone << ": " << removed.error();
    }
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/ui/tabs", nullptr, true));
    page("motor", "Motor");
    // The widget still lives and has a motor page again, and a directory stands at the old path.
    // The held node answers as closed all the same, so a new directory of the same name does not
    // revive it.
    EXPECT_EQ(error((*held)->read()), "tab panel is closed; open the panel again");
}

TEST_F(BindTabs, WorkersReadAndWriteThroughTheGuiThread) {
    constexpr int workers = 6;
    constexpr int rounds = 50;
    std::atomic<int> done{0};
    std::atomic<int> good{0};
    // Declared after both counters, so if a check below returns early, the threads are joined
    // before the counters they refer to are destroyed.
    std::vector<std::jthread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < rounds; ++i) {
                // Only worker 0 writes: log in even rounds and sensors in odd ones. A refused
                // write skips its round, which leaves good short of the expected total.
                if (w == 0 && !infra::unchecked::write(current, i % 2 ? "sensors" : "log")) continue;
                auto read = infra::unchecked::read(current);
                auto caption = infra::unchecked::read("/mnt/mem/ui/tabs/choices/motor");
                // Any of the three names is right, because reads race with the writes. The caption
                // of motor never changes and must match exactly.
                if (read && (*read == "motor" || *read == "sensors" || *read == "log") && caption &&
                    *caption == "Motor")
                    ++good;
            }
            ++done;
        });
    }
    // The wait comes before the joins because the workers' calls go through this thread. Joining
    // first would block the thread they need.
    ASSERT_SOON(done.load() == workers, 20000) << "the workers did not finish within 20 s";
    for (std::jthread& thread : threads) thread.join();
    // Six workers with 50 rounds each make 300 good rounds, so not one read or write may have
    // failed.
    EXPECT_EQ(good.load(), workers * rounds);
    // The last round of worker 0 has i = 49, which is odd, so sensors at index 1 is selected at
    // the end.
    EXPECT_EQ(tabs->currentIndex(), 1);
}

}  // namespace
