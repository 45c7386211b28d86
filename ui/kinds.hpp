#pragma once
// The product's panel kinds and the connection tool, registered by the product that ships
// them; every device's generic frame and firmware face are registered with the library.

namespace infra {
class Owner;
}

namespace ui {

void register_bldc_foc_kinds();
void register_hvac_tester_kind();
void register_virela_evap_kind();
void register_connection_kind();
// The connection tool under /families/tavrin/tools, published at every boot.
void zaq_register_tavrin_tools_connection_tavrin_connection_tool_0();

// Owns the connection tool's catalog entry until the process ends.
infra::Owner& connection_tool_owner();
// Publishes /families/tavrin/tools/connection with its `connect` verb.
void publish_connection_tool();

}  // namespace ui
