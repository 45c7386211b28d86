// The product's registration: its plug-in record under /plugins and its instruments'
// record layouts, registered by the boot hooks once however often they run.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/product.hpp"
#include "app/records.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "plugins/devices/cpp/dev/struct_node.hpp"
#include "plugins/devices/cpp/schema/registry.hpp"
#include "ui/kinds.hpp"

namespace {

using infra::path;
using schema::Role;

// Checks what the product registers against values written out here by hand, so a changed name,
// layout or command code fails until both sides agree. The records are reached by two routes: the
// fixture and hook tests run the boot phase with a tree in place and then ask the registry, while
// the record tests walk the product's own descriptor list and need neither. Registered names
// belong to the process and outlast a tree, so a test may find names that an earlier one
// registered. Tests that look up particular descriptors in the registry skip themselves when the
// layouts are built out.
struct Row {
    const char* name;
    // Compared with the name inside the layout table, not with the registry key above: k511/mode
    // is the key, K511Mode the layout's own name.
    const char* type;
    // Captions need not be unique; k512/filter-voltage and k512/filter-temp share one.
    const char* caption;
    Role role;
    std::uint64_t bytes;
    std::size_t fields;
    // These codes belong to the registry entry, not to the layout, so a record can keep its layout
    // and still fail on a changed command.
    std::uint32_t get, set, sends;
};

// Row order is part of the expectation: the registry's names are compared with it position by
// position. A new record needs its row at the place where it is registered, and a field added to a
// record changes both its byte size and its field count here.
const Row table[] = {
    {"k501/status", "K501Status", "HVAC tester status", Role::status, 80, 8, 0x2012, 0, 0},
    {"k510/status", "K510Status", "Evap status", Role::status, 32, 16, 0x200b, 0, 0},
    {"k510/heat-status", "K510HeatStatus", "Heater status (cached via Evap)", Role::status, 120, 23, 0x200e, 0, 0},
    {"k510/params", "K510Params", "Evap parameters", Role::params, 24, 3, 0x2009, 0x200a, 0},
    {"k510/can-frame", "K510CanFrame", "Raw CAN frame", Role::data, 20, 4, 0, 0, 0},
    {"k511/status", "K511Status", "Heater status", Role::status, 120, 27, 0x206e, 0, 0x232a},
    {"k511/mode", "K511Mode", "Heater mode", Role::params, 44, 5, 0, 0x20d2, 0},
    {"k511/manual-mode", "K511ManualMode", "Heater manual mode", Role::params, 12, 5, 0, 0x20dc, 0},
    {"k512/pid-velocity", "K512PidVelocity", "Velocity PID", Role::params, 20, 5, 0, 0, 0},
    {"k512/filter-velocity", "K512FilterVelocity", "Velocity filter", Role::params, 4, 1, 0, 0, 0},
    {"k512/constr-velocity", "K512ConstrVelocity", "Velocity limits", Role::params, 8, 2, 0, 0, 0},
    {"k512/pid-current-d", "K512PidCurrentD", "Current D PID", Role::params, 20, 5, 0, 0, 0},
    {"k512/pid-current-q", "K512PidCurrentQ", "Current Q PID", Role::params, 20, 5, 0, 0, 0},
    {"k512/pid-throttle", "K512PidThrottle", "Throttle PID (unused)", Role::params, 20, 5, 0, 0, 0},
    {"k512/filter-current-d", "K512FilterCurrentD", "Current D filter", Role::params, 4, 1, 0, 0, 0},
    {"k512/filter-current-q", "K512FilterCurrentQ", "Current Q filter", Role::params, 4, 1, 0, 0, 0},
    {"k512/filter-bus-current", "K512FilterBusCurrent", "Bus current filter", Role::params, 4, 1, 0, 0, 0},
    {"k512/constr-torque", "K512ConstrTorque", "Torque current limits", Role::params, 8, 2, 0, 0, 0},
    {"k512/constr-throttle", "K512ConstrThrottle", "Throttle limits", Role::params, 8, 2, 0, 0, 0},
    {"k512/constr-voltage", "K512ConstrVoltage", "Voltage limits", Role::params, 8, 2, 0, 0, 0},
    {"k512/pid-press", "K512PidPress", "Pressure PID", Role::params, 20, 5, 0, 0, 0},
    {"k512/filter-press", "K512FilterPress", "Pressure filter", Role::params, 4, 1, 0, 0, 0},
    {"k512/constr-press", "K512ConstrPress", "Pressure limits", Role::params, 8, 2, 0, 0, 0},
    {"k512/constr-press-velocity", "K512ConstrPressVelocity", "Pressure loop velocity limits", Role::params, 8, 2, 0, 0,
     0},
    {"k512/filter-voltage", "K512FilterVoltage", "Sensing", Role::params, 4, 1, 0, 0, 0},
    {"k512/filter-temp", "K512FilterTemp", "Sensing", Role::params, 4, 1, 0, 0, 0},
    {"k512/status", "K512Status", "Drive status", Role::status, 192, 54, 0x2008, 0, 0},
    {"k512/params", "K512Params", "Drive parameters", Role::params, 702, 173, 0x2009, 0x200a, 0},
    {"k512/loop-timing", "K512LoopTiming", "ADC ISR cycle timing", Role::data, 80, 20, 0x207a, 0, 0},
    {"k512/open-loop-req", "K512OpenLoopReq", "Sensor-independent rotating voltage field", Role::params, 16, 4, 0,
     0x2079, 0},
    {"k512/direct-ctrl-req", "K512DirectCtrlReq", "Direct control request", Role::params, 28, 9, 0, 0x2077, 0},
    {"k512/direct-ctrl-rsp", "K512DirectCtrlRsp", "Direct control reading", Role::data, 56, 14, 0x2077, 0, 0},
    {"k512/trace-entry", "K512TraceEntry", "Trace capture", Role::data, 160, 41, 0, 0, 0},
};

// The fields the family's panels, status view and profiles read by name.
struct Readers {
    // Must equal a descriptor's name exactly, or the test stops at this entry.
    const char* descriptor;
    std::vector<std::string> fields;
};

// Holds only names that are read elsewhere, not whole layouts: k512/params has 173 fields in the
// table above but one name here. Renaming a listed field breaks its readers, which look it up by
// string, so the compiler would not notice.
const Readers readers[] = {
    {"k512/status",
     {"focState",
      "focFault",
      "focRegType",
      "velRegMode",
      "error",
      "modulation",
      "drvFaultRegs",
      "shaftVelocity",
      "qCurrent",
      "dCurrent",
      "captureState",
      "drvStatus",
      "pass",
      "appliedThrottle",
      "targetTorque",
      "setCurrent",
      "targetThrottle",
      "targetVelocity",
      "targetPress",
      "press",
      "dcVoltage",
      "totalCurrent",
      "phaseCurrent",
      "busLimitScale",
      "tempExt",
      "extCtrlMode",
      "ssMode",
      "rampedVelocity",
      "targetVoltage",
      "mtpaMode",
      "mtpaOverride",
      "dReference",
      "qReference",
      "faultCntr",
      "directCutout",
      "startStage",
      "startIOffset",
      "startURatio",
      "startUnbalance",
      "startLag",
      "startOffsetCorr",
      "startEcc",
      "startLambda",
      "hallAngle",
      "shaftAngle",
      "elAngle",
      "hallRawU",
      "hallRawV",
      "btn1",
      "btn2",
      "extIn1",
      "extIn2",
      "extOut1"}},
    {"k512/params", {"RotDir"}},
    {"k512/trace-entry", {"iA", "iB", "iC", "uAN", "uBN", "uCN"}},
    {"k510/status", {"TempExt", "VentPerf", "VorkaHeatOn", "VorkaACOn", "ACOn", "ACFrozen", "MotFault"}},
};

// The build may leave the layouts out (TAVRIN_DEVICE_PROTOCOLS off): then only the
// tables themselves are there to test.
constexpr bool layouts_registered = TAVRIN_DEVICE_PROTOCOLS;

// A fresh tree whose boot hooks have run, as at start-up.
class Product : public ::testing::Test {
protected:
    // Members are built before the constructor body runs, so the tree below already exists when
    // the boot hooks publish into it.
    Product() { infra::run_startups(infra::Startup::boot); }

    // One per test: the entries under /plugins and /panels are made afresh each time, while
    // registrations held by the process carry over.
    infra::Root root;
};

TEST_F(Product, ThePluginEntryNamesTheProductAndThePlatform) {
    ASSERT_EQ(app::product_anchor(), 1);
    const path entry("/plugins/tavrin-console");
    ASSERT_TRUE(infra::is_dir(entry));
    EXPECT_EQ(infra::unchecked::read(entry / "version").value_or("<none>"), "1.1.7\n");
    EXPECT_EQ(infra::unchecked::read(entry / "info").value_or("<none>"), "tavrin product; zaq-platform 0.118.1\n");
    // Empty fields are not published.
    EXPECT_FALSE(infra::exists(entry / "provides"));
    EXPECT_FALSE(infra::exists(entry / "file"));
}

// The instruments' panels and the connection tool come first, in the product's order, each
// once however often their registrations are called again.
TEST_F(Product, ThePanelKindsAndTheConnectionToolAreRegisteredFirstAndOnce) {
    ASSERT_EQ(app::product_anchor(), 1);
    // The fixture has already run the boot hooks, so these calls are repeats and must add nothing.
    ui::register_bldc_foc_kinds();
    ui::register_hvac_tester_kind();
    ui::register_virela_evap_kind();
    ui::register_connection_kind();
    ui::zaq_register_tavrin_tools_connection_tavrin_connection_tool_0();
    // Listed in the expected order, since the vectors are compared element by element.
    const std::vector<std::string> ours = {"device/bldc-foc", "tool/bldc-foc-params", "device/hvac-tester",
                                           "device/virela-evap", "tool/connection"};
    // Keeps the registry's order and its repeats. A kind registered twice would give six names
    // against the five expected, and two swapped kinds would differ at their positions; kinds with
    // other names are passed over.
    std::vector<std::string> found;
    for (const infra::KindInfo& kind : infra::registered_kinds())
        if (kind.catalog == "/panels" && std::find(ours.begin(), ours.end(), kind.name) != ours.end())
            found.push_back(kind.name);
    EXPECT_EQ(found, ours);
    // Being in the list of kinds is not enough: each one must also have its directory in this
    // test's tree.
    for (const std::string& name : ours) EXPECT_TRUE(infra::is_dir(path("/panels/registered") / name)) << name;
    // The boot hook put the connection tool's entry in the tree, with its verb.
    EXPECT_TRUE(infra::is_executable(path("/families/tavrin/tools/connection/bin/connect")));
}

TEST_F(Product, EveryDescriptorIsRegisteredInOrderWithItsLayoutAndCommands) {
    if (!layouts_registered) GTEST_SKIP() << "built without TAVRIN_DEVICE_PROTOCOLS";
    std::vector<std::string> names = schema::descriptor_names();
    // Other modules may register descriptors too, so only names starting with k50 or k51 are kept,
    // in registry order. These prefixes cover the k501, k510, k511 and k512 families in the table.
    std::vector<std::string> ours;
    for (const auto& name : names)
        if (name.starts_with("k50") || name.starts_with("k51")) ours.push_back(name);
    // Has to stop the test on a mismatch, because the loop indexes both lists with the same i and
    // would run past the end of a shorter one.
    ASSERT_EQ(ours.size(), std::size(table));
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const Row& row = table[i];
        // Adds the record's name to any failure in this round, as the checks below print only
        // values.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ours[i], row.name);
        auto entry = schema::find_descriptor(row.name);
        ASSERT_TRUE(entry);
        // The checks that follow read through this pointer, so a null must end the test here.
        ASSERT_NE(entry->table, nullptr);
        EXPECT_EQ(entry->table->name, row.type);
        EXPECT_EQ(entry->table->caption, row.caption);
        EXPECT_EQ(entry->table->role, row.role);
        EXPECT_EQ(entry->table->size, row.bytes);
        EXPECT_EQ(entry->table->fields.size(), row.fields);
        // Zeros are compared like any other code. For k511/mode the row expects get 0 and set
        // 0x20d2, so a get command that appears there fails just as a changed set command does.
        EXPECT_EQ(entry->get, row.get);
        EXPECT_EQ(entry->set, row.set);
        EXPECT_EQ(entry->sends, row.sends);
    }
}

// k510/params carries the same two codes in the table, so a code alone does not identify a record;
// the lookup goes by the full descriptor name.
TEST_F(Product, TheDriveParametersAreFetchedAndStoredByTheirCommands) {
    if (!layouts_registered) GTEST_SKIP() << "built without TAVRIN_DEVICE_PROTOCOLS";
    auto params = schema::find_descriptor("k512/params");
    ASSERT_TRUE(params);
    EXPECT_EQ(params->get, 0x2009U);
    EXPECT_EQ(params->set, 0x200aU);
}

// Each record becomes a block: every field fits, and no name is one of the block's own.
TEST(ProductRecords, EveryRecordMakesABlockWithUniqueFieldNames) {
    for (const auto& entry : app::product_descriptors()) {
        SCOPED_TRACE(std::string(entry.name));
        // Building the block is itself the check, as a layout it refuses throws; the block is then
        // discarded. Stopping here avoids judging the fields of a layout that cannot be used.
        ASSERT_NO_THROW((void)dev::StructNode::construct_plain(*entry.table));
        std::set<std::string_view> names;
        // The offset at which the next field must start. After a 4-byte field at 0 it is 4: a next
        // field at 6 leaves a gap, and one at 2 overlaps.
        std::uint64_t end = 0;
        for (const auto& field : entry.table->fields) {
            // insert reports false in second when the name is already in the set.
            EXPECT_TRUE(names.insert(field.name).second) << field.name << " is there twice";
            EXPECT_FALSE(field.caption.empty()) << field.name;
            EXPECT_EQ(field.offset, end) << field.name << " leaves a gap or overlaps";
            // Continues from the field's real offset, not the expected one, so a single gap is
            // reported once and not again for each field after it.
            end = field.offset + field.size;
        }
        // Catches bytes at the tail that no field covers, and fields that reach past the declared
        // size.
        EXPECT_EQ(end, entry.table->size);
    }
}

// A person reads what a field is, and what it takes, off the field itself: every field says
// what it holds in one line, and every number has a range (an enum's labels are its range).
TEST(ProductRecords, EveryFieldSaysWhatItIsAndEveryNumberItsRange) {
    using schema::FieldType;
    for (const auto& entry : app::product_descriptors()) {
        for (const auto& field : entry.table->fields) {
            const std::string at = std::string(entry.name) + "/" + std::string(field.name);
            EXPECT_FALSE(field.description.empty()) << at << " has no description";
            EXPECT_EQ(field.description.find('\n'), std::string_view::npos) << at;
            // The size is in bytes, not characters: a sign such as Ω takes two in UTF-8. Exactly
            // 90 still passes.
            EXPECT_LE(field.description.size(), 90U) << at << ": a description is one short line";
            EXPECT_NE(field.description, field.caption) << at << ": the description only repeats the caption";
            // Values of these types are read as labels or flags, so they are let off the range
            // checks below.
            const bool labelled = field.type == FieldType::enumeration || field.type == FieldType::boolean ||
                                  field.type == FieldType::bits;
            // What remains once labelled types, raw bytes and text are taken out; a u8 field, for
            // example, counts as numeric and needs a range.
            const bool numeric = !labelled && field.type != FieldType::bytes && field.type != FieldType::text;
            if (field.type == FieldType::enumeration) {
                EXPECT_FALSE(field.values.empty()) << at << " has no labels";
            }
            if (!numeric) continue;
            EXPECT_TRUE(field.has_min && field.has_max) << at << " has no range";
            // Strictly less, so a range holding a single value fails as well as a reversed one.
            EXPECT_LT(field.min, field.max) << at;
            // Percentages may be negative, down to -100, while per mille values below start at 0.
            // The unit must match exactly for either limit to apply.
            if (field.unit == "%") {
                EXPECT_TRUE(field.min >= -100 && field.max <= 100) << at << " is a percentage";
            }
            if (field.unit == "‰") {
                EXPECT_TRUE(field.min >= 0 && field.max <= 1000) << at << " is per mille";
            }
        }
    }
}

// Ranges that say what the quantity is, not only that there is one.
TEST(ProductRecords, TheDriveParametersHaveTheRangesOfTheirQuantities) {
    // The limits are outer bounds, not the expected range itself. For PwmFrequency a range of 5000
    // to 50000 passes, while one that starts at 500 or ends at 300000 fails.
    const struct Case {
        const char* field;
        double least_min;  // the range starts at or above this
        double most_max;   // and ends at or below this
        const char* unit;
    } cases[] = {
        {"MaxModulation", 0, 100, "%"}, {"PwmFrequency", 1000, 200000, "Hz"}, {"PolePairs", 1, 128, ""},
        {"DeadTime", 0, 10000, "ns"},   {"SerialBaud", 300, 4000000, "Bd"},   {"CanId", 0, 2047, ""},
        {"Rs", 1e-6, 1000, "Ω"},        {"NtcBeta", 100, 100000, "K"},        {"AutoResetFaultTmr", 0, 86400, "s"},
    };
    // Taken from the product's own list, so this test works without a boot phase and also when the
    // layouts are not registered.
    const schema::StructDescriptor* params = nullptr;
    for (const auto& entry : app::product_descriptors())
        if (entry.name == "k512/params") params = entry.table;
    ASSERT_NE(params, nullptr);
    for (const Case& c : cases) {
        const schema::FieldDescriptor* field = params->find_field(c.field);
        // Ends the test at the first unknown field, since its range is read through the pointer
        // next.
        ASSERT_NE(field, nullptr) << c.field;
        EXPECT_GE(field->min, c.least_min) << c.field;
        EXPECT_LE(field->max, c.most_max) << c.field;
        EXPECT_EQ(field->unit, c.unit) << c.field;
    }
}

// The drive's parameter pages name these fields; the parameter block holds each.
TEST(ProductRecords, TheDriveParameterBlockHoldsEveryParameterOfItsPages) {
    const schema::StructDescriptor* params = nullptr;
    for (const auto& entry : app::product_descriptors())
        if (entry.name == "k512/params") params = entry.table;
    ASSERT_NE(params, nullptr);
    // A missing name does not stop the loop, so one run reports all the names that are gone.
    for (const char* name :
         {"VelErrorMax",       "VelErrorDur",   "PidVelocityRamp",  "PidCurrentDRamp",  "PidCurrentQRamp",
          "PidPressRamp",      "BusCurrentTau", "AfcAdvance",       "AfcAxes",          "MtpaUse",
          "MtpaLambda",        "MtpaLdLqDiff",  "AfcGain",          "AfcMaxRpm",        "PressFaultMin",
          "PressFaultMax",     "PressErrorMax", "PressErrorDur",    "DrvVdsLevel",      "DrvOcpDeg",
          "DrvDeadTime",       "DrvTDrive",     "DrvIdrivePHs",     "DrvIdriveNHs",     "DrvIdrivePLs",
          "DrvIdriveNLs",      "DrvOcpMode",    "DrvRetryTime",     "SensorDir",        "SensorAlignVolt",
          "PhaseOrder",        "CurrMeasOrder", "CurrMeasGain",     "HallEncOrder",     "HallEncZeroU",
          "HallEncZeroV",      "HallEncScaleU", "HallEncScaleV",    "DeadTimeCorrNs",   "HallEncPinMap",
          "HallEncSkew",       "HallEncEccAmp", "HallEncEccPhase",  "SerialBaud",       "ExtCtrlVel",
          "ExtCtrlPress",      "TempFault",     "PhaseCurrentTrip", "OverloadCurrent",  "OverloadBudget",
          "AutoResetFaultTmr", "OutputDelayUs", "StartCheck",       "StartCalVelocity", "StartUTol",
          "StartLambdaTol",    "FwTau"})
        EXPECT_NE(params->find_field(name), nullptr) << "k512/params has no " << name;
}

TEST(ProductRecords, TheFieldsThePanelsReadAreThere) {
    for (const Readers& reader : readers) {
        const schema::StructDescriptor* table = nullptr;
        for (const auto& entry : app::product_descriptors())
            if (entry.name == reader.descriptor) table = entry.table;
        // Stops the whole test, later readers included, as there is no layout to search; a missing
        // field below only marks a failure and the search goes on.
        ASSERT_NE(table, nullptr) << reader.descriptor;
        for (const auto& field : reader.fields)
            EXPECT_NE(table->find_field(field), nullptr) << reader.descriptor << " has no " << field;
    }
}

// The drive's status words read as the panels compare them.
TEST(ProductRecords, StatusWordsReadAsThePanelsCompareThem) {
    // Position 26, counted from 0, is where k512/status stands in the table above. A record
    // inserted before it shifts the position, and the name check on the next line then stops the
    // test before a wrong layout is read.
    auto status = dev::StructNode::construct_plain(*app::product_descriptors()[26].table);
    ASSERT_EQ(app::product_descriptors()[26].name, "k512/status");
    // As long as the record's size in the table, 192 bytes. All fields start at zero and only
    // three are then set.
    std::string record(192, '\0');
    record[0] = 4;  // focState
    record[4] = 2;  // focRegType
    record[8] = 1;  // velRegMode
    ASSERT_TRUE(status->write_raw(std::as_bytes(std::span(record))));
    // Tells the two failures apart in the message: a name the block does not have, and a field
    // whose value cannot be read.
    auto word = [&](const char* name) {
        auto field = status->lookup(name);
        return field ? (*field)->read().value_or("<unreadable>") : std::string("<missing>");
    };
    // The labels follow from the bytes set above: focState 4 reads running, focRegType 2 velocity
    // and velRegMode 1 pressure. extCtrlMode was left at 0, which reads comm.
    EXPECT_EQ(word("focState"), "running");
    EXPECT_EQ(word("focRegType"), "velocity");
    EXPECT_EQ(word("velRegMode"), "pressure");
    EXPECT_EQ(word("extCtrlMode"), "comm");
}

// A tree made later (or the phase run again after a plug-in load) finds every name
// registered and registers none of them a second time.
TEST(ProductHooks, RunningTheBootPhaseAgainRegistersNothingTwice) {
    // Declared outside the block so that the names survive the first tree, which is destroyed
    // before the second is made.
    std::vector<std::string> first;
    {
        infra::Root root;
        ASSERT_NO_THROW(infra::run_startups(infra::Startup::boot));
        first = schema::descriptor_names();
    }
    infra::Root again;
    ASSERT_NO_THROW(infra::run_startups(infra::Startup::boot));
    // Compares order as well as content, so a second run may neither add a name nor move one.
    EXPECT_EQ(schema::descriptor_names(), first);
    // Both lists could hold the same repeat and still be equal. The set drops repeats, so names a,
    // b, a would give 2 against 3.
    std::set<std::string> unique(first.begin(), first.end());
    EXPECT_EQ(unique.size(), first.size());
}

// A name some other module registered first keeps its own layout.
TEST(ProductHooks, ANameAlreadyRegisteredIsLeftAlone) {
    if (!layouts_registered) GTEST_SKIP() << "built without TAVRIN_DEVICE_PROTOCOLS";
    // Static, because the registry keeps a pointer to the layout and the registration outlives
    // this test; locals would leave it dangling.
    static const schema::FieldDescriptor one[] = {{.name = "x", .type = schema::FieldType::u8, .size = 1}};
    static const schema::StructDescriptor other{"Other", "someone else's", Role::params, 1, one};
    // The case needs the name to be free. If an earlier test in this process ran the boot hooks,
    // the product's layout is already there, so this one does its work only when run alone or
    // ahead of them.
    if (schema::find_descriptor("k511/mode")) GTEST_SKIP() << "this process has registered the product's names already";
    // Must come before the boot phase, so that the product's hook meets a name already taken.
    schema::register_descriptor({"k511/mode", &other, 0, 0, 0});
    infra::Root root;
    ASSERT_NO_THROW(infra::run_startups(infra::Startup::boot));
    auto entry = schema::find_descriptor("k511/mode");
    ASSERT_TRUE(entry);
    // Compares the address, not the content: the entry must still point to this very layout.
    EXPECT_EQ(entry->table, &other);
    // One taken name must not stop the rest: k511/manual-mode comes right after k511/mode in the
    // product's order and still has to be registered.
    EXPECT_TRUE(schema::find_descriptor("k511/manual-mode"));
}

}  // namespace
