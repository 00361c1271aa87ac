// The process's libusb context, the thread that handles its events while any device is
// open, and the device handles the objects of one device share.
//
// A programmer's device object and its two pipe objects are separate TUsbIo objects, but
// usbfs binds an interface claim to one open file: they share one handle, opened by the
// first of them and closed by the last.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace nurva::usbio::libusb {

// The context for taking a device list, renewed when no device is open; null when libusb
// cannot start. Each context taken is given back with ReleaseContext.
libusb_context* FreshContext();
void ReleaseContext();

// Status of a libusb error code.
uint32_t StatusOf(int libusbError);
// Status of a finished transfer.
uint32_t StatusOf(libusb_transfer_status st);

// "usb:BUS-PORT.PORT..." of a device, the name device lists carry.
std::string DevicePath(libusb_device* dev);

// Highest interface number whose claim is tracked.
inline constexpr int kMaxTrackedInterface = 7;

struct SharedHandle {
  libusb_device_handle* handle = nullptr;
  uint8_t claimedInterfaces = 0;  // bit n: interface n is claimed (interfaces 0-7)

  // Releases every claimed interface.
  void ReleaseClaims() {
    for (int i = 0; i <= kMaxTrackedInterface; ++i)
      if (claimedInterfaces & (1u << i)) libusb_release_interface(handle, i);
    claimedInterfaces = 0;
  }
};

// Opens the device named `path` (or takes its open handle) and claims interface 0 when
// the device is configured. A device that is gone, refused (permissions) or claimed by
// another program or a kernel driver does not open. The event thread runs while any
// handle is open.
uint32_t AcquireHandle(const std::string& path, SharedHandle*& out);
void ReleaseHandle(const std::string& path);

// Held while a shared handle's claims change.
std::mutex& HandleLock();

}  // namespace nurva::usbio::libusb
