#pragma once
// The five transports: usb, serial, bt, net and listen, created once at start-up.

#include <initializer_list>
#include <string_view>
#include <vector>

#include "comm/bridge.hpp"
#include "comm/transport_dir.hpp"
#include "infra/tree/result.hpp"

namespace infra {
class ExecContext;
}

namespace comm {

// Starts the library, publishes the five transports and re-runs the usb and serial scans on USB changes.
infra::Result<void> add_transports();
infra::Result<void> add_usb_transport();
infra::Result<void> add_serial_transport();
infra::Result<void> add_bt_transport();
infra::Result<void> add_net_transport();
infra::Result<void> add_listen_transport();

namespace transports {

// The records the creators publish; a test may swap a scan before publishing.
Transport usb_record();
Transport serial_record();
Transport bt_record();
Transport net_record();
Transport listen_record();

std::vector<Endpoint> usb_endpoints_of(const std::vector<UsbDevice>& devices);
std::vector<Endpoint> usb_endpoints();
void forget_usb_endpoints();
std::vector<Endpoint> serial_endpoints_of(const std::vector<SerialPort>& ports);
std::vector<Control> serial_controls(const Endpoint& endpoint);
Draft serial_draft();
Endpoint bt_endpoint(const BtDevice& device, std::size_t index, const BtConnFields& fields);
void scan_bt(const Report& report);
Draft net_draft();
Draft listen_draft();

// The open verb of a transport whose endpoints are found on its bus.
VerbFunction found_endpoint_open(std::string transport);
// The red usage line and plain hint lines under it; status 1.
int usage(infra::ExecContext& context, std::string_view line, std::initializer_list<std::string_view> hints = {});
// A red line; status 1.
int refuse(infra::ExecContext& context, std::string_view text);

}  // namespace transports
}  // namespace comm
