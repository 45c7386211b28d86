#include "app/product.hpp"

#include "app/records.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/plugins/startup.hpp"
#include "plugins/devices/cpp/schema/registry.hpp"
#include "ui/kinds.hpp"

namespace {

#if TAVRIN_DEVICE_PROTOCOLS
// The schema registry lives as long as the process while hooks run for every new tree
// and after each plug-in load: a name registered once is left as it is.
void register_descriptors() {
    for (const schema::NamedDescriptor& entry : app::product_descriptors())
        if (!schema::find_descriptor(entry.name)) schema::register_descriptor(entry);
}
#endif

// The instruments' panel kinds come with the device panels that build them; the family's files
// are declared by the shipped library in their fixed order.
void register_product() {
    static const bool registered = [] {
        ui::register_bldc_foc_kinds();
        ui::register_hvac_tester_kind();
        ui::register_virela_evap_kind();
        ui::register_connection_kind();
        ui::zaq_register_tavrin_tools_connection_tavrin_connection_tool_0();
#if TAVRIN_DEVICE_PROTOCOLS
        infra::register_startup(infra::Startup::boot, register_descriptors, infra::StartupRank::product_records);
#endif
        infra::register_plugin({TAVRIN_PRODUCT, TAVRIN_VERSION, "tavrin product; zaq-platform 0.118.1", {}, {}});
        return true;
    }();
    (void)registered;
}

const bool product_registered = (register_product(), true);

}  // namespace

int app::product_anchor() { return product_registered ? 1 : 0; }
