// The USB listing cache shared by the listing calls and the USBU backend's opens.
#ifndef LIBCOMM_BACKENDS_USB_LISTING_H
#define LIBCOMM_BACKENDS_USB_LISTING_H

#include "libcomm/libcomm.h"

#include <libusb.h>

#include <vector>

namespace libcomm::usb {

// One enumeration: its own libusb context and device list, kept alive by every
// connection opened from it.
struct Listing {
    libusb_context* context = nullptr;
    libusb_device** list = nullptr;
    std::vector<libcomm_usb_device> records;
    std::vector<libusb_device*> devices;  // parallel to records
    int references = 1;
};

// A fresh enumeration that replaces the cache; 0, or -1 (the cache is then emptied).
int make_listing(std::vector<libcomm_usb_device>& records);

// The listing and device of the first record that can be opened by these ids and
// serial, with a reference taken; null when there is none.
Listing* find_in_cache(unsigned vid, unsigned pid, const char* serial, libusb_device** device);

void drop_listing(Listing* listing);
void forget_listing();

// Whether a device shows the vendor interface layout the instruments use.
bool compatible_layout(unsigned release, const libusb_config_descriptor* config);

// The records of a listing after the ambiguity pass: each gets its USBU string when
// it can be told apart from every other device. serial_failed is parallel to records.
void mark_ambiguous(std::vector<libcomm_usb_device>& records, const std::vector<bool>& serial_failed);

// The listing and hotplug members of the USBU record.
int usb_listing(libcomm_usb_device** records, int* count);
int usb_listing_filtered(char* products, char* manufacturers, char* conns, char* serials, int capacity, int* count,
                         const char* product_pattern, const char* serial_pattern, int vid_low, int vid_high,
                         int pid_low, int pid_high);
int usb_hotplug_register(libcomm_hotplug_fn callback, void* user, libcomm_release_fn release);
int usb_hotplug_unregister();
int usb_hotplug_status();
void usb_hotplug_request_stop();

}  // namespace libcomm::usb

#endif
