// A struct table, a struct form and a log view in one window of a real X server: this
// program runs itself again under Xvfb on the xcb platform, shows the window over a real
// device block and takes a picture of the screen; the test judges it by its size and by
// the pixels of the status colours the table must show.
#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "tests/zaqgui/support/self_shot.hpp"
#include "zaqgui/block/params_form.hpp"
#include "zaqgui/block/struct_form.hpp"
#include "zaqgui/block/struct_table.hpp"
#include "zaqgui/widgets/text_log_view.hpp"
// Qt's `slots` keyword macro would eat a member of the ring the block holds.
#pragma push_macro("slots")
#undef slots
#include "infra/stream/stream.hpp"
#include "plugins/devices/cpp/dev/struct_node.hpp"
#include "tests/zaqgui/support/soon.hpp"
#pragma pop_macro("slots")

namespace block_xvfb_test {

constexpr const char* shot_variable = "BLOCK_XVFB_SHOT";

using schema::FieldType;
using schema::Style;

constexpr schema::ValueLabel states[] = {
    {0, "idle", Style::idle}, {1, "running", Style::ok}, {2, "tripped", Style::error}};
constexpr schema::ValueLabel alarms[] = {{0, "none", Style::none}, {1, "overheat", Style::warn}};
constexpr schema::FieldDescriptor status_fields[] = {
    {.name = "state",
     .caption = "Drive state",
     .section = "Drive",
     .type = FieldType::enumeration,
     .offset = 0,
     .size = 1,
     .values = states,
     .storage = FieldType::u8},
    {.name = "speed",
     .caption = "Speed",
     .section = "Drive",
     .unit = "rpm",
     .type = FieldType::u16,
     .offset = 1,
     .size = 2},
    {.name = "alarm",
     .caption = "Alarm",
     .section = "Cooling",
     .type = FieldType::enumeration,
     .offset = 3,
     .size = 1,
     .values = alarms,
     .storage = FieldType::u8},
    {.name = "temp",
     .caption = "Coolant",
     .section = "Cooling",
     .unit = "°C",
     .format = ".1f",
     .type = FieldType::f32,
     .offset = 4,
     .size = 4},
};
constexpr schema::StructDescriptor status_block = {
    .name = "Status", .caption = "Pump status", .role = schema::Role::status, .size = 8, .fields = status_fields};

// Runs only as the child, where the variable names the picture to write.
TEST(BlockXvfb, ChildShowsATableAFormAndALog) {
    const QString shot = qEnvironmentVariable(shot_variable);
    if (shot.isEmpty()) GTEST_SKIP() << "runs under Xvfb from BlockXvfb.TheWindowShowsTheBlockInItsColours";
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");

    infra::Root root;
    ASSERT_TRUE(infra::unchecked::mkdirp(infra::path("/mnt/mem/pump/params"), nullptr, true));
    auto block = dev::StructNode::construct_device_side(status_block);
    ASSERT_TRUE(infra::unchecked::insert(infra::path("/mnt/mem/pump/status"), block, nullptr));
    for (auto [field, text] :
         {std::pair{"state", "tripped"}, {"speed", "1480"}, {"alarm", "overheat"}, {"temp", "71.25"}})
        ASSERT_TRUE(infra::unchecked::write(infra::path("/mnt/mem/pump/status") / field, text)) << field;
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/mnt/mem/pump/params/setpoint"), "1500", nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/mnt/mem/pump/params/enabled"), "1", nullptr));
    infra::Meta choice;
    choice.caption = "Enabled";
    choice.extra["settings.choices"] = "0 1";
    ASSERT_TRUE(infra::unchecked::set_meta(infra::path("/mnt/mem/pump/params/enabled"), choice));
    ASSERT_TRUE(infra::unchecked::make_stream_at(infra::path("/mnt/mem/pump/log"), 64, nullptr));
    for (const char* line : {"link up at 115200 baud", "drive tripped: overcurrent", "coolant 71.2 °C"})
        ASSERT_TRUE(infra::unchecked::write(infra::path("/mnt/mem/pump/log"), line));

    QWidget window;
    window.setWindowTitle("pump");
    auto* columns = new QHBoxLayout(&window);
    auto* table = new zaqgui::StructTable(infra::path("/mnt/mem/pump/status"), &window);
    columns->addWidget(table, 1);
    auto* right = new QVBoxLayout;
    right->addWidget(new zaqgui::StructForm(infra::path("/mnt/mem/pump/params"), &window));
    right->addWidget(new zaqgui::TextLogView(infra::path("/mnt/mem/pump/log"), &window), 1);
    columns->addLayout(right, 1);
    schema::RichDoc doc;
    doc.name = "Params";
    for (auto [name, type, value, section] : {std::tuple{"gain", FieldType::f32, "1.5", "Drive"},
                                              {"ratio", FieldType::f64, "0.125", "Drive"},
                                              {"window", FieldType::range, "[10-20]", "Limits"},
                                              {"armed", FieldType::boolean, "1", "Limits"}}) {
        schema::RichField field;
        field.name = name;
        field.type = type;
        field.value = value;
        field.section = section;
        doc.fields.push_back(field);
    }
    auto* params = new zaqgui::ParamsForm(doc, &window);
    params->applyText("ratio: 0.25");
    right->addWidget(params);
    window.setGeometry(40, 40, 900, 560);
    window.show();
    ASSERT_EXPOSED(&window) << "the window was never shown";
    // A write after the window is up reaches the table on its next tick.
    ASSERT_TRUE(infra::unchecked::write(infra::path("/mnt/mem/pump/status/speed"), "1512"));
    ASSERT_SOON(table->valueText(2) == "1512 rpm", 5000);
    window.repaint();
    QTest::qWait(200);

    tavrin_test::save_screen(shot);
}

TEST(BlockXvfb, TheWindowShowsTheBlockInItsColours) {
    if (!qEnvironmentVariable(shot_variable).isEmpty()) GTEST_SKIP() << "the child does not start another";
    auto shot = tavrin_test::child_shot(shot_variable, "BlockXvfb.ChildShowsATableAFormAndALog");
    ASSERT_TRUE(shot) << shot.error();
    const QImage& picture = *shot;
    EXPECT_EQ(picture.size(), QSize(1280, 800));
    EXPECT_EQ(picture.pixelColor(1270, 790), QColor(0, 0, 0));  // outside the window
    const QImage window = picture.copy(40, 40, 900, 560);
    // The tripped state in the error colour and the alarm in the warning colour, left half only.
    EXPECT_GT(tavrin_test::pixels_near(window.copy(0, 0, 450, 560), QColor(0xe5, 0x73, 0x73), 30), 20);
    EXPECT_GT(tavrin_test::pixels_near(window.copy(0, 0, 450, 560), QColor(0xe0, 0xa0, 0x30), 30), 20);
    EXPECT_EQ(tavrin_test::pixels_near(window.copy(450, 0, 450, 560), QColor(0xe5, 0x73, 0x73), 30), 0);
    // The parameter form's edited field is marked in the right half.
    EXPECT_GT(tavrin_test::pixels_near(window.copy(450, 0, 450, 560), QColor(0xe0, 0xa0, 0x30), 30), 10);
}

}  // namespace block_xvfb_test
