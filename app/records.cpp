/*
 * Describes, as constant tables, the binary records and registers that the product's instruments
 * exchange. Small builder functions make one field each and can be nested, laid_out turns the
 * order of a list into byte offsets, and record checks the end of the last field against the
 * declared size while compiling. The named records are then listed in one table, which
 * product_descriptors hands out for registration. The register block at the end goes another way:
 * its offsets come from register addresses. Each table must stand below the label lists, fields
 * and macros it uses.
 */
#include "app/records.hpp"

#include <array>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <string_view>

namespace app {
namespace {

using schema::FieldDescriptor;
using schema::FieldType;
using schema::NamedDescriptor;
using schema::Role;
using schema::StructDescriptor;
using schema::Style;
using schema::ValueLabel;

// Bytes one element of a numeric type takes. number multiplies it by the count, so an f32 array of
// 8 becomes 32 bytes.
constexpr std::uint64_t width(FieldType type) {
    switch (type) {
    case FieldType::i8:
    case FieldType::u8: return 1;
    case FieldType::i16:
    case FieldType::u16: return 2;
    case FieldType::f32:
    case FieldType::i32:
    case FieldType::u32: return 4;
    case FieldType::f64:
    case FieldType::i64:
    case FieldType::u64: return 8;
    // Types such as enumeration, bits, text and bytes have no width of their own and come out as
    // 0; their size is passed in through labelled or raw. A field made with number from such a
    // type would take no room, and record would then find the table too short.
    default: return 0;
    }
}

// A plain number or an array of them. The size covers the whole array, which is what laid_out adds
// up: a u16 with count 20 takes 40 bytes. Names, captions and units arrive as views, so they have
// to come from text that outlives the table, such as string literals.
constexpr FieldDescriptor number(std::string_view name, std::string_view caption, FieldType type,
                                 std::string_view unit = {}, std::uint64_t count = 1) {
    FieldDescriptor field;
    field.name = name;
    field.caption = caption;
    field.unit = unit;
    field.type = type;
    field.count = count;
    field.size = width(type) * count;
    return field;
}

// Builds on number, so an array works the same way: real with count 2 takes 8 bytes, as tempExt
// does. The format set here is a default that a caller may overwrite afterwards, which velocity
// does.
constexpr FieldDescriptor real(std::string_view name, std::string_view caption, std::string_view unit = {},
                               std::uint64_t count = 1) {
    FieldDescriptor field = number(name, caption, FieldType::f32, unit, count);
    field.format = ".2f";
    return field;
}

// The drive keeps velocities in radians per second; people read revolutions per minute.
constexpr FieldDescriptor velocity(std::string_view name, std::string_view caption) {
    FieldDescriptor field = real(name, caption, "rpm");
    field.format = ".0f";
    // The factor is 60 / 2π, about 9.549, and turns the stored value into the shown one: 100 rad/s
    // reads as 955 rpm with no decimals. The stored bytes stay in rad/s. Parameters such as
    // RatedVelocity are built with real instead and are shown in rad/s, so a figure from the
    // status cannot be compared with them directly.
    field.scale = 60.0 / (2.0 * std::numbers::pi);
    return field;
}

// An enum, bits or bool field held in an unsigned number of `bytes`.
constexpr FieldDescriptor labelled(std::string_view name, std::string_view caption, FieldType type, std::uint64_t bytes,
                                   std::span<const ValueLabel> values = {}, std::uint64_t count = 1) {
    // The bytes argument is the width of one element, not of the field: IoMode passes 1 with a
    // count of 4 and takes 4 bytes. The same label list can therefore serve records that store it
    // in different widths, as foc_states does with 4 bytes in the status and 2 in the trace. The
    // labels are held as a span, so the list must have static storage, and leaving them out gives
    // a field without names for its values.
    FieldDescriptor field;
    field.name = name;
    field.caption = caption;
    field.type = type;
    field.count = count;
    field.size = bytes * count;
    field.values = values;
    return field;
}

// One byte without labels. A boolean of another width has to call labelled itself, as Valve does
// with 2 bytes.
constexpr FieldDescriptor flag(std::string_view name, std::string_view caption) {
    return labelled(name, caption, FieldType::boolean, 1);
}

// A block of bytes with no meaning as a number. The size is set and the count keeps its default;
// text and reserved set the count afterwards, each for its own use.
constexpr FieldDescriptor raw(std::string_view name, std::string_view caption, std::uint64_t bytes) {
    FieldDescriptor field;
    field.name = name;
    field.caption = caption;
    field.type = FieldType::bytes;
    field.size = bytes;
    return field;
}

constexpr FieldDescriptor text(std::string_view name, std::string_view caption, std::uint64_t bytes) {
    FieldDescriptor field = raw(name, caption, bytes);
    // The count equals the byte length, so a text of 16 is described as an array of sixteen
    // one-byte characters. No room for a terminator is added: Label may use all sixteen.
    field.type = FieldType::text;
    field.count = bytes;
    return field;
}

// Takes the field by value and answers a changed copy, like within and about. in and within may be
// nested either way round, because each sets other members; within and about both set the
// description, so the outer one would win.
constexpr FieldDescriptor in(std::string_view section, FieldDescriptor field) {
    field.section = section;
    return field;
}

// A number's range, in the units it is shown in, and the one line that says what it is.
constexpr FieldDescriptor within(FieldDescriptor field, double min, double max, std::string_view description) {
    // Records the range and leaves the stored value alone. shaftVelocity has ±20000 rpm, which is
    // about ±2094 rad/s in the stored float, and bus-voltage has 0 to 60 V, which is 0 to 600 in
    // the register.
    field.has_min = field.has_max = true;
    field.min = min;
    field.max = max;
    field.description = description;
    return field;
}

// A field whose labels are its range (an enum, a flag, bits), or that holds no number.
constexpr FieldDescriptor about(FieldDescriptor field, std::string_view description) {
    field.description = description;
    return field;
}

// Offsets follow from the order: the records are packed, as the firmware sends them.
template <std::size_t N>
consteval std::array<FieldDescriptor, N> laid_out(std::array<FieldDescriptor, N> fields) {
    // Each offset is the sum of the sizes before it, with no padding. In k510_heat_status_fields
    // the two one-byte fields at 72 and 73 put the 32-bit CacheAge at 74, so a reader must not
    // assume natural alignment. Inserting a line moves the fields behind it, which changes the
    // layout of the data and not just the display.
    std::uint64_t at = 0;
    for (auto& field : fields) {
        field.offset = at;
        at += field.size;
    }
    return fields;
}

// Refuses at compile time a table whose fields do not fill the record exactly.
template <std::size_t N>
consteval StructDescriptor record(std::string_view name, std::string_view caption, Role role, std::uint64_t size,
                                  const std::array<FieldDescriptor, N>& fields) {
    // Testing the last field is enough, because laid_out has made the offsets a running sum.
    // Reaching the throw leaves no constant result, so a mismatch stops the build: K511ManualMode
    // has 2 + 2 + 2 + 2 + 4 = 12 bytes, and turning its two-byte Valve into a flag would give 11
    // and be refused. Reordering fields passes, since the total stays the same, so the order has
    // to be right by itself.
    if (fields.back().offset + fields.back().size != size) throw std::logic_error("the fields do not fill the record");
    // The descriptor refers to the caller's array rather than holding N fields of its own, so the
    // array must be a constant with static storage, as the ones below are.
    return StructDescriptor{name, caption, role, size, fields};
}

// ---- values shared by several records

constexpr ValueLabel output_modes[] = {{0, "off", Style::idle}, {1, "on", Style::ok}, {2, "pwm", Style::info}};

// Shared by the heater's own status and the copy the evaporator unit keeps, so one edit changes
// both. 4 is the fault here and in evap_states, while the numbers between mean different things: 2
// is running for the heater and cooling for the unit.
constexpr ValueLabel heater_states[] = {{0, "off", Style::idle},
                                        {1, "starting", Style::info},
                                        {2, "running", Style::ok},
                                        {3, "cooling-down", Style::info},
                                        {4, "fault", Style::error}};

// Used with two widths: one byte in the two status records and four bytes in k511_mode_fields. The
// list gives no styles, so the entries take the default one of ValueLabel.
constexpr ValueLabel heater_modes[] = {{0, "off"}, {1, "heat"}, {2, "vent"}, {3, "auto"}};

// Read from the status, the direct control reading and the trace, so a number changed here changes
// in all three. The styles sort the states: calib, align, starting and direct are info, braking is
// a warning and fault an error.
constexpr ValueLabel foc_states[] = {
    {0, "idle", Style::idle},  {1, "calib", Style::info},   {2, "align", Style::info},  {3, "starting", Style::info},
    {4, "running", Style::ok}, {5, "braking", Style::warn}, {6, "direct", Style::info}, {7, "fault", Style::error}};

// One numbering for three places: what the drive regulates now (focRegType), what it regulates
// after power-up (RegType) and what a direct control request sets (mode). The first two store it
// in 4 bytes and the request in 1, so the numbers must stay below 256.
constexpr ValueLabel regulations[] = {{0, "voltage"},    {1, "torque"},     {2, "velocity"},
                                      {3, "pid-tune-1"}, {4, "pid-tune-2"}, {5, "throttle"}};

// A second choice beside regulations: focRegType says that the drive regulates velocity, this one
// whether the loop behind it follows a velocity or a pressure, so pressure does not appear as a
// regulation of its own.
constexpr ValueLabel velocity_modes[] = {{0, "velocity"}, {1, "pressure"}};

// Used for the owner now (extCtrlMode) and the owner after power-up (ExtCtrlMode). The two names
// differ only in the case of the first letter, but sit in different records.
constexpr ValueLabel setpoint_owners[] = {{0, "comm"}, {1, "analog"}, {2, "pwm"}, {3, "can"}};

// Used by the status alone; the parameter block has no field with this list, just SensorType with
// a different one.
constexpr ValueLabel start_modes[] = {{0, "sensored"}, {1, "sensorless"}, {2, "open-loop"}};

// Three-way state in the status. The parameter MtpaUse is a one-byte flag and does not use this
// list.
constexpr ValueLabel mtpa_modes[] = {{0, "off"}, {1, "mtpa"}, {2, "field-weakening"}};

constexpr ValueLabel capture_states[] = {
    {0, "idle", Style::idle}, {1, "armed", Style::info}, {2, "capturing", Style::info}, {3, "ready", Style::ok}};

// The stages match fields of the status that hold what each one measured: offset, ratio, unbalance
// and lag have startIOffset, startURatio, startUnbalance and startLag.
constexpr ValueLabel start_stages[] = {{0, "none"},      {1, "offset"}, {2, "ratio"},
                                       {3, "unbalance"}, {4, "lag"},    {5, "done", Style::ok}};

// For a bits field the first member is a bit position and not a value or mask, which is why the
// list starts at 0 and runs on by ones. An error word of 0x120 has bits 5 and 8 set and reads as
// stall and pressure-out-of-regulation. The first six are errors, the last three warnings. The two
// out-of-regulation names are quoted in the descriptions of VelErrorMax and PressErrorMax, so
// renaming one means changing both places.
constexpr ValueLabel drive_errors[] = {{0, "overvoltage", Style::error},
                                       {1, "undervoltage", Style::error},
                                       {2, "overcurrent", Style::error},
                                       {3, "overtemperature", Style::error},
                                       {4, "sensor", Style::error},
                                       {5, "stall", Style::error},
                                       {6, "comm-timeout", Style::warn},
                                       {7, "speed-out-of-regulation", Style::warn},
                                       {8, "pressure-out-of-regulation", Style::warn}};

// Bit positions as well, in a word of their own: 0x12 means hw-overcurrent and hall-invalid. Bit 1
// here and bit 2 of drive_errors both speak of overcurrent but belong to different status words,
// focFault and error.
constexpr ValueLabel foc_faults[] = {{0, "phase-loss", Style::error},
                                     {1, "hw-overcurrent", Style::error},
                                     {2, "gate-driver", Style::error},
                                     {3, "start-check", Style::error},
                                     {4, "hall-invalid", Style::error}};

// Bits of drvFaultRegs: 0x21 reads as vds-a and overtemp-warning. Bit 5 is the one warning among
// errors.
constexpr ValueLabel driver_faults[] = {{0, "vds-a", Style::error},
                                        {1, "vds-b", Style::error},
                                        {2, "vds-c", Style::error},
                                        {3, "gate-drive", Style::error},
                                        {4, "uvlo", Style::error},
                                        {5, "overtemp-warning", Style::warn},
                                        {6, "overtemp-shutdown", Style::error}};

// Bits that can be set together, unlike the lists where one number is one state: 0x07 is a gate
// driver that is enabled, gate-ready and calibrated with the brake bit clear.
constexpr ValueLabel driver_states[] = {
    {0, "enabled", Style::ok}, {1, "gate-ready", Style::ok}, {2, "calibrated", Style::ok}, {3, "brake", Style::warn}};

// Serves RotDir and SensorDir, which are independent settings: the way the shaft turns for a
// positive set-point and the way the sensor counts for a positive turn.
constexpr ValueLabel directions[] = {{0, "cw"}, {1, "ccw"}};

// Easily confused with start_modes: sensorless is 2 here and 1 there.
constexpr ValueLabel sensor_kinds[] = {{0, "hall"}, {1, "encoder"}, {2, "sensorless"}};

constexpr ValueLabel evap_states[] = {{0, "off", Style::idle},
                                      {1, "heating", Style::ok},
                                      {2, "cooling", Style::ok},
                                      {3, "venting", Style::info},
                                      {4, "fault", Style::error}};

// Bit positions in a two-byte word: 0x0009 is low-voltage together with service-due.
constexpr ValueLabel heater_warnings[] = {{0, "low-voltage", Style::warn},
                                          {1, "high-temperature", Style::warn},
                                          {2, "flame-unstable", Style::warn},
                                          {3, "service-due", Style::info}};

// Record parts the drive's parameter block holds several of, each also a record of its own.
// `loop` names the loop in the descriptions; its output is in `out` up to `most`.
#define TAVRIN_PID(prefix, section, loop, out, most)                                                       \
    in(section, within(real(prefix "Kp", "P gain"), 0, 10000, "Proportional gain of the " loop " loop")),  \
        in(section, within(real(prefix "Ki", "I gain"), 0, 100000, "Integral gain of the " loop " loop")), \
        in(section, within(real(prefix "Kd", "D gain"), 0, 1000, "Derivative gain of the " loop " loop")), \
        in(section, within(real(prefix "ILimit", "Integrator limit", out), 0, most,                        \
                           "Largest value the " loop " loop's integrator holds")),                         \
        in(section,                                                                                        \
           within(real(prefix "OutLimit", "Output limit", out), 0, most, "Largest output of the " loop " loop"))
// Makes one field, so a table with it and nothing else is 4 bytes. The prefix is joined to the
// name by literal concatenation and therefore has to be a string literal, even when empty:
// FilterPress gives FilterPressTau, and an empty one gives Tau.
#define TAVRIN_FILTER(prefix, section, what) \
    in(section,                              \
       within(real(prefix "Tau", "Time constant", "s"), 0, 10, "Time constant of the " what " low-pass filter"))
// Expands to two fields in the order minimum, maximum, with the same range for both, since each
// limit may lie anywhere between least and most. The expansion has no comma at its end, so the use
// site writes it, as after a single field. ConstrPress gives ConstrPressMin and ConstrPressMax.
#define TAVRIN_LIMITS(prefix, section, unit, what, least, most)                                               \
    in(section, within(real(prefix "Min", "Minimum", unit), least, most, "Least " what " the drive allows")), \
        in(section, within(real(prefix "Max", "Maximum", unit), least, most, "Greatest " what " the drive allows"))

// The heater's measurements, read from it directly or as the evaporator keeps them.
#define TAVRIN_HEATER_MEASUREMENTS                                                                                 \
    within(real("HeaterTemp", "Heat exchanger temperature", "°C"), -40, 400, "Temperature of the heat exchanger"), \
        within(real("CoolantTemp", "Coolant temperature", "°C"), -40, 150, "Temperature of the coolant leaving"),  \
        within(real("OutletTemp", "Outlet air temperature", "°C"), -40, 200, "Temperature of the air blown out"),  \
        within(real("InletTemp", "Inlet air temperature", "°C"), -40, 80, "Temperature of the air drawn in"),      \
        within(real("ExhaustTemp", "Exhaust temperature", "°C"), -40, 800, "Temperature of the exhaust gas"),      \
        within(real("SupplyVoltage", "Supply voltage", "V"), 0, 32, "Voltage of the heater's supply"),             \
        within(real("FlameSensor", "Flame sensor", "°C"), -40, 1200, "Temperature the flame sensor reads"),        \
        within(real("FanSpeed", "Fan speed", "rpm"), 0, 10000, "Speed of the combustion air fan"),                 \
        within(real("PumpFreq", "Fuel pump frequency", "Hz"), 0, 20, "Strokes of the fuel pump per second"),       \
        within(real("GlowCurrent", "Glow plug current", "A"), 0, 20, "Current through the glow plug"),             \
        within(real("GlowVoltage", "Glow plug voltage", "V"), 0, 32, "Voltage across the glow plug"),              \
        within(real("Power", "Heating power", "W"), 0, 10000, "Heat the burner gives now"),                        \
        within(real("FuelRate", "Fuel consumption", "ml/h"), 0, 1000, "Fuel the burner uses"),                     \
        within(real("AirPressure", "Air pressure", "kPa"), 0, 200, "Pressure of the ambient air"),                 \
        within(real("TargetTemp", "Target temperature", "°C"), -40, 80, "Temperature the heater works towards"),   \
        within(real("Altitude", "Altitude compensation", "m"), -500, 9000,                                         \
               "Altitude the fuel dosing is corrected for")

// Upper ends for numbers that may use their whole type. They are doubles because within takes
// doubles, and a double holds 4294967295 exactly.
constexpr double u16_most = 65535;
constexpr double u32_most = 4294967295.0;

// ---- k501: the HVAC component tester

constexpr auto k501_status_fields = laid_out(std::array{
    within(number("Uptime", "Time since start", FieldType::u32, "s"), 0, u32_most, "Time since the tester started"),
    about(labelled("Faults", "Faults", FieldType::bits, 4), "Fault bits the tester reports"),
    about(labelled("IoMode", "Output modes (diode_a diode_c comp_pwr therm_ctrl)", FieldType::enumeration, 1,
                   output_modes, 4),
          "Modes of the diode A, diode C, compressor power and thermostat outputs"),
    within(number("IoDuty", "Output duty", FieldType::u16, "‰", 4), 0, 1000, "Duty of each output in pwm mode"),
    about(labelled("MotorMode", "Flap motor modes (mot1 mot2 mot3 motc)", FieldType::enumeration, 1, output_modes, 4),
          "Modes of the four flap motor outputs"),
    within(number("MotorDuty", "Flap motor duty", FieldType::u16, "‰", 4), 0, 1000,
           "Duty of each flap motor in pwm mode"),
    within(real("ChannelCurrent", "Channel currents", "A", 8), 0, 50, "Current each of the eight channels draws"),
    within(number("MotorPosition", "Flap motor positions", FieldType::i32, "steps", 4), -100000, 100000,
           "Position of each flap motor from its end stop"),
});

// ---- k510: the evaporator unit, and the heater it talks to

constexpr auto k510_status_fields = laid_out(std::array{
    within(real("TempExt", "Outside temperature", "°C"), -50, 80, "Temperature of the outside air"),
    within(real("TempEvap", "Evaporator temperature", "°C"), -40, 80, "Temperature at the evaporator"),
    within(real("VentPerf", "Blower performance", "%"), 0, 100, "Output of the blower"),
    within(real("SupplyVoltage", "Supply voltage", "V"), 0, 32, "Voltage of the unit's supply"),
    about(labelled("State", "Unit state", FieldType::enumeration, 1, evap_states), "What the unit is doing"),
    about(flag("VorkaHeatOn", "Heater asked to heat"), "The unit asks the heater for heat"),
    about(flag("VorkaACOn", "Heater asked for air conditioning"), "The heater's panel asks for air conditioning"),
    about(flag("ACOn", "Air conditioning on"), "The compressor runs"),
    about(flag("ACFrozen", "Evaporator frozen"), "The evaporator iced up: the compressor rests"),
    about(flag("MotFault", "Flap motor fault"), "A flap motor is stuck or not connected"),
    within(number("FlapPos", "Flap position", FieldType::u8, "%"), 0, 100, "How far the air flap is open"),
    within(number("HeatLevel", "Heating level", FieldType::u8), 0, 10, "Heating level asked of the heater"),
    within(number("CompressorRpm", "Compressor speed", FieldType::u16, "rpm"), 0, 10000, "Speed of the compressor"),
    within(number("ErrorCode", "Error code", FieldType::u16), 0, u16_most, "Last error of the unit; 0 for none"),
    within(number("CanFrames", "CAN frames heard", FieldType::u16), 0, u16_most,
           "CAN frames heard since start, counting round"),
    within(number("CanErrors", "CAN errors", FieldType::u16), 0, u16_most, "CAN bus errors since start"),
});

// The unit's cached copy of the heater's data, opening with the same 64 bytes of measurements as
// k511_status_fields and the same two counters up to byte 72. There the layouts part: here State
// follows at 72, in the heater's own record Starts does. Both records are 120 bytes long, so the
// size cannot tell them apart and the name must. The error codes run from byte 80 to 120, twenty
// of two bytes.
constexpr auto k510_heat_status_fields = laid_out(std::array{
    TAVRIN_HEATER_MEASUREMENTS,
    within(number("Uptime", "Heater time since start", FieldType::u32, "s"), 0, u32_most,
           "Time since the heater started"),
    within(number("BurnTime", "Burner hours", FieldType::u32, "h"), 0, u32_most, "Hours the burner has run"),
    about(labelled("State", "Heater state", FieldType::enumeration, 1, heater_states), "What the heater is doing"),
    about(labelled("Mode", "Heater mode", FieldType::enumeration, 1, heater_modes), "What the heater is set to do"),
    within(number("CacheAge", "Age of this copy", FieldType::u32, "ms"), 0, u32_most,
           "Time since the unit fetched this copy from the heater"),
    within(number("ErrorCode", "Error code", FieldType::u16), 0, u16_most, "Last error of the heater; 0 for none"),
    within(number("ErrorHistory", "Last error codes", FieldType::u16, "", 20), 0, u16_most,
           "The heater's last twenty error codes"),
});

// Two floats and sixteen bytes: 4 + 4 + 16 = 24. VentCurve is one field with a count of 16, not
// sixteen fields, and its range of 0 to 100 is given once for the whole array.
constexpr auto k510_params_fields = laid_out(std::array{
    within(real("TargetTemp", "Target temperature", "°C"), 5, 35, "Cabin temperature the unit keeps"),
    within(real("Hysteresis", "Temperature hysteresis", "K"), 0.2, 10,
           "How far the temperature may stray before the unit acts"),
    within(number("VentCurve", "Blower curve", FieldType::u8, "%", 16), 0, 100,
           "Blower output at each of the sixteen heating levels"),
});

// The frame has a fixed 20 bytes whatever it carries: Data takes bytes 12 to 19 in each case and
// Dlc, 0 to 8, says how many of them count. The largest identifier, 0x1fffffff, is twenty-nine one
// bits, the extended CAN form; an 11-bit one ends at 0x7ff. The descriptors table gives no command
// number for this record.
constexpr auto k510_can_frame_fields = laid_out(std::array{
    within(number("Time", "Time received", FieldType::u32, "ms"), 0, u32_most, "When the frame came, from start"),
    within(number("Id", "Identifier", FieldType::u32), 0, 0x1fffffff, "CAN identifier of 11 or 29 bits"),
    within(number("Dlc", "Data length", FieldType::u32), 0, 8, "Bytes of data the frame carries"),
    about(raw("Data", "Data bytes", 8), "The frame's data bytes"),
});

// ---- k511: the heater

constexpr auto k511_status_fields = laid_out(std::array{
    TAVRIN_HEATER_MEASUREMENTS,
    within(number("Uptime", "Time since start", FieldType::u32, "s"), 0, u32_most, "Time since the heater started"),
    within(number("BurnTime", "Burner hours", FieldType::u32, "h"), 0, u32_most, "Hours the burner has run"),
    within(number("Starts", "Starts", FieldType::u32), 0, u32_most, "Burner starts counted"),
    within(number("ErrorCount", "Errors", FieldType::u32), 0, u32_most, "Errors counted"),
    within(number("ErrorCode", "Error code", FieldType::u16), 0, u16_most, "Last error; 0 for none"),
    about(labelled("Warnings", "Warnings", FieldType::bits, 2, heater_warnings), "Warnings the heater gives now"),
    within(number("FanDuty", "Fan duty", FieldType::u16, "‰"), 0, 1000, "Duty of the combustion air fan"),
    within(number("PumpDuty", "Fuel pump duty", FieldType::u16, "‰"), 0, 1000, "Duty of the fuel pump"),
    about(labelled("State", "State", FieldType::enumeration, 1, heater_states), "What the heater is doing"),
    about(labelled("Mode", "Mode", FieldType::enumeration, 1, heater_modes), "What the heater is set to do"),
    within(number("ErrorHistory", "Last error codes", FieldType::u16, "", 15), 0, u16_most,
           "The last fifteen error codes"),
});

// Mode takes four bytes here but one in the status records, so the two cannot be copied into each
// other bytewise. Schedule holds seven 32-bit numbers from byte 16 to 44, one per weekday: a start
// at 07:30 is 7 × 60 + 30 = 450. The temperature that can be set ends at 35 °C, while TargetTemp
// among the measurements has a range of -40 to 80.
constexpr auto k511_mode_fields = laid_out(std::array{
    about(labelled("Mode", "Mode", FieldType::enumeration, 4, heater_modes), "What the heater does"),
    within(real("TargetTemp", "Target temperature", "°C"), 0, 35, "Temperature the heater keeps"),
    within(real("Power", "Power limit", "W"), 0, 5000, "Most heating power the heater may give"),
    within(number("Duration", "Run time", FieldType::u32, "s"), 0, 86400, "How long the heater runs once started"),
    within(number("Schedule", "Start times by weekday", FieldType::u32, "min", 7), 0, 1440,
           "Start time on each weekday, in minutes after midnight"),
});

// Duties are in thousandths, so 250 means 25 %. Valve is a boolean of two bytes, which with the
// three duties fills eight bytes and puts Timeout at 8. A sender has to repeat its command within
// Timeout seconds to keep the heater on, as the description of that field says.
constexpr auto k511_manual_mode_fields = laid_out(std::array{
    within(number("FanDuty", "Fan duty", FieldType::u16, "‰"), 0, 1000, "Duty of the combustion air fan"),
    within(number("PumpDuty", "Fuel pump duty", FieldType::u16, "‰"), 0, 1000, "Duty of the fuel pump"),
    within(number("GlowDuty", "Glow plug duty", FieldType::u16, "‰"), 0, 1000, "Duty of the glow plug"),
    about(labelled("Valve", "Coolant valve open", FieldType::boolean, 2), "Opens the coolant valve"),
    within(number("Timeout", "Falls back to off after", FieldType::u32, "s"), 0, 3600,
           "The heater turns off when no manual command came for this long"),
});

// ---- k512: the BLDC-FOC drive

constexpr auto pid_velocity_fields = laid_out(std::array{TAVRIN_PID("", "", "velocity", "A", 200)});
// The output unit changes with the loop: the velocity loop puts out a current in A, the current
// loop a voltage in V, the pressure loop a velocity in rad/s. The integrator limit is in the unit
// of the output, so both limits share the one argument. This one list serves the D and Q records
// alike.
constexpr auto pid_current_fields = laid_out(std::array{TAVRIN_PID("", "", "current", "V", 100)});
// The record for this loop is captioned as unused, but its fields keep their place both here and
// in the parameter block; taking them out of the block would move what stands behind them by 20
// bytes.
constexpr auto pid_throttle_fields = laid_out(std::array{TAVRIN_PID("", "", "throttle", "A", 200)});
constexpr auto pid_press_fields = laid_out(std::array{TAVRIN_PID("", "", "pressure", "rad/s", 2000)});
constexpr auto filter_velocity_fields = laid_out(std::array{TAVRIN_FILTER("", "", "velocity")});
// Three records use this list: D current, Q current and bus current. Its description says just
// current, whereas the parameter block names each of the three.
constexpr auto filter_current_fields = laid_out(std::array{TAVRIN_FILTER("", "", "current")});
constexpr auto filter_press_fields = laid_out(std::array{TAVRIN_FILTER("", "", "pressure")});
constexpr auto filter_voltage_fields = laid_out(std::array{TAVRIN_FILTER("", "", "bus voltage")});
constexpr auto filter_temp_fields = laid_out(std::array{TAVRIN_FILTER("", "", "temperature")});
// The range runs from -200 to 200 for both fields, so a minimum may be negative; of the five limit
// lists only the pressure one starts at 0.
constexpr auto current_limits_fields = laid_out(std::array{TAVRIN_LIMITS("", "", "A", "torque current", -200, 200)});
// Used by two records, the velocity limits and the pressure loop's velocity limits. The unit is
// rad/s, unlike the measured velocities, which are shown in rpm: 2000 rad/s is about 19099 rpm.
constexpr auto velocity_limits_fields = laid_out(std::array{TAVRIN_LIMITS("", "", "rad/s", "velocity", -2000, 2000)});
constexpr auto throttle_limits_fields = laid_out(std::array{TAVRIN_LIMITS("", "", "%", "throttle", -100, 100)});
constexpr auto voltage_limits_fields = laid_out(std::array{TAVRIN_LIMITS("", "", "V", "voltage", -100, 100)});
constexpr auto press_limits_fields = laid_out(std::array{TAVRIN_LIMITS("", "", "bar", "pressure", 0, 100)});

// Fields the drive reports in its status, its direct control reading and its trace alike.
constexpr FieldDescriptor drive_i_a = within(real("iA", "Current A", "A"), -500, 500, "Current in phase A");
constexpr FieldDescriptor drive_i_b = within(real("iB", "Current B", "A"), -500, 500, "Current in phase B");
constexpr FieldDescriptor drive_i_c = within(real("iC", "Current C", "A"), -500, 500, "Current in phase C");
constexpr FieldDescriptor drive_u_an = within(real("uAN", "Voltage A–N", "V"), -100, 100,
                                              "Voltage of phase A against the star point");
constexpr FieldDescriptor drive_u_bn = within(real("uBN", "Voltage B–N", "V"), -100, 100,
                                              "Voltage of phase B against the star point");
constexpr FieldDescriptor drive_u_cn = within(real("uCN", "Voltage C–N", "V"), -100, 100,
                                              "Voltage of phase C against the star point");
// The order differs between records: the status lists Q before D, the reading and the trace D
// before Q. The name, not the position, ties a value to its axis.
constexpr FieldDescriptor drive_d_current = within(real("dCurrent", "D current", "A"), -200, 200,
                                                   "Measured current on the D axis (field)");
constexpr FieldDescriptor drive_q_current = within(real("qCurrent", "Q current", "A"), -200, 200,
                                                   "Measured current on the Q axis (torque)");
// Also used, like the Q reference, in the direct control request, where it is what the sender asks
// for and not what the drive reports.
constexpr FieldDescriptor drive_d_reference = within(real("dReference", "D reference", "A"), -200, 200,
                                                     "Current the D-axis loop aims at");
constexpr FieldDescriptor drive_q_reference = within(real("qReference", "Q reference", "A"), -200, 200,
                                                     "Current the Q-axis loop aims at");
// Status and trace use this constant. The direct control request and reading each have a field
// named angle instead, so a search for elAngle does not find them.
constexpr FieldDescriptor drive_el_angle = within(real("elAngle", "Electrical angle", "°"), 0, 360,
                                                  "Angle of the rotor field the control uses");
constexpr FieldDescriptor drive_hall_angle = within(real("hallAngle", "Hall angle", "°"), 0, 360,
                                                    "Electrical angle from the Hall sensors");
constexpr FieldDescriptor drive_shaft_angle = within(real("shaftAngle", "Shaft angle", "°"), 0, 360,
                                                     "Mechanical angle of the shaft");
// Built with velocity, so the ±20000 is in rpm although the record holds rad/s. The same goes for
// the target and ramped velocities below.
constexpr FieldDescriptor drive_shaft_velocity = within(velocity("shaftVelocity", "Shaft velocity"), -20000, 20000,
                                                        "Measured shaft velocity");
// One constant, three places: laid_out receives the list by value and sets the offset in its own
// copy, so dcVoltage lands at byte 96 of the status, 40 of the direct control reading and 80 of
// the trace. A change to caption, unit or range here reaches all three.
constexpr FieldDescriptor drive_dc_voltage = within(real("dcVoltage", "DC bus voltage", "V"), 0, 100,
                                                    "Supply voltage on the DC bus");
constexpr FieldDescriptor drive_modulation = within(real("modulation", "Modulation", "%"), 0, 100,
                                                    "How much of the bus voltage the output uses");
constexpr FieldDescriptor drive_set_current = within(real("setCurrent", "Set current", "A"), -200, 200,
                                                     "Torque current the outer loop asks for");
constexpr FieldDescriptor drive_target_velocity = within(velocity("targetVelocity", "Target velocity"), -20000, 20000,
                                                         "Velocity set-point");
constexpr FieldDescriptor drive_ramped_velocity = within(velocity("rampedVelocity", "Ramped velocity"), -20000, 20000,
                                                         "Set-point after the velocity ramp");
constexpr FieldDescriptor drive_press = within(real("press", "Pressure", "bar"), 0, 100, "Measured pressure");
// The direct control reading has its own field for this, named temp, with the same range.
constexpr FieldDescriptor drive_temp_board = within(real("tempBoard", "Board temperature", "°C"), -40, 150,
                                                    "Temperature of the drive's board");
// Wraps from 4294967295 to 0. Two readings are best compared by their difference in 32-bit
// unsigned arithmetic, which stays right across one wrap: 5 minus 4294967290 gives 11.
constexpr FieldDescriptor drive_pass = within(number("pass", "Pass", FieldType::u32), 0, u32_most,
                                              "Control cycles since start, counting round");

// 192 bytes in blocks of falling width: twelve 4-byte enumerations and bit words up to 48,
// thirty-two floats up to 176, pass and the two raw Hall readings up to 184, then eight single
// bytes. This grouping keeps the 4-byte fields on multiples of four even without padding. A
// one-byte field put in the middle would end that and move what comes after it.
constexpr auto k512_status_fields = laid_out(std::array{
    about(labelled("focState", "Drive state", FieldType::enumeration, 4, foc_states), "What the drive is doing"),
    about(labelled("focRegType", "Regulation", FieldType::enumeration, 4, regulations),
          "Quantity the drive regulates now"),
    about(labelled("velRegMode", "Velocity loop regulates", FieldType::enumeration, 4, velocity_modes),
          "Whether the velocity loop follows a velocity or a pressure"),
    about(labelled("extCtrlMode", "Setpoint owner", FieldType::enumeration, 4, setpoint_owners),
          "Where the set-point comes from now"),
    about(labelled("ssMode", "Start mode", FieldType::enumeration, 4, start_modes), "How the drive starts the motor"),
    about(labelled("mtpaMode", "MTPA mode", FieldType::enumeration, 4, mtpa_modes),
          "How the current is split between the D and Q axes"),
    about(labelled("captureState", "Trace capture", FieldType::enumeration, 4, capture_states),
          "Where the trace capture stands"),
    about(labelled("startStage", "Start check stage", FieldType::enumeration, 4, start_stages),
          "Step the start check has reached"),
    about(labelled("error", "Errors", FieldType::bits, 4, drive_errors), "Errors that stopped or warn the drive"),
    about(labelled("focFault", "FOC faults", FieldType::bits, 4, foc_faults), "Faults of the motor control"),
    about(labelled("drvFaultRegs", "Gate driver faults", FieldType::bits, 4, driver_faults),
          "Faults the gate driver reports"),
    about(labelled("drvStatus", "Gate driver", FieldType::bits, 4, driver_states), "State of the gate driver"),
    drive_modulation,
    drive_target_velocity,
    drive_ramped_velocity,
    drive_shaft_velocity,
    within(real("targetTorque", "Target torque current", "A"), -200, 200, "Torque current set-point"),
    drive_set_current,
    drive_q_current,
    drive_d_current,
    within(real("targetThrottle", "Target throttle", "%"), -100, 100, "Throttle set-point"),
    within(real("appliedThrottle", "Applied throttle", "%"), -100, 100, "Throttle after its ramp and limits"),
    within(real("targetPress", "Target pressure", "bar"), 0, 100, "Pressure set-point"),
    drive_press,
    drive_dc_voltage,
    within(real("totalCurrent", "Bus current", "A"), -200, 200, "Current drawn from the supply"),
    within(real("phaseCurrent", "Phase current", "A"), 0, 500, "Peak current of the three phases"),
    within(real("busLimitScale", "Bus limit scale"), 0, 1, "Share of the torque current the supply limit leaves"),
    within(real("targetVoltage", "Target voltage", "V"), -100, 100, "Voltage set-point in voltage regulation"),
    drive_d_reference,
    drive_q_reference,
    within(real("startIOffset", "Current offset", "A"), -10, 10, "Current offset the start check measured"),
    within(real("startURatio", "Voltage ratio"), 0, 2, "Ratio of the phase voltages the start check measured"),
    within(real("startUnbalance", "Phase unbalance", "%"), 0, 100, "Phase unbalance the start check measured"),
    within(real("startLag", "Phase lag", "°"), -180, 180, "Phase lag the start check measured"),
    within(real("startOffsetCorr", "Offset correction", "A"), -10, 10, "Current offset the start check corrects"),
    within(real("startEcc", "Eccentricity", "%"), 0, 100, "Rotor eccentricity the start check measured"),
    within(real("startLambda", "Flux linkage", "mWb"), 0, 1000, "Flux linkage the start check measured"),
    drive_hall_angle,
    drive_shaft_angle,
    drive_el_angle,
    drive_temp_board,
    within(real("tempExt", "External temperatures", "°C", 2), -40, 200, "Temperatures of the two external sensors"),
    drive_pass,
    within(number("hallRawU", "Hall U raw", FieldType::u16), 0, u16_most, "Raw reading of the Hall channel U"),
    within(number("hallRawV", "Hall V raw", FieldType::u16), 0, u16_most, "Raw reading of the Hall channel V"),
    about(flag("mtpaOverride", "MTPA overridden"), "MTPA is switched off by hand"),
    about(flag("directCutout", "Direct control cut out"), "Direct control stopped: no request came in time"),
    about(flag("btn1", "Button 1"), "Button 1 on the board is pressed"),
    about(flag("btn2", "Button 2"), "Button 2 on the board is pressed"),
    about(flag("extIn1", "External input 1"), "External digital input 1 is high"),
    about(flag("extIn2", "External input 2"), "External digital input 2 is high"),
    about(flag("extOut1", "External output 1"), "External digital output 1 is on"),
    within(number("faultCntr", "Fault counter", FieldType::u8), 0, 255, "Faults counted since start"),
});

// The lists from here to hall_orders are used by the parameter block alone, which stores each
// choice in four bytes.
constexpr ValueLabel afc_axes[] = {{0, "off"}, {1, "d"}, {2, "q"}, {3, "dq"}};
constexpr ValueLabel ocp_modes[] = {{0, "latched"}, {1, "retry"}, {2, "report"}, {3, "off"}};
constexpr ValueLabel phase_orders[] = {{0, "abc"}, {1, "acb"}};
// The six entries are the possible arrangements of three phases, 3 × 2 × 1.
constexpr ValueLabel measure_orders[] = {{0, "abc"}, {1, "acb"}, {2, "bac"}, {3, "bca"}, {4, "cab"}, {5, "cba"}};
constexpr ValueLabel hall_orders[] = {{0, "uv"}, {1, "vu"}};

// The drive's parameter set, 702 bytes. The first 300 hold the motor, sensor, control, start,
// protection, pressure and sensing values; the loop parts from the macros follow up to 476; what
// later firmware added fills the rest. New fields belong at the end, because an insertion would
// shift those behind it. Two one-byte flags break the alignment: MtpaUse sits at 516 and puts
// MtpaLambda at 517, and StartCheck at 685 puts StartCalVelocity at 686. One section name may
// collect fields from distant places, as Velocity PID does with PidVelocityRamp.
constexpr auto k512_params_fields = laid_out(std::array{
    in("Motor", about(labelled("RotDir", "Rotation direction", FieldType::enumeration, 4, directions),
                      "Direction the shaft turns for a positive set-point")),
    in("Motor", within(number("PolePairs", "Pole pairs", FieldType::u32), 1, 64, "Magnet pole pairs of the motor")),
    in("Motor", within(real("Rs", "Phase resistance", "Ω"), 0.001, 100, "Resistance of one phase, line to star point")),
    in("Motor", within(real("Ld", "D inductance", "mH"), 0.001, 1000, "Inductance of the motor on the D axis")),
    in("Motor", within(real("Lq", "Q inductance", "mH"), 0.001, 1000, "Inductance of the motor on the Q axis")),
    in("Motor", within(real("Flux", "Flux linkage", "mWb"), 0, 1000, "Flux linkage of the rotor magnets")),
    in("Motor", within(real("Inertia", "Inertia", "kg·cm²"), 0.001, 10000, "Inertia of the rotor and its load")),
    in("Motor", within(real("Friction", "Friction", "mN·m"), 0, 10000, "Friction torque of the motor and its load")),
    in("Motor", within(real("RatedCurrent", "Rated current", "A"), 0, 200, "Phase current the motor is rated for")),
    in("Motor", within(real("RatedVelocity", "Rated velocity", "rad/s"), 0, 2000, "Velocity the motor is rated for")),
    in("Motor", within(real("RatedVoltage", "Rated voltage", "V"), 0, 100, "Supply voltage the motor is rated for")),
    in("Motor",
       within(real("MaxTemp", "Highest motor temperature", "°C"), 0, 200, "Highest temperature the motor may reach")),
    in("Sensor", about(labelled("SensorType", "Position sensor", FieldType::enumeration, 4, sensor_kinds),
                       "Where the rotor angle comes from")),
    in("Sensor", within(number("SensorPeriods", "Sensor periods per revolution", FieldType::u32), 1, 1024,
                        "Electrical periods of the sensor in one shaft turn")),
    in("Sensor", within(number("HallTable", "Hall sector table", FieldType::u8, "", 8), 0, 7,
                        "Sector of each of the eight Hall states")),
    in("Sensor", within(real("HallOffset", "Hall offset", "°"), -180, 180,
                        "Electrical angle between the Hall sensors and the rotor field")),
    in("Sensor", within(real("EncoderOffset", "Encoder offset", "°"), -180, 180,
                        "Electrical angle between the encoder's zero and the rotor field")),
    in("Sensor", within(real("AngleFilter", "Angle filter", "s"), 0, 1, "Time constant of the angle filter")),
    in("Sensor",
       within(real("SensorLag", "Sensor lag", "µs"), 0, 10000, "Delay of the sensor the angle is corrected by")),
    in("Sensor", within(real("SpeedEstGain", "Speed estimator gain"), 0, 100, "Gain of the speed estimator")),
    in("Control", about(labelled("RegType", "Regulation at start", FieldType::enumeration, 4, regulations),
                        "Quantity the drive regulates after power-up")),
    in("Control", about(labelled("ExtCtrlMode", "Setpoint owner at start", FieldType::enumeration, 4, setpoint_owners),
                        "Where the set-point comes from after power-up")),
    in("Control", within(number("PwmFrequency", "PWM frequency", FieldType::u32, "Hz"), 4000, 100000,
                         "Switching frequency of the bridge")),
    in("Control", within(number("DeadTime", "Dead time", FieldType::u32, "ns"), 0, 5000,
                         "Pause between one switch of a leg turning off and the other on")),
    in("Control", within(number("CanId", "CAN identifier", FieldType::u32), 1, 127, "Node number on the CAN bus")),
    in("Control", within(real("VelocityRampUp", "Velocity ramp up", "rad/s²"), 0, 100000,
                         "How fast the velocity set-point may rise")),
    in("Control", within(real("VelocityRampDown", "Velocity ramp down", "rad/s²"), 0, 100000,
                         "How fast the velocity set-point may fall")),
    in("Control",
       within(real("TorqueRamp", "Torque ramp", "A/s"), 0, 100000, "How fast the torque current set-point may change")),
    in("Control",
       within(real("ThrottleRamp", "Throttle ramp", "%/s"), 0, 10000, "How fast the throttle set-point may change")),
    in("Control",
       within(real("PressRamp", "Pressure ramp", "bar/s"), 0, 1000, "How fast the pressure set-point may change")),
    in("Control", within(real("MtpaGain", "MTPA gain"), 0, 10, "Gain of the MTPA split of the current")),
    in("Control", within(real("FieldWeakeningStart", "Field weakening from", "rad/s"), 0, 2000,
                         "Velocity above which the field is weakened")),
    in("Control", within(real("FieldWeakeningMax", "Field weakening current", "A"), 0, 200,
                         "Largest current that weakens the field")),
    in("Control",
       within(real("MaxModulation", "Highest modulation", "%"), 0, 100, "Share of the bus voltage the output may use")),
    in("Start", within(real("StartCurrent", "Start current", "A"), 0, 100, "Current of the open-loop start")),
    in("Start", within(real("StartRamp", "Start ramp", "A/s"), 0, 10000, "How fast the start current rises")),
    in("Start", within(real("StartVelocity", "Hand-over velocity", "rad/s"), 0, 500,
                       "Velocity at which the closed loop takes over from the start")),
    in("Start", within(real("AlignCurrent", "Align current", "A"), 0, 100, "Current that aligns the rotor first")),
    in("Start", within(real("AlignTime", "Align time", "s"), 0, 10, "How long the rotor is aligned")),
    in("Start", within(real("OpenLoopVoltage", "Open-loop voltage", "V"), 0, 100, "Voltage of the open-loop start")),
    in("Start",
       within(real("OpenLoopRamp", "Open-loop ramp", "Hz/s"), 0, 1000, "How fast the open-loop field speeds up")),
    in("Start", within(real("StartCheckTime", "Start check time", "s"), 0, 10, "How long the start check measures")),
    in("Start", within(real("StartUnbalanceMax", "Largest phase unbalance", "%"), 0, 100,
                       "Phase unbalance the start check still passes")),
    in("Start", within(real("StartLagMax", "Largest phase lag", "°"), 0, 90, "Phase lag the start check still passes")),
    in("Start",
       within(real("StartEccMax", "Largest eccentricity", "%"), 0, 100, "Eccentricity the start check still passes")),
    in("Start", within(real("StartIOffsetMax", "Largest current offset", "A"), 0, 10,
                       "Current offset the start check still passes")),
    in("Protection",
       within(real("OverVoltage", "Overvoltage", "V"), 0, 100, "Bus voltage above which the drive stops")),
    in("Protection",
       within(real("UnderVoltage", "Undervoltage", "V"), 0, 100, "Bus voltage below which the drive stops")),
    in("Protection",
       within(real("OverCurrent", "Overcurrent", "A"), 0, 500, "Phase current above which the drive stops")),
    in("Protection",
       within(real("OverTemp", "Overtemperature", "°C"), 0, 150, "Board temperature above which the drive stops")),
    in("Protection",
       within(real("BusCurrentLimit", "Bus current limit", "A"), 0, 200, "Largest current drawn from the supply")),
    in("Protection", within(real("BrakeVoltage", "Brake chopper voltage", "V"), 0, 100,
                            "Bus voltage at which the brake chopper switches in")),
    in("Protection",
       within(real("BrakeCurrent", "Brake current", "A"), 0, 200, "Largest current through the brake resistor")),
    in("Protection",
       within(real("StallTime", "Stall time", "s"), 0, 60, "How long a stall lasts before the drive stops")),
    in("Protection", within(real("StallVelocity", "Stall velocity", "rad/s"), 0, 500,
                            "Velocity below which full current counts as a stall")),
    in("Protection", within(real("OverSpeed", "Overspeed", "rad/s"), 0, 5000, "Velocity above which the drive stops")),
    in("Pressure", within(real("PressSensorScale", "Pressure sensor scale", "bar/V"), -1000, 1000,
                          "Pressure per volt of the sensor signal")),
    in("Pressure",
       within(real("PressSensorOffset", "Pressure sensor offset", "V"), -10, 10, "Sensor voltage at zero pressure")),
    in("Pressure", within(real("PressMax", "Highest pressure", "bar"), 0, 100, "Highest pressure the drive builds")),
    in("Sensing", within(real("CurrentGainA", "Current gain A"), 0.1, 10, "Calibration gain of the phase A current")),
    in("Sensing", within(real("CurrentGainB", "Current gain B"), 0.1, 10, "Calibration gain of the phase B current")),
    in("Sensing", within(real("CurrentGainC", "Current gain C"), 0.1, 10, "Calibration gain of the phase C current")),
    in("Sensing",
       within(real("CurrentOffsetA", "Current offset A", "A"), -10, 10, "Calibration offset of the phase A current")),
    in("Sensing",
       within(real("CurrentOffsetB", "Current offset B", "A"), -10, 10, "Calibration offset of the phase B current")),
    in("Sensing",
       within(real("CurrentOffsetC", "Current offset C", "A"), -10, 10, "Calibration offset of the phase C current")),
    in("Sensing", within(real("VoltageGain", "Voltage gain"), 0.1, 10, "Calibration gain of the bus voltage")),
    in("Sensing",
       within(real("VoltageOffset", "Voltage offset", "V"), -10, 10, "Calibration offset of the bus voltage")),
    in("Sensing", within(real("TempGain", "Temperature gain"), 0.1, 10, "Calibration gain of the board temperature")),
    in("Sensing",
       within(real("TempOffset", "Temperature offset", "°C"), -50, 50, "Calibration offset of the board temperature")),
    in("Sensing", within(real("NtcBeta", "NTC beta", "K"), 1000, 10000, "Beta value of the board's NTC thermistor")),
    in("Sensing", about(text("Label", "Drive label", 16), "Name the drive answers with, up to 16 characters")),
    TAVRIN_PID("PidVelocity", "Velocity PID", "velocity", "A", 200),
    TAVRIN_FILTER("FilterVelocity", "Velocity filter", "velocity"),
    TAVRIN_LIMITS("ConstrVelocity", "Velocity limits", "rad/s", "velocity", -2000, 2000),
    TAVRIN_PID("PidCurrentD", "Current D PID", "D current", "V", 100),
    TAVRIN_PID("PidCurrentQ", "Current Q PID", "Q current", "V", 100),
    TAVRIN_PID("PidThrottle", "Throttle PID (unused)", "throttle", "A", 200),
    TAVRIN_FILTER("FilterCurrentD", "Current D filter", "D current"),
    TAVRIN_FILTER("FilterCurrentQ", "Current Q filter", "Q current"),
    TAVRIN_FILTER("FilterBusCurrent", "Bus current filter", "bus current"),
    TAVRIN_LIMITS("ConstrTorque", "Torque current limits", "A", "torque current", -200, 200),
    TAVRIN_LIMITS("ConstrThrottle", "Throttle limits", "%", "throttle", -100, 100),
    TAVRIN_LIMITS("ConstrVoltage", "Voltage limits", "V", "voltage", -100, 100),
    TAVRIN_PID("PidPress", "Pressure PID", "pressure", "rad/s", 2000),
    TAVRIN_FILTER("FilterPress", "Pressure filter", "pressure"),
    TAVRIN_LIMITS("ConstrPress", "Pressure limits", "bar", "pressure", 0, 100),
    TAVRIN_LIMITS("ConstrPressVelocity", "Pressure loop velocity limits", "rad/s", "velocity of the pressure loop",
                  -2000, 2000),
    TAVRIN_FILTER("FilterVoltage", "Sensing", "bus voltage"),
    TAVRIN_FILTER("FilterTemp", "Sensing", "temperature"),
    // Added by later firmware at the record's end, where older parts of it stay in place.
    in("Velocity loop", within(real("VelErrorMax", "Largest velocity error", "rad/s"), 0, 2000,
                               "Velocity error that raises speed-out-of-regulation")),
    in("Velocity loop", within(real("VelErrorDur", "Velocity error time", "s"), 0, 60,
                               "How long the velocity error may last before it is raised")),
    in("Velocity PID", within(real("PidVelocityRamp", "Output ramp", "A/s"), 0, 100000,
                              "How fast the velocity loop's output may change")),
    in("Current D PID", within(real("PidCurrentDRamp", "Output ramp", "V/s"), 0, 1000000,
                               "How fast the D current loop's output may change")),
    in("Current Q PID", within(real("PidCurrentQRamp", "Output ramp", "V/s"), 0, 1000000,
                               "How fast the Q current loop's output may change")),
    in("Throttle PID (unused)", within(real("PidThrottleRamp", "Output ramp", "A/s"), 0, 100000,
                                       "How fast the throttle loop's output may change")),
    in("Pressure PID", within(real("PidPressRamp", "Output ramp", "rad/s²"), 0, 100000,
                              "How fast the pressure loop's output may change")),
    in("Supply current limit", within(real("BusCurrentTau", "Supply limit time constant", "s"), 0, 10,
                                      "Time constant of the supply current limiter")),
    in("MTPA and feed-forward",
       within(real("AfcAdvance", "Feed-forward advance", "°"), -90, 90, "Angle the feed-forward voltage leads by")),
    in("MTPA and feed-forward", about(labelled("AfcAxes", "Feed-forward axes", FieldType::enumeration, 4, afc_axes),
                                      "Axes the feed-forward voltage acts on")),
    in("MTPA and feed-forward", about(flag("MtpaUse", "Use MTPA"), "Split the current for most torque per ampere")),
    in("MTPA and feed-forward",
       within(real("MtpaLambda", "MTPA flux linkage", "mWb"), 0, 1000, "Flux linkage the MTPA split is computed with")),
    in("MTPA and feed-forward", within(real("MtpaLdLqDiff", "MTPA Ld − Lq", "mH"), -100, 100,
                                       "Difference of the D and Q inductances the MTPA uses")),
    in("MTPA and feed-forward",
       within(real("AfcGain", "Feed-forward gain"), 0, 10, "Share of the computed feed-forward voltage applied")),
    in("MTPA and feed-forward",
       within(real("AfcMaxRpm", "Feed-forward up to", "rpm"), 0, 100000, "Speed above which feed-forward is off")),
    in("Pressure loop", within(real("PressFaultMin", "Lowest pressure", "bar"), 0, 100,
                               "Pressure below which the drive reports a fault")),
    in("Pressure loop", within(real("PressFaultMax", "Highest pressure", "bar"), 0, 100,
                               "Pressure above which the drive reports a fault")),
    in("Pressure loop", within(real("PressErrorMax", "Largest pressure error", "bar"), 0, 100,
                               "Pressure error that raises pressure-out-of-regulation")),
    in("Pressure loop", within(real("PressErrorDur", "Pressure error time", "s"), 0, 60,
                               "How long the pressure error may last before it is raised")),
    in("Gate driver", within(real("DrvVdsLevel", "VDS trip level", "V"), 0.06, 2,
                             "Drain-source voltage at which the gate driver sees an overcurrent")),
    in("Gate driver", within(real("DrvOcpDeg", "Overcurrent deglitch", "µs"), 1, 8,
                             "How long an overcurrent lasts before the gate driver acts")),
    in("Gate driver", within(number("DrvDeadTime", "Gate driver dead time", FieldType::u32, "ns"), 50, 400,
                             "Dead time the gate driver itself inserts")),
    in("Gate driver", within(number("DrvTDrive", "Peak drive time", FieldType::u32, "ns"), 500, 4000,
                             "How long the gate driver drives the peak gate current")),
    in("Gate driver", within(number("DrvIdrivePHs", "High-side source current", FieldType::u32, "mA"), 10, 1000,
                             "Gate current that turns a high-side switch on")),
    in("Gate driver", within(number("DrvIdriveNHs", "High-side sink current", FieldType::u32, "mA"), 20, 2000,
                             "Gate current that turns a high-side switch off")),
    in("Gate driver", within(number("DrvIdrivePLs", "Low-side source current", FieldType::u32, "mA"), 10, 1000,
                             "Gate current that turns a low-side switch on")),
    in("Gate driver", within(number("DrvIdriveNLs", "Low-side sink current", FieldType::u32, "mA"), 20, 2000,
                             "Gate current that turns a low-side switch off")),
    in("Gate driver", about(labelled("DrvOcpMode", "Overcurrent response", FieldType::enumeration, 4, ocp_modes),
                            "What the gate driver does on an overcurrent")),
    in("Gate driver", within(number("DrvRetryTime", "Overcurrent retry time", FieldType::u32, "µs"), 4, 50,
                             "Wait before the gate driver retries after an overcurrent")),
    in("Motor and sensor", about(labelled("SensorDir", "Sensor direction", FieldType::enumeration, 4, directions),
                                 "Direction the sensor counts for a positive shaft turn")),
    in("Motor and sensor", within(real("SensorAlignVolt", "Sensor align voltage", "V"), 0, 48,
                                  "Voltage that holds the rotor while the sensor is aligned")),
    in("Motor and sensor", about(labelled("PhaseOrder", "Phase order", FieldType::enumeration, 4, phase_orders),
                                 "Order the motor phases are wired in")),
    in("Motor and sensor",
       about(labelled("CurrMeasOrder", "Current sensor order", FieldType::enumeration, 4, measure_orders),
             "Order the current sensors see the phases in")),
    in("Motor and sensor",
       within(real("CurrMeasGain", "Current sensor gain"), 0.1, 10, "Gain of the phase current measurement")),
    in("Motor and sensor", about(labelled("HallEncOrder", "Hall encoder order", FieldType::enumeration, 4, hall_orders),
                                 "Which analog Hall channel leads")),
    in("Motor and sensor", within(number("HallEncZeroU", "Hall encoder zero U", FieldType::u32), 0, 4095,
                                  "Reading of the analog Hall channel U at zero field")),
    in("Motor and sensor", within(number("HallEncZeroV", "Hall encoder zero V", FieldType::u32), 0, 4095,
                                  "Reading of the analog Hall channel V at zero field")),
    in("Motor and sensor", within(real("HallEncScaleU", "Hall encoder scale U"), 0.1, 10,
                                  "Gain that brings channel U to the amplitude of channel V")),
    in("Motor and sensor", within(real("HallEncScaleV", "Hall encoder scale V"), 0.1, 10,
                                  "Gain that brings channel V to a unit amplitude")),
    in("Motor and sensor", within(number("DeadTimeCorrNs", "Dead time correction", FieldType::u32, "ns"), 0, 5000,
                                  "Dead time the voltage output makes up for")),
    in("Motor and sensor", within(number("HallEncPinMap", "Hall encoder pins", FieldType::u32), 0, 3,
                                  "Which pair of inputs the analog Hall channels are wired to")),
    in("Motor and sensor", within(real("HallEncSkew", "Hall encoder skew", "°"), -45, 45,
                                  "How far the two Hall channels are from a quarter period apart")),
    in("Motor and sensor", within(real("HallEncEccAmp", "Hall eccentricity amplitude", "°"), 0, 30,
                                  "Amplitude of the angle error the rotor's eccentricity makes")),
    in("Motor and sensor", within(real("HallEncEccPhase", "Hall eccentricity phase", "°"), -180, 180,
                                  "Shaft angle at which that error is largest")),
    in("Device", within(number("SerialBaud", "Serial baud rate", FieldType::u32, "Bd"), 1200, 3000000,
                        "Speed of the drive's serial port")),
    in("Device", within(real("ExtCtrlVel", "External velocity scale", "rad/s"), 0, 2000,
                        "Velocity a full external set-point means")),
    in("Device", within(real("ExtCtrlPress", "External pressure scale", "bar"), 0, 100,
                        "Pressure a full external set-point means")),
    in("Faults", within(real("TempFault", "Motor temperature fault", "°C"), 0, 200,
                        "Motor temperature above which the drive stops")),
    in("Faults", within(real("PhaseCurrentTrip", "Phase current trip", "A"), 0, 500,
                        "Phase current that switches the bridge off at once")),
    in("Faults", within(real("OverloadCurrent", "Overload current", "A"), 0, 200,
                        "Current above which the overload budget is spent")),
    in("Faults", within(real("OverloadBudget", "Overload budget", "A²s"), 0, 100000,
                        "Current squared times time the drive may spend above the overload current")),
    in("Faults", within(real("AutoResetFaultTmr", "Fault auto-reset time", "s"), 0, 3600,
                        "Time after which a fault clears itself; 0 never")),
    in("Current loop", within(real("OutputDelayUs", "Output delay", "µs"), 0, 1000,
                              "Delay from the computed voltage to the bridge, made up for")),
    in("Start check", about(flag("StartCheck", "Start check"), "Check the motor and wiring before each start")),
    in("Start check", within(real("StartCalVelocity", "Calibration velocity", "rad/s"), 0, 500,
                             "Velocity the start check turns the field at")),
    in("Start check", within(real("StartUTol", "Voltage ratio tolerance", "%"), 0, 100,
                             "Voltage ratio error the start check still passes")),
    in("Start check", within(real("StartLambdaTol", "Flux linkage tolerance", "%"), 0, 100,
                             "Flux linkage error the start check still passes")),
    in("Field weakening", within(real("FwTau", "Field weakening time constant", "s"), 0, 10,
                                 "Time constant of the field weakening current")),
});

// The description is joined from two literals, so the last argument has to read on after
// "Processor cycles", as "of the Park transform" does. Turning the figures into time needs the
// processor's clock rate, which the record does not hold.
#define TAVRIN_CYCLES(name, caption, what) \
    within(number(name, caption, FieldType::u32, "cycles"), 0, 1000000, "Processor cycles " what)

// Twenty 32-bit numbers, 80 bytes. Two of them, Overruns and Cycles, count control cycles and not
// processor cycles, so they are written without the macro and have the full 32-bit range. They
// stand between Best and Budget, which is why the macro's fields do not form one unbroken run.
constexpr auto k512_loop_timing_fields = laid_out(std::array{
    TAVRIN_CYCLES("AdcStart", "ADC start", "from the PWM period's start to the ADC's start"),
    TAVRIN_CYCLES("AdcDone", "ADC done", "until the ADC has converted"),
    TAVRIN_CYCLES("CurrentRead", "Current read", "reading the phase currents"),
    TAVRIN_CYCLES("Clarke", "Clarke transform", "of the Clarke transform"),
    TAVRIN_CYCLES("Park", "Park transform", "of the Park transform"),
    TAVRIN_CYCLES("PidD", "D current loop", "of the D current loop"),
    TAVRIN_CYCLES("PidQ", "Q current loop", "of the Q current loop"),
    TAVRIN_CYCLES("InvPark", "Inverse Park", "of the inverse Park transform"),
    TAVRIN_CYCLES("Svm", "Space vector modulation", "of the space vector modulation"),
    TAVRIN_CYCLES("PwmUpdate", "PWM update", "updating the PWM compare values"),
    TAVRIN_CYCLES("Observer", "Observer", "of the flux observer"),
    TAVRIN_CYCLES("VelocityLoop", "Velocity loop", "of the velocity loop"),
    TAVRIN_CYCLES("Trace", "Trace capture", "storing a trace entry"),
    TAVRIN_CYCLES("Comm", "Communication", "serving the communication"),
    TAVRIN_CYCLES("Total", "Whole cycle", "of the whole control cycle"),
    TAVRIN_CYCLES("Worst", "Longest cycle", "of the longest control cycle seen"),
    TAVRIN_CYCLES("Best", "Shortest cycle", "of the shortest control cycle seen"),
    within(number("Overruns", "Overruns", FieldType::u32), 0, u32_most, "Control cycles that overran their budget"),
    within(number("Cycles", "Cycles counted", FieldType::u32), 0, u32_most, "Control cycles these figures cover"),
    TAVRIN_CYCLES("Budget", "Cycle budget", "one control cycle may take"),
});

#undef TAVRIN_CYCLES

// The frequency is electrical, so a shaft that follows the field turns slower by the number of
// pole pairs: 50 Hz with 4 pole pairs is 12.5 turns a second, or 750 rpm. Duration is in
// milliseconds, its upper end of 600000 being ten minutes.
constexpr auto k512_open_loop_req_fields = laid_out(std::array{
    within(real("voltage", "Voltage", "V"), 0, 48, "Amplitude of the rotating voltage"),
    within(real("frequency", "Electrical frequency", "Hz"), 0, 500, "Electrical frequency the field turns at"),
    within(real("ramp", "Frequency ramp", "Hz/s"), 0, 10000, "How fast the frequency is reached"),
    within(number("duration", "Duration", FieldType::u32, "ms"), 0, 600000, "How long the field turns"),
});

// Six floats take 24 bytes, then enable and mode one byte each and timeout two, which makes 28.
// The record carries duties and current references side by side, with mode saying what the request
// sets. The timeout is in milliseconds: with 200, requests have to come more often than five times
// a second. A cut-out then shows as directCutout in the status.
constexpr auto k512_direct_ctrl_req_fields = laid_out(std::array{
    within(real("dutyA", "Duty A", "%"), 0, 100, "Duty of the phase A leg"),
    within(real("dutyB", "Duty B", "%"), 0, 100, "Duty of the phase B leg"),
    within(real("dutyC", "Duty C", "%"), 0, 100, "Duty of the phase C leg"),
    drive_d_reference,
    drive_q_reference,
    within(real("angle", "Electrical angle", "°"), 0, 360, "Electrical angle the currents are set at"),
    about(flag("enable", "Enable"), "Switch the bridge on under direct control"),
    about(labelled("mode", "Mode", FieldType::enumeration, 1, regulations), "What the request sets"),
    within(number("timeout", "Cut out after", FieldType::u16, "ms"), 0, u16_most,
           "The bridge switches off when no request comes for this long"),
});

// Fourteen values of four bytes, 56 in all, ending with pass, which lets a reader see whether two
// readings come from the same control cycle. The request and this reading share the number 0x2077
// in the descriptors table, one in the write place and one in the read place.
constexpr auto k512_direct_ctrl_rsp_fields = laid_out(std::array{
    drive_i_a,
    drive_i_b,
    drive_i_c,
    drive_u_an,
    drive_u_bn,
    drive_u_cn,
    drive_d_current,
    drive_q_current,
    within(real("angle", "Electrical angle", "°"), 0, 360, "Electrical angle of the rotor"),
    within(velocity("velocity", "Shaft velocity"), -20000, 20000, "Measured shaft velocity"),
    drive_dc_voltage,
    within(real("temp", "Board temperature", "°C"), -40, 150, "Temperature of the drive's board"),
    about(labelled("state", "Drive state", FieldType::enumeration, 4, foc_states), "What the drive is doing"),
    drive_pass,
});

// One sample of the trace, 160 bytes: thirty-nine 4-byte values up to 156, then sector and
// focState in two bytes each. The state is narrower than in the status, where it takes four, but
// uses the same labels.
constexpr auto k512_trace_entry_fields = laid_out(std::array{
    drive_i_a,
    drive_i_b,
    drive_i_c,
    drive_u_an,
    drive_u_bn,
    drive_u_cn,
    within(real("iAlpha", "Current α", "A"), -500, 500, "Current on the stator's α axis"),
    within(real("iBeta", "Current β", "A"), -500, 500, "Current on the stator's β axis"),
    within(real("uAlpha", "Voltage α", "V"), -100, 100, "Voltage on the stator's α axis"),
    within(real("uBeta", "Voltage β", "V"), -100, 100, "Voltage on the stator's β axis"),
    drive_d_current,
    drive_q_current,
    drive_d_reference,
    drive_q_reference,
    within(real("dVoltage", "D voltage", "V"), -100, 100, "Voltage the D current loop puts out"),
    within(real("qVoltage", "Q voltage", "V"), -100, 100, "Voltage the Q current loop puts out"),
    drive_el_angle,
    drive_hall_angle,
    drive_shaft_angle,
    drive_shaft_velocity,
    drive_dc_voltage,
    drive_modulation,
    within(real("dIntegral", "D integrator", "V"), -100, 100, "Integrator of the D current loop"),
    within(real("qIntegral", "Q integrator", "V"), -100, 100, "Integrator of the Q current loop"),
    within(real("dutyA", "Duty A", "%"), 0, 100, "Duty of the phase A leg"),
    within(real("dutyB", "Duty B", "%"), 0, 100, "Duty of the phase B leg"),
    within(real("dutyC", "Duty C", "%"), 0, 100, "Duty of the phase C leg"),
    within(real("fluxAlpha", "Flux α", "mWb"), -1000, 1000, "Flux the observer sees on the α axis"),
    within(real("fluxBeta", "Flux β", "mWb"), -1000, 1000, "Flux the observer sees on the β axis"),
    within(real("observerAngle", "Observer angle", "°"), 0, 360, "Electrical angle the observer estimates"),
    within(velocity("observerVelocity", "Observer velocity"), -20000, 20000, "Velocity the observer estimates"),
    within(real("estTorque", "Estimated torque", "N·m"), -1000, 1000, "Torque estimated from the Q current"),
    drive_set_current,
    drive_target_velocity,
    drive_ramped_velocity,
    within(real("busCurrent", "Bus current", "A"), -200, 200, "Current drawn from the supply"),
    drive_temp_board,
    drive_press,
    drive_pass,
    within(number("sector", "Hall sector", FieldType::u16), 0, 7, "Sector the Hall sensors read"),
    about(labelled("focState", "Drive state", FieldType::enumeration, 2, foc_states), "What the drive is doing"),
});

#undef TAVRIN_PID
#undef TAVRIN_FILTER
#undef TAVRIN_LIMITS
#undef TAVRIN_HEATER_MEASUREMENTS

// 80 is 4 + 4 + 4 + 8 + 4 + 8 + 32 + 16, the sizes of the eight fields in order. The figures in
// these declarations are the other side of the check in record, so they change only together with
// the layout the device uses.
constexpr StructDescriptor k501_status = record("K501Status", "HVAC tester status", Role::status, 80,
                                                k501_status_fields);
// Four floats reach 16, a state byte and five flags 22, FlapPos and HeatLevel 24, and four 16-bit
// numbers make 32.
constexpr StructDescriptor k510_status = record("K510Status", "Evap status", Role::status, 32, k510_status_fields);
constexpr StructDescriptor k510_heat_status = record("K510HeatStatus", "Heater status (cached via Evap)", Role::status,
                                                     120, k510_heat_status_fields);
constexpr StructDescriptor k510_params = record("K510Params", "Evap parameters", Role::params, 24, k510_params_fields);
// Role data is used here for records that are neither a device's status nor something to set: this
// frame, the loop timing, the direct control reading and the trace.
constexpr StructDescriptor k510_can_frame = record("K510CanFrame", "Raw CAN frame", Role::data, 20,
                                                   k510_can_frame_fields);
// Measurements take 64 bytes, four 32-bit counters reach 80, four 16-bit fields 88, State and Mode
// 90, and fifteen error codes 120. The evaporator's copy has room for twenty codes in the same
// total because it holds fewer other fields.
constexpr StructDescriptor k511_status = record("K511Status", "Heater status", Role::status, 120, k511_status_fields);
constexpr StructDescriptor k511_mode = record("K511Mode", "Heater mode", Role::params, 44, k511_mode_fields);
constexpr StructDescriptor k511_manual_mode = record("K511ManualMode", "Heater manual mode", Role::params, 12,
                                                     k511_manual_mode_fields);

// The loop parts as records of their own, beside the prefixed ones inside K512Params. Here prefix
// and section are empty, so the field is Kp where the block has PidVelocityKp. Names and order
// match because both come from the same macro; units and ranges are arguments written at each use,
// so a change to one place has to be made in the other too.
constexpr StructDescriptor k512_pid_velocity = record("K512PidVelocity", "Velocity PID", Role::params, 20,
                                                      pid_velocity_fields);
constexpr StructDescriptor k512_filter_velocity = record("K512FilterVelocity", "Velocity filter", Role::params, 4,
                                                         filter_velocity_fields);
constexpr StructDescriptor k512_constr_velocity = record("K512ConstrVelocity", "Velocity limits", Role::params, 8,
                                                         velocity_limits_fields);
// Holds the five values of the macro; the output ramp that goes with this loop, PidCurrentDRamp,
// is in the parameter block alone.
constexpr StructDescriptor k512_pid_current_d = record("K512PidCurrentD", "Current D PID", Role::params, 20,
                                                       pid_current_fields);
// Shares its field list with the D record, so an edit for one axis changes the other as well.
constexpr StructDescriptor k512_pid_current_q = record("K512PidCurrentQ", "Current Q PID", Role::params, 20,
                                                       pid_current_fields);
constexpr StructDescriptor k512_pid_throttle = record("K512PidThrottle", "Throttle PID (unused)", Role::params, 20,
                                                      pid_throttle_fields);
constexpr StructDescriptor k512_filter_current_d = record("K512FilterCurrentD", "Current D filter", Role::params, 4,
                                                          filter_current_fields);
constexpr StructDescriptor k512_filter_current_q = record("K512FilterCurrentQ", "Current Q filter", Role::params, 4,
                                                          filter_current_fields);
constexpr StructDescriptor k512_filter_bus_current = record("K512FilterBusCurrent", "Bus current filter", Role::params,
                                                            4, filter_current_fields);
constexpr StructDescriptor k512_constr_torque = record("K512ConstrTorque", "Torque current limits", Role::params, 8,
                                                       current_limits_fields);
constexpr StructDescriptor k512_constr_throttle = record("K512ConstrThrottle", "Throttle limits", Role::params, 8,
                                                         throttle_limits_fields);
constexpr StructDescriptor k512_constr_voltage = record("K512ConstrVoltage", "Voltage limits", Role::params, 8,
                                                        voltage_limits_fields);
constexpr StructDescriptor k512_pid_press = record("K512PidPress", "Pressure PID", Role::params, 20, pid_press_fields);
constexpr StructDescriptor k512_filter_press = record("K512FilterPress", "Pressure filter", Role::params, 4,
                                                      filter_press_fields);
constexpr StructDescriptor k512_constr_press = record("K512ConstrPress", "Pressure limits", Role::params, 8,
                                                      press_limits_fields);
// Shares the list of the velocity limits, so its descriptions speak of velocity, where the block
// says velocity of the pressure loop.
constexpr StructDescriptor k512_constr_press_velocity = record(
    "K512ConstrPressVelocity", "Pressure loop velocity limits", Role::params, 8, velocity_limits_fields);
// Two records carry the caption Sensing, this one and K512FilterTemp, and the name tells them
// apart. The caption matches the section these fields have in the block.
constexpr StructDescriptor k512_filter_voltage = record("K512FilterVoltage", "Sensing", Role::params, 4,
                                                        filter_voltage_fields);
constexpr StructDescriptor k512_filter_temp = record("K512FilterTemp", "Sensing", Role::params, 4, filter_temp_fields);
constexpr StructDescriptor k512_status = record("K512Status", "Drive status", Role::status, 192, k512_status_fields);
// 702 is no multiple of four: 175 words of four bytes make 700, and the flags MtpaUse and
// StartCheck add one byte each. HallTable counts as two of the words and Label as four.
constexpr StructDescriptor k512_params = record("K512Params", "Drive parameters", Role::params, 702,
                                                k512_params_fields);
constexpr StructDescriptor k512_loop_timing = record("K512LoopTiming", "ADC ISR cycle timing", Role::data, 80,
                                                     k512_loop_timing_fields);
constexpr StructDescriptor k512_open_loop_req = record("K512OpenLoopReq", "Sensor-independent rotating voltage field",
                                                       Role::params, 16, k512_open_loop_req_fields);
constexpr StructDescriptor k512_direct_ctrl_req = record("K512DirectCtrlReq", "Direct control request", Role::params,
                                                         28, k512_direct_ctrl_req_fields);
constexpr StructDescriptor k512_direct_ctrl_rsp = record("K512DirectCtrlRsp", "Direct control reading", Role::data, 56,
                                                         k512_direct_ctrl_rsp_fields);
constexpr StructDescriptor k512_trace_entry = record("K512TraceEntry", "Trace capture", Role::data, 160,
                                                     k512_trace_entry_fields);

// ---- the DVR-12-36V drive's holding registers, one unsigned 16-bit register each at twice
// its address, from 0x0000 to 0x0021: read with function 3 and written with 16, so the
// block's commands are the Modbus function codes its profile sends.

constexpr FieldDescriptor holding(std::string_view name, std::string_view caption, std::uint64_t address,
                                  std::string_view unit = {}) {
    // Calls number for the 2-byte size and sets the offset itself. These fields must not go
    // through laid_out, which would replace the offset by a running sum. The address counts
    // registers and not bytes, so 0x13 gives byte 38.
    FieldDescriptor field = number(name, caption, FieldType::u16, unit);
    field.offset = address * 2;
    return field;
}

// The shown value is the register times scale plus offset. current-limit at 0.01 shows 1250 as
// 12.50 A; temperature with scale 1 and offset -40 shows 65 as 25 °C, which lets an unsigned
// register stand for temperatures below zero. The ranges given to within around it are after this
// conversion.
constexpr FieldDescriptor scaled(FieldDescriptor field, double scale, double offset, std::string_view format) {
    field.scale = scale;
    field.scale_offset = offset;
    field.format = format;
    return field;
}

// The block as a whole has Role::params and both a read and a write command, so this mark is what
// sets the registers the drive reports apart from the four that can be set: command, set-point,
// acceleration and current-limit.
constexpr FieldDescriptor reported(FieldDescriptor field) {
    field.readonly = true;
    return field;
}

// Changing the type to an enumeration loses the number type that told how the value is held, so
// storage names it. Size and offset stay as holding set them. The packed records above make their
// enumerations with labelled, which takes a byte width instead.
constexpr FieldDescriptor labels(FieldDescriptor field, std::span<const ValueLabel> values) {
    field.type = FieldType::enumeration;
    field.storage = FieldType::u16;
    field.values = values;
    return field;
}

// Registers the drive keeps for itself, from `first` up to `end`: they read 0, and the
// leading "_" keeps them out of the views.
constexpr FieldDescriptor reserved(std::string_view name, std::string_view caption, std::uint64_t first,
                                   std::uint64_t end) {
    // The end is not included: 0x04 to 0x10 covers twelve registers, 24 bytes from offset 8, and
    // the next field starts at 0x10, byte 32. Describing the gaps this way leaves no holes in the
    // block's field list.
    FieldDescriptor field = raw(name, caption, (end - first) * 2);
    field.count = field.size;  // an array: a recording's row leaves it out unless told --wide
    field.offset = first * 2;
    field.readonly = true;
    return field;
}

// Command and state have different numberings: 1 asks the drive to run and a running drive reports
// 1, but 2 is reset in the one and fault in the other.
constexpr ValueLabel dvr_commands[] = {{0, "stop"}, {1, "run"}, {2, "reset"}};
constexpr ValueLabel dvr_states[] = {
    {0, "stopped", Style::idle}, {1, "running", Style::ok}, {2, "fault", Style::error}};

// Fields stand in address order, but their place comes from the address argument, so a line may be
// moved without changing the layout. A new register inside a reserved range means splitting that
// range: with one at 0x05, the first part would end at 0x05 and a second begin at 0x06. The
// wrappers work from the inside out: holding gives size and offset, scaled or labels the meaning,
// reported the read-only mark, within or about the description.
constexpr FieldDescriptor dvr_36_regs_fields[] = {
    about(labels(holding("command", "Command", 0x00), dvr_commands), "What the drive is told to do"),
    within(holding("set-point", "Speed set-point", 0x01, "rpm"), 0, 4000, "Speed the drive runs the motor at"),
    within(holding("acceleration", "Acceleration", 0x02, "rpm/s"), 1, 10000, "How fast the speed changes"),
    within(scaled(holding("current-limit", "Current limit", 0x03, "A"), 0.01, 0, ".2f"), 0, 30,
           "Largest motor current the drive allows"),
    about(reserved("_reserved-04", "Reserved registers 0x04 to 0x0f", 0x04, 0x10),
          "Registers the drive keeps to itself"),
    about(reported(labels(holding("state", "State", 0x10), dvr_states)), "What the drive is doing"),
    within(reported(holding("speed", "Speed", 0x11, "rpm")), 0, 6000, "Measured motor speed"),
    within(reported(scaled(holding("bus-voltage", "Bus voltage", 0x12, "V"), 0.1, 0, ".1f")), 0, 60,
           "Voltage of the drive's supply"),
    within(reported(scaled(holding("current", "Motor current", 0x13, "A"), 0.01, 0, ".2f")), 0, 50,
           "Measured motor current"),
    within(reported(scaled(holding("temperature", "Temperature", 0x14, "°C"), 1, -40, "")), -40, 150,
           "Temperature of the drive's power stage"),
    within(reported(holding("fault", "Fault code", 0x15)), 0, u16_most, "Why the drive stopped; 0 for no fault"),
    about(reserved("_reserved-16", "Reserved registers 0x16 to 0x1f", 0x16, 0x20),
          "Registers the drive keeps to itself"),
    within(reported(holding("model", "Model", 0x20)), 0, u16_most, "Model number the drive reports"),
    within(reported(holding("firmware", "Firmware", 0x21)), 0, u16_most, "Firmware version the drive reports"),
};
// Made without record, as the offsets are no running sum. 0x22 registers of two bytes are 68
// bytes; firmware, the last, starts at 0x21 × 2 = 66 and ends there. A register added behind it
// needs the figure raised by hand.
constexpr StructDescriptor dvr_36_regs{"Dvr36Registers", "Drive registers", Role::params, 0x22 * 2, dvr_36_regs_fields};

// Each row names a record for lookups and gives the numbers of the commands that go with it. The
// last row shows the order of the first two: 3 reads the block and 16 writes it. So k512/params is
// read with 0x2009 and written with 0x200a. Numbers repeat across devices, as 0x2009 does for two
// parameter records, so the name is the key. It has to be unique, because register_descriptors
// skips a name already registered and a second row with it would have no effect.
constexpr NamedDescriptor descriptors[] = {
    {"k501/status", &k501_status, 0x2012, 0, 0},
    {"k510/status", &k510_status, 0x200b, 0, 0},
    {"k510/heat-status", &k510_heat_status, 0x200e, 0, 0},
    {"k510/params", &k510_params, 0x2009, 0x200a, 0},
    {"k510/can-frame", &k510_can_frame, 0, 0, 0},
    {"k511/status", &k511_status, 0x206e, 0, 0x232a},
    {"k511/mode", &k511_mode, 0, 0x20d2, 0},
    {"k511/manual-mode", &k511_manual_mode, 0, 0x20dc, 0},
    {"k512/pid-velocity", &k512_pid_velocity, 0, 0, 0},
    {"k512/filter-velocity", &k512_filter_velocity, 0, 0, 0},
    {"k512/constr-velocity", &k512_constr_velocity, 0, 0, 0},
    {"k512/pid-current-d", &k512_pid_current_d, 0, 0, 0},
    {"k512/pid-current-q", &k512_pid_current_q, 0, 0, 0},
    {"k512/pid-throttle", &k512_pid_throttle, 0, 0, 0},
    {"k512/filter-current-d", &k512_filter_current_d, 0, 0, 0},
    {"k512/filter-current-q", &k512_filter_current_q, 0, 0, 0},
    {"k512/filter-bus-current", &k512_filter_bus_current, 0, 0, 0},
    {"k512/constr-torque", &k512_constr_torque, 0, 0, 0},
    {"k512/constr-throttle", &k512_constr_throttle, 0, 0, 0},
    {"k512/constr-voltage", &k512_constr_voltage, 0, 0, 0},
    {"k512/pid-press", &k512_pid_press, 0, 0, 0},
    {"k512/filter-press", &k512_filter_press, 0, 0, 0},
    {"k512/constr-press", &k512_constr_press, 0, 0, 0},
    {"k512/constr-press-velocity", &k512_constr_press_velocity, 0, 0, 0},
    {"k512/filter-voltage", &k512_filter_voltage, 0, 0, 0},
    {"k512/filter-temp", &k512_filter_temp, 0, 0, 0},
    {"k512/status", &k512_status, 0x2008, 0, 0},
    {"k512/params", &k512_params, 0x2009, 0x200a, 0},
    {"k512/loop-timing", &k512_loop_timing, 0x207a, 0, 0},
    {"k512/open-loop-req", &k512_open_loop_req, 0, 0x2079, 0},
    {"k512/direct-ctrl-req", &k512_direct_ctrl_req, 0, 0x2077, 0},
    {"k512/direct-ctrl-rsp", &k512_direct_ctrl_rsp, 0x2077, 0, 0},
    {"k512/trace-entry", &k512_trace_entry, 0, 0, 0},
    {"dvr-36/regs", &dvr_36_regs, 3, 16, 0},
};

}  // namespace

// A view of a constant table with static storage: callers may keep pointers into it, and to the
// records it points to, for as long as the process runs.
std::span<const schema::NamedDescriptor> product_descriptors() { return descriptors; }

}  // namespace app
