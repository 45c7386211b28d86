// The settings dialog's document: which settings it shows, in which tab, as which editor,
// with which notes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "tests/commands/shell.hpp"
#include "window/ui_verbs.hpp"

namespace {

using commands::testing::Shell;

// Writes a few values with captions, hints and extra notes below /mnt/mem/s and checks the fields
// that window::collectSettings makes of them. A test places its nodes with setting_at first and
// then takes the document once with collect, so a node written later would not be in it. The
// second test asks window::settingsDoc for the whole settings document instead and looks its
// fields up by name.
class SettingsDoc : public Shell {
protected:
    // The parent directories come first because the value is created inside them. A failed ASSERT
    // leaves only this helper, and the calling test goes on.
    void setting_at(const std::string& relative, const std::string& text, infra::Meta meta) {
        const infra::path at = infra::path("/mnt/mem/s") / relative;
        ASSERT_TRUE(infra::unchecked::mkdirp(at.parent(), nullptr, true));
        ASSERT_TRUE(infra::unchecked::mkvalue(at, text, nullptr));
        ASSERT_TRUE(infra::unchecked::set_meta(at, std::move(meta)));
    }
    static infra::Meta meta(std::string caption, std::string hint, std::map<std::string, std::string> extra) {
        infra::Meta m;
        m.caption = std::move(caption);
        m.hint = std::move(hint);
        m.extra = std::move(extra);
        return m;
    }
    schema::RichDoc collect() {
        schema::RichDoc doc;
        window::collectSettings(infra::path("/mnt/mem/s"), "", "", doc);
        return doc;
    }
};

TEST_F(SettingsDoc, FieldsCarryTabChoicesDefaultsAndTheirPlace) {
    setting_at("top", "x", meta("", "", {}));
    setting_at("window/console/min", "60", meta("Smallest console", "px", {{"settings.default", "48"}}));
    // Two blanks and a tab stand between the words, yet three choices are expected: a run of
    // whitespace counts as one separator.
    setting_at(
        "window/layout", "console-bottom",
        meta("", "",
             {{"settings.choices", "console-bottom  console-right\tnone"}, {"settings.default", "console-bottom"}}));
    setting_at("window/flag", "1", meta("", "", {{"settings.choices", "1 0"}}));
    // Four spellings in mixed case, each on its own node, must keep a value out of the document;
    // "0" below must not.
    for (const char* word : {"1", "on", "TRUE", "Yes"})
        setting_at(std::string("hidden/") + word, "v", meta("", "", {{"settings.hidden", word}}));
    setting_at("hidden/shown", "v", meta("", "", {{"settings.hidden", "0"}}));

    const schema::RichDoc doc = collect();
    std::vector<std::string> names;
    for (const schema::RichField& field : doc.fields) names.push_back(field.name);
    // Sorted by path, not in the order written: top was placed first and comes second. The indexes
    // below rely on this order.
    EXPECT_EQ(names,
              (std::vector<std::string>{"hidden/shown", "top", "window/console/min", "window/flag", "window/layout"}));
    const auto& shown = doc.fields[0];
    EXPECT_EQ(shown.section, "hidden");
    EXPECT_EQ(shown.caption, "shown");
    const auto& top = doc.fields[1];
    EXPECT_EQ(top.section, "");
    EXPECT_EQ(top.caption, "top");
    EXPECT_EQ(top.type, schema::FieldType::text);
    EXPECT_EQ(top.count, 1U);
    const auto& min = doc.fields[2];
    EXPECT_EQ(min.section, "window");
    EXPECT_EQ(min.caption, "Smallest console");
    EXPECT_EQ(min.value, "60");
    // Hint, differing default and place, in that order. The tab already says window, so
    // window/console/min leaves console/min.
    EXPECT_EQ(min.description, "px \u00b7 default: 48 \u00b7 console/min");
    const auto& flag = doc.fields[3];
    EXPECT_EQ(flag.type, schema::FieldType::boolean);
    EXPECT_TRUE(flag.values.empty());
    // Without a caption the field is called flag after its node, and no place is added to repeat
    // that.
    EXPECT_EQ(flag.description, "");
    const auto& layout = doc.fields[4];
    EXPECT_EQ(layout.type, schema::FieldType::text);
    ASSERT_EQ(layout.values.size(), 3U);
    // The text of a choice is in its label; the number stays 0 and is no index.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(layout.values[i].value, 0);
    EXPECT_EQ(layout.values[0].label, "console-bottom");
    EXPECT_EQ(layout.values[2].label, "none");
    EXPECT_EQ(layout.description, "") << "a default equal to the value adds no note";
}

TEST_F(SettingsDoc, TheWholeTreeIsTheDocument) {
    const schema::RichDoc doc = window::settingsDoc();
    EXPECT_EQ(doc.caption, "Settings");
    EXPECT_EQ(doc.role, schema::Role::params);
    // Without this flag the loop would pass when no field has the name.
    bool found = false;
    for (const schema::RichField& field : doc.fields)
        if (field.name == "window/layout") {
            found = true;
            EXPECT_EQ(field.section, "Window") << "a group's page is called by its caption";
            EXPECT_EQ(field.caption, "Where the console sits");
            EXPECT_EQ(field.values.size(), 2U);
            EXPECT_TRUE(field.description.ends_with(" \u00b7 layout")) << field.description;
        }
    EXPECT_TRUE(found);
    // A value with a unit in its declaration says it with its caption.
    struct Case {
        const char* what;
        const char* name;
        const char* section;
        const char* caption;
    };
    // The unit follows the caption in brackets, so a timeout in milliseconds ends in [ms]; the
    // channel has none and stays bare.
    const Case cases[] = {
        {"milliseconds", "bt/timeout", "Bluetooth", "Connection timeout [ms]"},
        {"seconds", "connect/timeout", "Connecting", "How long to wait for a link [s]"},
        {"no unit", "bt/channel", "Bluetooth", "RFCOMM channel"},
    };
    for (const Case& c : cases) {
        const auto field = std::find_if(doc.fields.begin(), doc.fields.end(),
                                        [&](const schema::RichField& f) { return f.name == c.name; });
        // Has to stop the test, since the iterator is dereferenced next.
        ASSERT_NE(field, doc.fields.end()) << c.what;
        EXPECT_EQ(field->section, c.section) << c.what;
        EXPECT_EQ(field->caption, c.caption) << c.what;
    }
}

}  // namespace
