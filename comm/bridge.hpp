#pragma once
// What the transports need of the transport library besides links: starting it,
// USB change notices, device listings, Bluetooth inquiries and the connection
// strings of each transport.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/tree/result.hpp"
#include "libcomm/libcomm.h"

namespace infra {
struct Setting;
}  // namespace infra

namespace comm {

struct UsbDevice {
    std::string conn;
    std::string product;
    std::string manufacturer;
    std::string serial;
    std::int32_t vid = 0;
    std::int32_t pid = 0;
    std::string driver;
};

struct SerialPort {
    std::string path;
    std::string name;
};

struct SerialLine {
    std::int32_t baud = 115200;
    std::int32_t data_bits = 8;
    std::int32_t stop_bits = 1;
    std::int32_t parity = 0;
    std::int32_t flow = 0;
};

struct BtDevice {
    std::string address;
    std::string name;
    std::int32_t device_class = 0;
};

struct BtConnFields {
    std::int32_t channel = 1;
    std::int32_t timeout_ms = 60000;
    std::int32_t device_class = 0;
};

infra::Result<void> start_libcomm();
// Registers the process-wide USB change callback; an empty one clears it. Throws libcomm::Error.
void usb_on_changed(std::function<void()> changed);

// The generic pass's listing call; tests replace it to count what the inventory makes of it.
using UsbLister = std::function<int(libcomm_usb_device* records, int capacity, int* total)>;
void set_usb_lister_for_testing(UsbLister lister);

// The serial listing call; tests replace it to cut or fail the listing.
using SerialLister = std::function<std::vector<std::pair<std::string, std::string>>(int capacity)>;
void set_serial_lister_for_testing(SerialLister lister);

std::vector<UsbDevice> list_usb_devices(int capacity);
std::vector<UsbDevice> list_ftdi_devices(int capacity, const int& vendor);
int ftdi_vendor_id();
// Whether the USB listing also asks FTDI's driver, and the vendor id it asks for; the
// transports declare them with the other USB settings.
extern const infra::Setting usb_ftdi_scan;
extern const infra::Setting usb_ftdi_vid;
// The vendor id a setting text gives.
int ftdi_vendor_id_of(std::string_view text);
std::vector<SerialPort> list_serial(int capacity);

std::string serial_conn(std::string_view port, const SerialLine& line);
const std::vector<int>& serial_baud_rates();
bool is_serial_baud(int rate);
std::string baud_choices();

bool bt_available();
void bt_inquiry(const std::function<void(const BtDevice&)>& on_device, int duration_ms);
void bt_inquiry_cancel();
// Every BLTH string carries "*" for its PIN: the backend pairs by the host's policy.
std::string bt_conn(std::string_view address, std::string_view name, const BtConnFields& fields);
std::string net_conn(std::string_view host, int port, int timeout_ms);
std::string multicast_conn(std::string_view group, int port, int ttl);
// An empty bind means this machine only: 127.0.0.1.
std::string listen_conn(std::string_view bind, int port);

}  // namespace comm
