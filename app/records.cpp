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
    default: return 0;
    }
}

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
    field.scale = 60.0 / (2.0 * std::numbers::pi);
    return field;
}

// An enum, bits or bool field held in an unsigned number of `bytes`.
constexpr FieldDescriptor labelled(std::string_view name, std::string_view caption, FieldType type, std::uint64_t bytes,
                                   std::span<const ValueLabel> values = {}, std::uint64_t count = 1) {
    FieldDescriptor field;
    field.name = name;
    field.caption = caption;
    field.type = type;
    field.count = count;
    field.size = bytes * count;
    field.values = values;
    return field;
}

constexpr FieldDescriptor flag(std::string_view name, std::string_view caption) {
    return labelled(name, caption, FieldType::boolean, 1);
}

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
    field.type = FieldType::text;
    field.count = bytes;
    return field;
}

constexpr FieldDescriptor in(std::string_view section, FieldDescriptor field) {
    field.section = section;
    return field;
}

// Offsets follow from the order: the records are packed, as the firmware sends them.
template <std::size_t N>
consteval std::array<FieldDescriptor, N> laid_out(std::array<FieldDescriptor, N> fields) {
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
    if (fields.back().offset + fields.back().size != size) throw std::logic_error("the fields do not fill the record");
    return StructDescriptor{name, caption, role, size, fields};
}

// ---- values shared by several records

constexpr ValueLabel output_modes[] = {{0, "off", Style::idle}, {1, "on", Style::ok}, {2, "pwm", Style::info}};

constexpr ValueLabel heater_states[] = {{0, "off", Style::idle},
                                        {1, "starting", Style::info},
                                        {2, "running", Style::ok},
                                        {3, "cooling-down", Style::info},
                                        {4, "fault", Style::error}};

constexpr ValueLabel heater_modes[] = {{0, "off"}, {1, "heat"}, {2, "vent"}, {3, "auto"}};

constexpr ValueLabel foc_states[] = {
    {0, "idle", Style::idle},  {1, "calib", Style::info},   {2, "align", Style::info},  {3, "starting", Style::info},
    {4, "running", Style::ok}, {5, "braking", Style::warn}, {6, "direct", Style::info}, {7, "fault", Style::error}};

constexpr ValueLabel regulations[] = {{0, "voltage"},    {1, "torque"},     {2, "velocity"},
                                      {3, "pid-tune-1"}, {4, "pid-tune-2"}, {5, "throttle"}};

constexpr ValueLabel velocity_modes[] = {{0, "velocity"}, {1, "pressure"}};

constexpr ValueLabel setpoint_owners[] = {{0, "comm"}, {1, "analog"}, {2, "pwm"}, {3, "can"}};

constexpr ValueLabel start_modes[] = {{0, "sensored"}, {1, "sensorless"}, {2, "open-loop"}};

constexpr ValueLabel mtpa_modes[] = {{0, "off"}, {1, "mtpa"}, {2, "field-weakening"}};

constexpr ValueLabel capture_states[] = {
    {0, "idle", Style::idle}, {1, "armed", Style::info}, {2, "capturing", Style::info}, {3, "ready", Style::ok}};

constexpr ValueLabel start_stages[] = {{0, "none"},      {1, "offset"}, {2, "ratio"},
                                       {3, "unbalance"}, {4, "lag"},    {5, "done", Style::ok}};

constexpr ValueLabel drive_errors[] = {{0, "overvoltage", Style::error},
                                       {1, "undervoltage", Style::error},
                                       {2, "overcurrent", Style::error},
                                       {3, "overtemperature", Style::error},
                                       {4, "sensor", Style::error},
                                       {5, "stall", Style::error},
                                       {6, "comm-timeout", Style::warn},
                                       {7, "speed-out-of-regulation", Style::warn},
                                       {8, "pressure-out-of-regulation", Style::warn}};

constexpr ValueLabel foc_faults[] = {{0, "phase-loss", Style::error},
                                     {1, "hw-overcurrent", Style::error},
                                     {2, "gate-driver", Style::error},
                                     {3, "start-check", Style::error},
                                     {4, "hall-invalid", Style::error}};

constexpr ValueLabel driver_faults[] = {{0, "vds-a", Style::error},
                                        {1, "vds-b", Style::error},
                                        {2, "vds-c", Style::error},
                                        {3, "gate-drive", Style::error},
                                        {4, "uvlo", Style::error},
                                        {5, "overtemp-warning", Style::warn},
                                        {6, "overtemp-shutdown", Style::error}};

constexpr ValueLabel driver_states[] = {
    {0, "enabled", Style::ok}, {1, "gate-ready", Style::ok}, {2, "calibrated", Style::ok}, {3, "brake", Style::warn}};

constexpr ValueLabel directions[] = {{0, "cw"}, {1, "ccw"}};

constexpr ValueLabel sensor_kinds[] = {{0, "hall"}, {1, "encoder"}, {2, "sensorless"}};

constexpr ValueLabel evap_states[] = {{0, "off", Style::idle},
                                      {1, "heating", Style::ok},
                                      {2, "cooling", Style::ok},
                                      {3, "venting", Style::info},
                                      {4, "fault", Style::error}};

constexpr ValueLabel heater_warnings[] = {{0, "low-voltage", Style::warn},
                                          {1, "high-temperature", Style::warn},
                                          {2, "flame-unstable", Style::warn},
                                          {3, "service-due", Style::info}};

// Record parts the drive's parameter block holds several of, each also a record of its own.
#define TAVRIN_PID(prefix, section)                                                                       \
    in(section, real(prefix "Kp", "P gain")), in(section, real(prefix "Ki", "I gain")),                   \
        in(section, real(prefix "Kd", "D gain")), in(section, real(prefix "ILimit", "Integrator limit")), \
        in(section, real(prefix "OutLimit", "Output limit"))
#define TAVRIN_FILTER(prefix, section) in(section, real(prefix "Tau", "Time constant", "s"))
#define TAVRIN_LIMITS(prefix, section, unit) \
    in(section, real(prefix "Min", "Minimum", unit)), in(section, real(prefix "Max", "Maximum", unit))

// The heater's measurements, read from it directly or as the evaporator keeps them.
#define TAVRIN_HEATER_MEASUREMENTS                                                                            \
    real("HeaterTemp", "Heat exchanger temperature", "°C"), real("CoolantTemp", "Coolant temperature", "°C"), \
        real("OutletTemp", "Outlet air temperature", "°C"), real("InletTemp", "Inlet air temperature", "°C"), \
        real("ExhaustTemp", "Exhaust temperature", "°C"), real("SupplyVoltage", "Supply voltage", "V"),       \
        real("FlameSensor", "Flame sensor", "°C"), real("FanSpeed", "Fan speed", "rpm"),                      \
        real("PumpFreq", "Fuel pump frequency", "Hz"), real("GlowCurrent", "Glow plug current", "A"),         \
        real("GlowVoltage", "Glow plug voltage", "V"), real("Power", "Heating power", "W"),                   \
        real("FuelRate", "Fuel consumption", "ml/h"), real("AirPressure", "Air pressure", "kPa"),             \
        real("TargetTemp", "Target temperature", "°C"), real("Altitude", "Altitude compensation", "m")

// ---- k501: the HVAC component tester

constexpr auto k501_status_fields = laid_out(std::array{
    number("Uptime", "Time since start", FieldType::u32, "s"),
    labelled("Faults", "Faults", FieldType::bits, 4),
    labelled("IoMode", "Output modes (diode_a diode_c comp_pwr therm_ctrl)", FieldType::enumeration, 1, output_modes,
             4),
    number("IoDuty", "Output duty (‰)", FieldType::u16, "", 4),
    labelled("MotorMode", "Flap motor modes (mot1 mot2 mot3 motc)", FieldType::enumeration, 1, output_modes, 4),
    number("MotorDuty", "Flap motor duty (‰)", FieldType::u16, "", 4),
    real("ChannelCurrent", "Channel currents", "A", 8),
    number("MotorPosition", "Flap motor positions", FieldType::i32, "steps", 4),
});

// ---- k510: the evaporator unit, and the heater it talks to

constexpr auto k510_status_fields = laid_out(std::array{
    real("TempExt", "Outside temperature", "°C"),
    real("TempEvap", "Evaporator temperature", "°C"),
    real("VentPerf", "Blower performance", "%"),
    real("SupplyVoltage", "Supply voltage", "V"),
    labelled("State", "Unit state", FieldType::enumeration, 1, evap_states),
    flag("VorkaHeatOn", "Heater asked to heat"),
    flag("VorkaACOn", "Heater asked for air conditioning"),
    flag("ACOn", "Air conditioning on"),
    flag("ACFrozen", "Evaporator frozen"),
    flag("MotFault", "Flap motor fault"),
    number("FlapPos", "Flap position", FieldType::u8, "%"),
    number("HeatLevel", "Heating level", FieldType::u8),
    number("CompressorRpm", "Compressor speed", FieldType::u16, "rpm"),
    number("ErrorCode", "Error code", FieldType::u16),
    number("CanFrames", "CAN frames heard", FieldType::u16),
    number("CanErrors", "CAN errors", FieldType::u16),
});

constexpr auto k510_heat_status_fields = laid_out(std::array{
    TAVRIN_HEATER_MEASUREMENTS,
    number("Uptime", "Heater time since start", FieldType::u32, "s"),
    number("BurnTime", "Burner hours", FieldType::u32, "h"),
    labelled("State", "Heater state", FieldType::enumeration, 1, heater_states),
    labelled("Mode", "Heater mode", FieldType::enumeration, 1, heater_modes),
    number("CacheAge", "Age of this copy", FieldType::u32, "ms"),
    number("ErrorCode", "Error code", FieldType::u16),
    number("ErrorHistory", "Last error codes", FieldType::u16, "", 20),
});

constexpr auto k510_params_fields = laid_out(std::array{
    real("TargetTemp", "Target temperature", "°C"),
    real("Hysteresis", "Temperature hysteresis", "K"),
    number("VentCurve", "Blower curve", FieldType::u8, "%", 16),
});

constexpr auto k510_can_frame_fields = laid_out(std::array{
    number("Time", "Time received", FieldType::u32, "ms"),
    number("Id", "Identifier", FieldType::u32),
    number("Dlc", "Data length", FieldType::u32),
    raw("Data", "Data bytes", 8),
});

// ---- k511: the heater

constexpr auto k511_status_fields = laid_out(std::array{
    TAVRIN_HEATER_MEASUREMENTS,
    number("Uptime", "Time since start", FieldType::u32, "s"),
    number("BurnTime", "Burner hours", FieldType::u32, "h"),
    number("Starts", "Starts", FieldType::u32),
    number("ErrorCount", "Errors", FieldType::u32),
    number("ErrorCode", "Error code", FieldType::u16),
    labelled("Warnings", "Warnings", FieldType::bits, 2, heater_warnings),
    number("FanDuty", "Fan duty", FieldType::u16, "‰"),
    number("PumpDuty", "Fuel pump duty", FieldType::u16, "‰"),
    labelled("State", "State", FieldType::enumeration, 1, heater_states),
    labelled("Mode", "Mode", FieldType::enumeration, 1, heater_modes),
    number("ErrorHistory", "Last error codes", FieldType::u16, "", 15),
});

constexpr auto k511_mode_fields = laid_out(std::array{
    labelled("Mode", "Mode", FieldType::enumeration, 4, heater_modes),
    real("TargetTemp", "Target temperature", "°C"),
    real("Power", "Power limit", "W"),
    number("Duration", "Run time", FieldType::u32, "s"),
    number("Schedule", "Start times by weekday", FieldType::u32, "min", 7),
});

constexpr auto k511_manual_mode_fields = laid_out(std::array{
    number("FanDuty", "Fan duty", FieldType::u16, "‰"),
    number("PumpDuty", "Fuel pump duty", FieldType::u16, "‰"),
    number("GlowDuty", "Glow plug duty", FieldType::u16, "‰"),
    labelled("Valve", "Coolant valve open", FieldType::boolean, 2),
    number("Timeout", "Falls back to off after", FieldType::u32, "s"),
});

// ---- k512: the BLDC-FOC drive

constexpr auto pid_fields = laid_out(std::array{TAVRIN_PID("", "")});
constexpr auto filter_fields = laid_out(std::array{TAVRIN_FILTER("", "")});
constexpr auto current_limits_fields = laid_out(std::array{TAVRIN_LIMITS("", "", "A")});
constexpr auto velocity_limits_fields = laid_out(std::array{TAVRIN_LIMITS("", "", "rad/s")});
constexpr auto throttle_limits_fields = laid_out(std::array{TAVRIN_LIMITS("", "", "%")});
constexpr auto voltage_limits_fields = laid_out(std::array{TAVRIN_LIMITS("", "", "V")});
constexpr auto press_limits_fields = laid_out(std::array{TAVRIN_LIMITS("", "", "bar")});

// Fields the drive reports in its status, its direct control reading and its trace alike.
constexpr FieldDescriptor drive_i_a = real("iA", "Current A", "A");
constexpr FieldDescriptor drive_i_b = real("iB", "Current B", "A");
constexpr FieldDescriptor drive_i_c = real("iC", "Current C", "A");
constexpr FieldDescriptor drive_u_an = real("uAN", "Voltage A–N", "V");
constexpr FieldDescriptor drive_u_bn = real("uBN", "Voltage B–N", "V");
constexpr FieldDescriptor drive_u_cn = real("uCN", "Voltage C–N", "V");
constexpr FieldDescriptor drive_d_current = real("dCurrent", "D current", "A");
constexpr FieldDescriptor drive_q_current = real("qCurrent", "Q current", "A");
constexpr FieldDescriptor drive_d_reference = real("dReference", "D reference", "A");
constexpr FieldDescriptor drive_q_reference = real("qReference", "Q reference", "A");
constexpr FieldDescriptor drive_el_angle = real("elAngle", "Electrical angle", "°");
constexpr FieldDescriptor drive_hall_angle = real("hallAngle", "Hall angle", "°");
constexpr FieldDescriptor drive_shaft_angle = real("shaftAngle", "Shaft angle", "°");
constexpr FieldDescriptor drive_shaft_velocity = velocity("shaftVelocity", "Shaft velocity");
constexpr FieldDescriptor drive_dc_voltage = real("dcVoltage", "DC bus voltage", "V");
constexpr FieldDescriptor drive_modulation = real("modulation", "Modulation", "%");
constexpr FieldDescriptor drive_set_current = real("setCurrent", "Set current", "A");
constexpr FieldDescriptor drive_target_velocity = velocity("targetVelocity", "Target velocity");
constexpr FieldDescriptor drive_ramped_velocity = velocity("rampedVelocity", "Ramped velocity");
constexpr FieldDescriptor drive_press = real("press", "Pressure", "bar");
constexpr FieldDescriptor drive_temp_board = real("tempBoard", "Board temperature", "°C");
constexpr FieldDescriptor drive_pass = number("pass", "Pass", FieldType::u32);

constexpr auto k512_status_fields = laid_out(std::array{
    labelled("focState", "Drive state", FieldType::enumeration, 4, foc_states),
    labelled("focRegType", "Regulation", FieldType::enumeration, 4, regulations),
    labelled("velRegMode", "Velocity loop regulates", FieldType::enumeration, 4, velocity_modes),
    labelled("extCtrlMode", "Setpoint owner", FieldType::enumeration, 4, setpoint_owners),
    labelled("ssMode", "Start mode", FieldType::enumeration, 4, start_modes),
    labelled("mtpaMode", "MTPA mode", FieldType::enumeration, 4, mtpa_modes),
    labelled("captureState", "Trace capture", FieldType::enumeration, 4, capture_states),
    labelled("startStage", "Start check stage", FieldType::enumeration, 4, start_stages),
    labelled("error", "Errors", FieldType::bits, 4, drive_errors),
    labelled("focFault", "FOC faults", FieldType::bits, 4, foc_faults),
    labelled("drvFaultRegs", "Gate driver faults", FieldType::bits, 4, driver_faults),
    labelled("drvStatus", "Gate driver", FieldType::bits, 4, driver_states),
    drive_modulation,
    drive_target_velocity,
    drive_ramped_velocity,
    drive_shaft_velocity,
    real("targetTorque", "Target torque current", "A"),
    drive_set_current,
    drive_q_current,
    drive_d_current,
    real("targetThrottle", "Target throttle", "%"),
    real("appliedThrottle", "Applied throttle", "%"),
    real("targetPress", "Target pressure", "bar"),
    drive_press,
    drive_dc_voltage,
    real("totalCurrent", "Bus current", "A"),
    real("phaseCurrent", "Phase current", "A"),
    real("busLimitScale", "Bus limit scale"),
    real("targetVoltage", "Target voltage", "V"),
    drive_d_reference,
    drive_q_reference,
    real("startIOffset", "Current offset", "A"),
    real("startURatio", "Voltage ratio"),
    real("startUnbalance", "Phase unbalance", "%"),
    real("startLag", "Phase lag", "°"),
    real("startOffsetCorr", "Offset correction", "A"),
    real("startEcc", "Eccentricity", "%"),
    real("startLambda", "Flux linkage", "mWb"),
    drive_hall_angle,
    drive_shaft_angle,
    drive_el_angle,
    drive_temp_board,
    real("tempExt", "External temperatures", "°C", 2),
    drive_pass,
    number("hallRawU", "Hall U raw", FieldType::u16),
    number("hallRawV", "Hall V raw", FieldType::u16),
    flag("mtpaOverride", "MTPA overridden"),
    flag("directCutout", "Direct control cut out"),
    flag("btn1", "Button 1"),
    flag("btn2", "Button 2"),
    flag("extIn1", "External input 1"),
    flag("extIn2", "External input 2"),
    flag("extOut1", "External output 1"),
    number("faultCntr", "Fault counter", FieldType::u8),
});

constexpr auto k512_params_fields = laid_out(std::array{
    in("Motor", labelled("RotDir", "Rotation direction", FieldType::enumeration, 4, directions)),
    in("Motor", number("PolePairs", "Pole pairs", FieldType::u32)),
    in("Motor", real("Rs", "Phase resistance", "Ω")),
    in("Motor", real("Ld", "D inductance", "mH")),
    in("Motor", real("Lq", "Q inductance", "mH")),
    in("Motor", real("Flux", "Flux linkage", "mWb")),
    in("Motor", real("Inertia", "Inertia", "kg·cm²")),
    in("Motor", real("Friction", "Friction", "mN·m")),
    in("Motor", real("RatedCurrent", "Rated current", "A")),
    in("Motor", real("RatedVelocity", "Rated velocity", "rad/s")),
    in("Motor", real("RatedVoltage", "Rated voltage", "V")),
    in("Motor", real("MaxTemp", "Highest motor temperature", "°C")),
    in("Sensor", labelled("SensorType", "Position sensor", FieldType::enumeration, 4, sensor_kinds)),
    in("Sensor", number("SensorPeriods", "Sensor periods per revolution", FieldType::u32)),
    in("Sensor", number("HallTable", "Hall sector table", FieldType::u8, "", 8)),
    in("Sensor", real("HallOffset", "Hall offset", "°")),
    in("Sensor", real("EncoderOffset", "Encoder offset", "°")),
    in("Sensor", real("AngleFilter", "Angle filter", "s")),
    in("Sensor", real("SensorLag", "Sensor lag", "µs")),
    in("Sensor", real("SpeedEstGain", "Speed estimator gain")),
    in("Control", labelled("RegType", "Regulation at start", FieldType::enumeration, 4, regulations)),
    in("Control", labelled("ExtCtrlMode", "Setpoint owner at start", FieldType::enumeration, 4, setpoint_owners)),
    in("Control", number("PwmFrequency", "PWM frequency", FieldType::u32, "Hz")),
    in("Control", number("DeadTime", "Dead time", FieldType::u32, "ns")),
    in("Control", number("CanId", "CAN identifier", FieldType::u32)),
    in("Control", real("VelocityRampUp", "Velocity ramp up", "rad/s²")),
    in("Control", real("VelocityRampDown", "Velocity ramp down", "rad/s²")),
    in("Control", real("TorqueRamp", "Torque ramp", "A/s")),
    in("Control", real("ThrottleRamp", "Throttle ramp", "%/s")),
    in("Control", real("PressRamp", "Pressure ramp", "bar/s")),
    in("Control", real("MtpaGain", "MTPA gain")),
    in("Control", real("FieldWeakeningStart", "Field weakening from", "rad/s")),
    in("Control", real("FieldWeakeningMax", "Field weakening current", "A")),
    in("Control", real("MaxModulation", "Highest modulation", "%")),
    in("Start", real("StartCurrent", "Start current", "A")),
    in("Start", real("StartRamp", "Start ramp", "A/s")),
    in("Start", real("StartVelocity", "Hand-over velocity", "rad/s")),
    in("Start", real("AlignCurrent", "Align current", "A")),
    in("Start", real("AlignTime", "Align time", "s")),
    in("Start", real("OpenLoopVoltage", "Open-loop voltage", "V")),
    in("Start", real("OpenLoopRamp", "Open-loop ramp", "Hz/s")),
    in("Start", real("StartCheckTime", "Start check time", "s")),
    in("Start", real("StartUnbalanceMax", "Largest phase unbalance", "%")),
    in("Start", real("StartLagMax", "Largest phase lag", "°")),
    in("Start", real("StartEccMax", "Largest eccentricity", "%")),
    in("Start", real("StartIOffsetMax", "Largest current offset", "A")),
    in("Protection", real("OverVoltage", "Overvoltage", "V")),
    in("Protection", real("UnderVoltage", "Undervoltage", "V")),
    in("Protection", real("OverCurrent", "Overcurrent", "A")),
    in("Protection", real("OverTemp", "Overtemperature", "°C")),
    in("Protection", real("BusCurrentLimit", "Bus current limit", "A")),
    in("Protection", real("BrakeVoltage", "Brake chopper voltage", "V")),
    in("Protection", real("BrakeCurrent", "Brake current", "A")),
    in("Protection", real("StallTime", "Stall time", "s")),
    in("Protection", real("StallVelocity", "Stall velocity", "rad/s")),
    in("Protection", real("OverSpeed", "Overspeed", "rad/s")),
    in("Pressure", real("PressSensorScale", "Pressure sensor scale", "bar/V")),
    in("Pressure", real("PressSensorOffset", "Pressure sensor offset", "V")),
    in("Pressure", real("PressMax", "Highest pressure", "bar")),
    in("Sensing", real("CurrentGainA", "Current gain A")),
    in("Sensing", real("CurrentGainB", "Current gain B")),
    in("Sensing", real("CurrentGainC", "Current gain C")),
    in("Sensing", real("CurrentOffsetA", "Current offset A", "A")),
    in("Sensing", real("CurrentOffsetB", "Current offset B", "A")),
    in("Sensing", real("CurrentOffsetC", "Current offset C", "A")),
    in("Sensing", real("VoltageGain", "Voltage gain")),
    in("Sensing", real("VoltageOffset", "Voltage offset", "V")),
    in("Sensing", real("TempGain", "Temperature gain")),
    in("Sensing", real("TempOffset", "Temperature offset", "°C")),
    in("Sensing", real("NtcBeta", "NTC beta", "K")),
    in("Sensing", text("Label", "Drive label", 16)),
    TAVRIN_PID("PidVelocity", "Velocity PID"),
    TAVRIN_FILTER("FilterVelocity", "Velocity filter"),
    TAVRIN_LIMITS("ConstrVelocity", "Velocity limits", "rad/s"),
    TAVRIN_PID("PidCurrentD", "Current D PID"),
    TAVRIN_PID("PidCurrentQ", "Current Q PID"),
    TAVRIN_PID("PidThrottle", "Throttle PID (unused)"),
    TAVRIN_FILTER("FilterCurrentD", "Current D filter"),
    TAVRIN_FILTER("FilterCurrentQ", "Current Q filter"),
    TAVRIN_FILTER("FilterBusCurrent", "Bus current filter"),
    TAVRIN_LIMITS("ConstrTorque", "Torque current limits", "A"),
    TAVRIN_LIMITS("ConstrThrottle", "Throttle limits", "%"),
    TAVRIN_LIMITS("ConstrVoltage", "Voltage limits", "V"),
    TAVRIN_PID("PidPress", "Pressure PID"),
    TAVRIN_FILTER("FilterPress", "Pressure filter"),
    TAVRIN_LIMITS("ConstrPress", "Pressure limits", "bar"),
    TAVRIN_LIMITS("ConstrPressVelocity", "Pressure loop velocity limits", "rad/s"),
    TAVRIN_FILTER("FilterVoltage", "Sensing"),
    TAVRIN_FILTER("FilterTemp", "Sensing"),
});

constexpr auto k512_loop_timing_fields = laid_out(std::array{
    number("AdcStart", "ADC start", FieldType::u32, "cycles"),
    number("AdcDone", "ADC done", FieldType::u32, "cycles"),
    number("CurrentRead", "Current read", FieldType::u32, "cycles"),
    number("Clarke", "Clarke transform", FieldType::u32, "cycles"),
    number("Park", "Park transform", FieldType::u32, "cycles"),
    number("PidD", "D current loop", FieldType::u32, "cycles"),
    number("PidQ", "Q current loop", FieldType::u32, "cycles"),
    number("InvPark", "Inverse Park", FieldType::u32, "cycles"),
    number("Svm", "Space vector modulation", FieldType::u32, "cycles"),
    number("PwmUpdate", "PWM update", FieldType::u32, "cycles"),
    number("Observer", "Observer", FieldType::u32, "cycles"),
    number("VelocityLoop", "Velocity loop", FieldType::u32, "cycles"),
    number("Trace", "Trace capture", FieldType::u32, "cycles"),
    number("Comm", "Communication", FieldType::u32, "cycles"),
    number("Total", "Whole cycle", FieldType::u32, "cycles"),
    number("Worst", "Longest cycle", FieldType::u32, "cycles"),
    number("Best", "Shortest cycle", FieldType::u32, "cycles"),
    number("Overruns", "Overruns", FieldType::u32),
    number("Cycles", "Cycles counted", FieldType::u32),
    number("Budget", "Cycle budget", FieldType::u32, "cycles"),
});

constexpr auto k512_open_loop_req_fields = laid_out(std::array{
    real("voltage", "Voltage", "V"),
    real("frequency", "Electrical frequency", "Hz"),
    real("ramp", "Frequency ramp", "Hz/s"),
    number("duration", "Duration", FieldType::u32, "ms"),
});

constexpr auto k512_direct_ctrl_req_fields = laid_out(std::array{
    real("dutyA", "Duty A", "%"),
    real("dutyB", "Duty B", "%"),
    real("dutyC", "Duty C", "%"),
    drive_d_reference,
    drive_q_reference,
    real("angle", "Electrical angle", "°"),
    flag("enable", "Enable"),
    labelled("mode", "Mode", FieldType::enumeration, 1, regulations),
    number("timeout", "Cut out after", FieldType::u16, "ms"),
});

constexpr auto k512_direct_ctrl_rsp_fields = laid_out(std::array{
    drive_i_a,
    drive_i_b,
    drive_i_c,
    drive_u_an,
    drive_u_bn,
    drive_u_cn,
    drive_d_current,
    drive_q_current,
    real("angle", "Electrical angle", "°"),
    velocity("velocity", "Shaft velocity"),
    drive_dc_voltage,
    real("temp", "Board temperature", "°C"),
    labelled("state", "Drive state", FieldType::enumeration, 4, foc_states),
    drive_pass,
});

constexpr auto k512_trace_entry_fields = laid_out(std::array{
    drive_i_a,
    drive_i_b,
    drive_i_c,
    drive_u_an,
    drive_u_bn,
    drive_u_cn,
    real("iAlpha", "Current α", "A"),
    real("iBeta", "Current β", "A"),
    real("uAlpha", "Voltage α", "V"),
    real("uBeta", "Voltage β", "V"),
    drive_d_current,
    drive_q_current,
    drive_d_reference,
    drive_q_reference,
    real("dVoltage", "D voltage", "V"),
    real("qVoltage", "Q voltage", "V"),
    drive_el_angle,
    drive_hall_angle,
    drive_shaft_angle,
    drive_shaft_velocity,
    drive_dc_voltage,
    drive_modulation,
    real("dIntegral", "D integrator", "V"),
    real("qIntegral", "Q integrator", "V"),
    real("dutyA", "Duty A", "%"),
    real("dutyB", "Duty B", "%"),
    real("dutyC", "Duty C", "%"),
    real("fluxAlpha", "Flux α", "mWb"),
    real("fluxBeta", "Flux β", "mWb"),
    real("observerAngle", "Observer angle", "°"),
    velocity("observerVelocity", "Observer velocity"),
    real("estTorque", "Estimated torque", "N·m"),
    drive_set_current,
    drive_target_velocity,
    drive_ramped_velocity,
    real("busCurrent", "Bus current", "A"),
    drive_temp_board,
    drive_press,
    drive_pass,
    number("sector", "Hall sector", FieldType::u16),
    labelled("focState", "Drive state", FieldType::enumeration, 2, foc_states),
});

#undef TAVRIN_PID
#undef TAVRIN_FILTER
#undef TAVRIN_LIMITS
#undef TAVRIN_HEATER_MEASUREMENTS

constexpr StructDescriptor k501_status = record("K501Status", "HVAC tester status", Role::status, 80,
                                                k501_status_fields);
constexpr StructDescriptor k510_status = record("K510Status", "Evap status", Role::status, 32, k510_status_fields);
constexpr StructDescriptor k510_heat_status = record("K510HeatStatus", "Heater status (cached via Evap)", Role::status,
                                                     120, k510_heat_status_fields);
constexpr StructDescriptor k510_params = record("K510Params", "Evap parameters", Role::params, 24, k510_params_fields);
constexpr StructDescriptor k510_can_frame = record("K510CanFrame", "Raw CAN frame", Role::data, 20,
                                                   k510_can_frame_fields);
constexpr StructDescriptor k511_status = record("K511Status", "Heater status", Role::status, 120, k511_status_fields);
constexpr StructDescriptor k511_mode = record("K511Mode", "Heater mode", Role::params, 44, k511_mode_fields);
constexpr StructDescriptor k511_manual_mode = record("K511ManualMode", "Heater manual mode", Role::params, 12,
                                                     k511_manual_mode_fields);

constexpr StructDescriptor k512_pid_velocity = record("K512PidVelocity", "Velocity PID", Role::params, 20, pid_fields);
constexpr StructDescriptor k512_filter_velocity = record("K512FilterVelocity", "Velocity filter", Role::params, 4,
                                                         filter_fields);
constexpr StructDescriptor k512_constr_velocity = record("K512ConstrVelocity", "Velocity limits", Role::params, 8,
                                                         velocity_limits_fields);
constexpr StructDescriptor k512_pid_current_d = record("K512PidCurrentD", "Current D PID", Role::params, 20,
                                                       pid_fields);
constexpr StructDescriptor k512_pid_current_q = record("K512PidCurrentQ", "Current Q PID", Role::params, 20,
                                                       pid_fields);
constexpr StructDescriptor k512_pid_throttle = record("K512PidThrottle", "Throttle PID (unused)", Role::params, 20,
                                                      pid_fields);
constexpr StructDescriptor k512_filter_current_d = record("K512FilterCurrentD", "Current D filter", Role::params, 4,
                                                          filter_fields);
constexpr StructDescriptor k512_filter_current_q = record("K512FilterCurrentQ", "Current Q filter", Role::params, 4,
                                                          filter_fields);
constexpr StructDescriptor k512_filter_bus_current = record("K512FilterBusCurrent", "Bus current filter", Role::params,
                                                            4, filter_fields);
constexpr StructDescriptor k512_constr_torque = record("K512ConstrTorque", "Torque current limits", Role::params, 8,
                                                       current_limits_fields);
constexpr StructDescriptor k512_constr_throttle = record("K512ConstrThrottle", "Throttle limits", Role::params, 8,
                                                         throttle_limits_fields);
constexpr StructDescriptor k512_constr_voltage = record("K512ConstrVoltage", "Voltage limits", Role::params, 8,
                                                        voltage_limits_fields);
constexpr StructDescriptor k512_pid_press = record("K512PidPress", "Pressure PID", Role::params, 20, pid_fields);
constexpr StructDescriptor k512_filter_press = record("K512FilterPress", "Pressure filter", Role::params, 4,
                                                      filter_fields);
constexpr StructDescriptor k512_constr_press = record("K512ConstrPress", "Pressure limits", Role::params, 8,
                                                      press_limits_fields);
constexpr StructDescriptor k512_constr_press_velocity = record(
    "K512ConstrPressVelocity", "Pressure loop velocity limits", Role::params, 8, velocity_limits_fields);
constexpr StructDescriptor k512_filter_voltage = record("K512FilterVoltage", "Sensing", Role::params, 4, filter_fields);
constexpr StructDescriptor k512_filter_temp = record("K512FilterTemp", "Sensing", Role::params, 4, filter_fields);
constexpr StructDescriptor k512_status = record("K512Status", "Drive status", Role::status, 192, k512_status_fields);
constexpr StructDescriptor k512_params = record("K512Params", "Drive parameters", Role::params, 476,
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
    FieldDescriptor field = number(name, caption, FieldType::u16, unit);
    field.offset = address * 2;
    return field;
}

constexpr FieldDescriptor limited(FieldDescriptor field, double min, double max) {
    field.has_min = field.has_max = true;
    field.min = min;
    field.max = max;
    return field;
}

constexpr FieldDescriptor scaled(FieldDescriptor field, double scale, double offset, std::string_view format) {
    field.scale = scale;
    field.scale_offset = offset;
    field.format = format;
    return field;
}

constexpr FieldDescriptor reported(FieldDescriptor field) {
    field.readonly = true;
    return field;
}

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
    FieldDescriptor field = raw(name, caption, (end - first) * 2);
    field.count = field.size;  // an array: a recording's row leaves it out unless told --wide
    field.offset = first * 2;
    field.readonly = true;
    return field;
}

constexpr ValueLabel dvr_commands[] = {{0, "stop"}, {1, "run"}, {2, "reset"}};
constexpr ValueLabel dvr_states[] = {
    {0, "stopped", Style::idle}, {1, "running", Style::ok}, {2, "fault", Style::error}};

constexpr FieldDescriptor dvr_36_regs_fields[] = {
    labels(holding("command", "Command", 0x00), dvr_commands),
    limited(holding("set-point", "Speed set-point", 0x01, "rpm"), 0, 4000),
    limited(holding("acceleration", "Acceleration", 0x02, "rpm/s"), 1, 10000),
    limited(scaled(holding("current-limit", "Current limit", 0x03, "A"), 0.01, 0, ".2f"), 0, 30),
    reserved("_reserved-04", "Reserved registers 0x04 to 0x0f", 0x04, 0x10),
    reported(labels(holding("state", "State", 0x10), dvr_states)),
    reported(holding("speed", "Speed", 0x11, "rpm")),
    reported(scaled(holding("bus-voltage", "Bus voltage", 0x12, "V"), 0.1, 0, ".1f")),
    reported(scaled(holding("current", "Motor current", 0x13, "A"), 0.01, 0, ".2f")),
    reported(scaled(holding("temperature", "Temperature", 0x14, "°C"), 1, -40, "")),
    reported(holding("fault", "Fault code", 0x15)),
    reserved("_reserved-16", "Reserved registers 0x16 to 0x1f", 0x16, 0x20),
    reported(holding("model", "Model", 0x20)),
    reported(holding("firmware", "Firmware", 0x21)),
};
constexpr StructDescriptor dvr_36_regs{"Dvr36Registers", "Drive registers", Role::params, 0x22 * 2, dvr_36_regs_fields};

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

std::span<const schema::NamedDescriptor> product_descriptors() { return descriptors; }

}  // namespace app
