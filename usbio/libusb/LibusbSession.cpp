#include "usbio/libusb/LibusbSession.h"

#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "usbio/USBIO_I.h"

namespace nurva::usbio::libusb {

namespace {

// libusb's own error codes are reported as this base plus the code's magnitude.
constexpr uint32_t kErrLibusbBase = 0xE0002000;
// How long one round of event handling waits before it looks at the stop flag again.
constexpr long kEventRoundUs = 100000;

libusb_context* g_context = nullptr;

struct OpenDevice {
  SharedHandle shared;
  int users = 0;
};

std::mutex g_handlesLock;  // guards g_open, g_eventThread and the claims of the shared handles
std::map<std::string, OpenDevice>& OpenDevices() {
  static auto* devices = new std::map<std::string, OpenDevice>;  // lives as long as the process
  return *devices;
}

int g_listers = 0;  // device lists being taken on the context

std::thread g_eventThread;
std::atomic<bool> g_stopEvents{false};

void HandleEvents() {
  while (!g_stopEvents.load()) {
    timeval tv{0, kEventRoundUs};
    libusb_handle_events_timeout_completed(g_context, &tv, nullptr);
  }
}

void StartEventsLocked() {
  if (g_eventThread.joinable()) return;
  g_stopEvents.store(false);
  g_eventThread = std::thread(HandleEvents);
}

void StopEventsLocked() {
  if (!g_eventThread.joinable()) return;
  g_stopEvents.store(true);
  libusb_interrupt_event_handler(g_context);
  g_eventThread.join();
}

}  // namespace

namespace {

libusb_context* ContextLocked() {
  if (!g_context) {
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) == 0) g_context = ctx;
  }
  return g_context;
}

}  // namespace

libusb_context* FreshContext() {
  std::lock_guard<std::mutex> g(g_handlesLock);
  // libusb keeps its device list up to date from hotplug events, which may lag behind a
  // device just plugged in; with nothing open, the next list starts from a new scan.
  if (g_context && OpenDevices().empty() && g_listers == 0) {
    libusb_exit(g_context);
    g_context = nullptr;
  }
  libusb_context* ctx = ContextLocked();
  if (ctx) ++g_listers;
  return ctx;
}

void ReleaseContext() {
  std::lock_guard<std::mutex> g(g_handlesLock);
  --g_listers;
}

std::mutex& HandleLock() { return g_handlesLock; }

uint32_t StatusOf(int e) {
  switch (e) {
    case LIBUSB_SUCCESS:
      return 0;
    case LIBUSB_ERROR_NO_DEVICE:
      return kErrDeviceNotConnected;
    case LIBUSB_ERROR_TIMEOUT:
      return kErrWaitTimeout;
    case LIBUSB_ERROR_NO_MEM:
      return USBIO_ERR_NO_MEMORY;
    case LIBUSB_ERROR_INVALID_PARAM:
      return USBIO_ERR_INVALID_PARAMETER;
    default:
      return kErrLibusbBase + static_cast<uint32_t>(e < 0 ? -e : e);
  }
}

uint32_t StatusOf(libusb_transfer_status st) {
  switch (st) {
    case LIBUSB_TRANSFER_COMPLETED:
      return 0;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return kErrWaitTimeout;
    case LIBUSB_TRANSFER_CANCELLED:
      return kErrOperationAborted;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return kErrDeviceNotConnected;
    case LIBUSB_TRANSFER_STALL:
      return StatusOf(LIBUSB_ERROR_PIPE);
    case LIBUSB_TRANSFER_OVERFLOW:
      return StatusOf(LIBUSB_ERROR_OVERFLOW);
    case LIBUSB_TRANSFER_ERROR:
    default:
      return StatusOf(LIBUSB_ERROR_IO);
  }
}

std::string DevicePath(libusb_device* dev) {
  uint8_t ports[8];
  int n = libusb_get_port_numbers(dev, ports, sizeof ports);
  std::string path = "usb:" + std::to_string(libusb_get_bus_number(dev));
  for (int i = 0; i < n; ++i) path += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
  if (n <= 0) path += ":" + std::to_string(libusb_get_device_address(dev));
  return path;
}

uint32_t AcquireHandle(const std::string& path, SharedHandle*& out) {
  out = nullptr;
  std::lock_guard<std::mutex> g(g_handlesLock);
  libusb_context* ctx = ContextLocked();
  if (!ctx) return USBIO_ERR_DEVICE_OPEN_FAILED;
  auto& open = OpenDevices();
  if (auto it = open.find(path); it != open.end()) {
    ++it->second.users;
    out = &it->second.shared;
    return 0;
  }
  libusb_device** devs = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &devs);
  if (n < 0) return StatusOf(static_cast<int>(n));
  libusb_device_handle* h = nullptr;
  int r = LIBUSB_ERROR_NOT_FOUND;
  for (ssize_t i = 0; i < n; ++i) {
    if (DevicePath(devs[i]) == path) {
      r = libusb_open(devs[i], &h);
      break;
    }
  }
  libusb_free_device_list(devs, 1);
  if (r != 0) return USBIO_ERR_DEVICE_OPEN_FAILED;
  // A kernel driver is never detached: a device that one holds, or that another program
  // has claimed, does not open.
  uint8_t claimed = 0;
  int config = 0;
  if (libusb_get_configuration(h, &config) == 0 && config != 0) {
    if (libusb_claim_interface(h, 0) != 0) {
      libusb_close(h);
      return USBIO_ERR_DEVICE_OPEN_FAILED;
    }
    claimed = 1;
  }
  OpenDevice& d = open[path];
  d.shared = SharedHandle{h, claimed};
  d.users = 1;
  out = &d.shared;
  StartEventsLocked();
  return 0;
}

void ReleaseHandle(const std::string& path) {
  std::lock_guard<std::mutex> g(g_handlesLock);
  auto& open = OpenDevices();
  auto it = open.find(path);
  if (it == open.end() || --it->second.users > 0) return;
  SharedHandle sh = it->second.shared;
  open.erase(it);
  sh.ReleaseClaims();
  libusb_close(sh.handle);
  if (open.empty()) StopEventsLocked();
}

}  // namespace nurva::usbio::libusb
