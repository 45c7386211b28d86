// The device panels' kinds as both front ends declare them: what each is and what it
// attaches to, and the connection tool. The panels themselves come with the window's
// libraries, loaded when the first one opens.

#include "ui/kinds.hpp"

#include <string_view>

#include "infra/plugins/declarations.hpp"
#include "infra/plugins/deferred.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/owner.hpp"
#include "tools/catalog.hpp"
#include "zaqgui/panels/face_info.hpp"

namespace ui {
namespace {

// Not called in this file: its address goes into the kind's record below, and the path and owner
// come from whoever runs it. The other define functions here work the same way, so their
// signatures must stay alike.
void define_device_frame(const infra::path& registration, infra::Owner& owner) {
    zaqgui::describeFace(
        registration, owner,
        {"Generic device frame", "the generic device panel — verbs, status, no pictures", "any: 1", 0});
}

// Names Subject::instrument, as the drive's parameter page does; the other faces in this file
// leave that last field at its default.
void define_firmware_face(const infra::path& registration, infra::Owner& owner) {
    zaqgui::describeFace(
        registration, owner,
        {"Firmware", "Firmware — what is in the instrument, what is in the file, and the write between them", "tool: 1",
         0, zaqgui::Subject::instrument});
}

// The variable exists for its initializer: both kinds are registered while static objects are
// built, with no function to call. The kinds further down wait until a product calls their
// register function.
const bool device_kinds_registered = [] {
    infra::register_kind({"/panels", "device/device", &define_device_frame, infra::deferred_kind<"ui/device">});
    infra::register_kind({"/panels", "tool/firmware", &define_firmware_face, infra::deferred_kind<"ui/firmware">});
    return true;
}();

}  // namespace
}  // namespace ui

namespace ui {
namespace {

// The same directory is spelled out again in connect_script_path and in the tool's .opens below.
// Nothing ties the three together, so a move has to change them all.
constexpr const char* tool_directory = "/families/tavrin/tools/connection";
// Shared by the panel's face and the tool's catalog entry, so both show one text.
constexpr const char* tool_description =
    "How the next cable is identified — ask every protocol, or bind one that cannot be asked and attach its profile";
// The verb's script ships as a file of its own, so it is read, linted and tested as one.
constexpr std::string_view connect_script_path = "families/tavrin/tools/connection/bin/connect";

// Looks for an exact path match, so connect_script_path must be written as the file is declared,
// here without a leading slash. The result is a view, not a copy, and the declared content has to
// outlive its use.
std::string_view connect_script() {
    for (const infra::ShippedFile* file : infra::declared_shipped_files())
        if (file->path == connect_script_path) return file->content;
    // An undeclared file is no error here: the tool is then described with an empty script.
    return {};
}

void define_connection_choice(const infra::path& registration, infra::Owner& owner) {
    zaqgui::describeFace(registration, owner, {"Connection select", tool_description, "tool: 1", 0});
}

// Family panels carry 10 as their last number where the generic frame carries 0; the three in this
// file differ in their family number and texts.
void define_hvac_tester_panel(const infra::path& registration, infra::Owner& owner) {
    zaqgui::describeFace(
        registration, owner,
        {"Tavrin HVAC tester", "Tavrin HVAC tester — IO outputs, flap motors, blower", "family: 501", 10});
}

void define_virela_evap_panel(const infra::path& registration, infra::Owner& owner) {
    zaqgui::describeFace(
        registration, owner,
        {"Virela evaporator", "Virela evaporator — status, heater status, trends and CAN frames", "family: 510", 10});
}

void define_bldc_foc_panel(const infra::path& registration, infra::Owner& owner) {
    zaqgui::describeFace(
        registration, owner,
        {"BLDC-FOC drive", "BLDC-FOC drive — setpoints, run control, status and trends", "family: 512", 10});
}

void define_bldc_foc_params(const infra::path& registration, infra::Owner& owner) {
    zaqgui::describeFace(registration, owner,
                         {"BLDC-FOC parameters", "BLDC-FOC drive parameters, a page per loop", "tool: 1", 0,
                          zaqgui::Subject::instrument});
}

}  // namespace

// Built at the first call, so it is ready whatever order the static objects of other files are
// built in. Every call returns the same owner.
infra::Owner& connection_tool_owner() {
    static infra::Owner owner("tavrin/connection-tool");
    return owner;
}

// The directory is made before the tool is described in it, both under the same owner. The result
// of mkdirp is dropped, so describeTool runs even when the directory could not be made.
void publish_connection_tool() {
    infra::Owner& owner = connection_tool_owner();
    const infra::path at(tool_directory);
    // Unchecked: the program publishes its own panel kinds at start.
    (void)infra::unchecked::mkdirp(at, &owner, true);
    tools::describeTool(at, owner,
                        {.title = "Connection select",
                         .description = tool_description,
                         .info = "tool: 1",
                         .opens = "/families/tavrin/tools/connection/bin/connect",
                         .group = "",
                         .menu = true,
                         .verb_name = "connect",
                         .verb_usage = "— choose how the next connection is identified",
                         .verb_script = connect_script()});
}

// The static's initializer runs once however often, or from however many threads, this is called,
// so the kind is registered a single time. The cast to void only quiets the unused-variable
// warning. The register functions below use the same pattern.
void register_connection_kind() {
    static const bool registered = [] {
        infra::register_kind(
            {"/panels", "tool/connection", &define_connection_choice, infra::deferred_kind<"ui/connection">});
        return true;
    }();
    (void)registered;
}

// Only hands publish_connection_tool to the startup list; nothing is published during this call.
void zaq_register_tavrin_tools_connection_tavrin_connection_tool_0() {
    static const bool registered = [] {
        infra::register_startup(infra::Startup::boot, &publish_connection_tool, infra::StartupRank::connection_tool);
        return true;
    }();
    (void)registered;
}

void register_hvac_tester_kind() {
    static const bool registered = [] {
        infra::register_kind(
            {"/panels", "device/hvac-tester", &define_hvac_tester_panel, infra::deferred_kind<"ui/hvac-tester">});
        return true;
    }();
    (void)registered;
}

void register_virela_evap_kind() {
    static const bool registered = [] {
        infra::register_kind(
            {"/panels", "device/virela-evap", &define_virela_evap_panel, infra::deferred_kind<"ui/virela-evap">});
        return true;
    }();
    (void)registered;
}

// Each kind has a static of its own: should the second registration throw, a later call repeats
// that one and not the first.
void register_bldc_foc_kinds() {
    static const bool panel = [] {
        infra::register_kind(
            {"/panels", "device/bldc-foc", &define_bldc_foc_panel, infra::deferred_kind<"ui/bldc-foc">});
        return true;
    }();
    static const bool params = [] {
        infra::register_kind(
            {"/panels", "tool/bldc-foc-params", &define_bldc_foc_params, infra::deferred_kind<"ui/bldc-foc-params">});
        return true;
    }();
    (void)panel;
    (void)params;
}

}  // namespace ui
