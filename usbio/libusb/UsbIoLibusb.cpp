// The libusb backend of the device and pipe objects: programmers on the USB ports of a
// Linux machine, reached through usbfs without a kernel driver of their own.
#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <mutex>
#include <tuple>
#include <vector>

#include "usbio/USBIO.h"
#include "usbio/libusb/LibusbSession.h"
#include "usbio/libusb/UsbIds.h"
#include "usbio/posix/Backend.h"

namespace nurva::usbio {

namespace {

using namespace nurva::usbio::libusb;

// The driver information this backend reports: the record version the objects speak
// and libusb's version as the driver's.
constexpr uint16_t kDriverApiVersion = 0x0210;
// Longest time a cancelled transfer is waited for before it is left to finish alone.
constexpr uint32_t kCancelWaitMs = kSyncRequestTimeoutMs;
// Bytes of data a vendor request may carry after its record.
constexpr uint32_t kMaxControlData = 4096;

// A submitted transfer and the memory it uses. It lives until libusb has finished with
// it; a transfer given up on after a cancel that did not finish frees itself when its
// completion finally comes.
struct Flight {
  // libusb_alloc_transfer may give null; Submit checks xfer before it is used.
  Flight() : xfer(libusb_alloc_transfer(0)) {}
  ~Flight() { libusb_free_transfer(xfer); }
  libusb_transfer* xfer;
  std::vector<uint8_t> data;
  std::mutex m;
  bool done = false;
  bool orphaned = false;
  libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
  uint32_t actual = 0;
  TSimpleEvent finished;
};

// Called from libusb's event handling on the event thread. An orphaned flight is deleted here,
// after its own mutex has been unlocked.
void LIBUSB_CALL OnTransferDone(libusb_transfer* xfer) {
  auto* f = static_cast<Flight*>(xfer->user_data);
  std::unique_lock<std::mutex> g(f->m);
  if (f->orphaned) {
    g.unlock();
    delete f;
    return;
  }
  f->done = true;
  f->status = xfer->status;
  // A negative actual_length counts as zero bytes.
  f->actual = static_cast<uint32_t>(std::max(xfer->actual_length, 0));
  f->finished.SetEvent();  // under the lock: the owner may free the flight once it sees `done`
}

class LibusbOp : public posix::PendingOp {
 public:
  // After Cancel, flight_ is either finished and owned here, or null because the callback now owns
  // it.
  ~LibusbOp() override {
    Cancel();
    delete flight_;
  }

  // Submits a bulk transfer of `size` bytes on `endpoint`; OUT data is copied from `src`.
  IoStart Submit(libusb_device_handle* h, uint8_t endpoint, void* dst, const void* src, uint32_t size,
                 uint32_t& status) {
    // One flight is kept and reused for each later transfer of this record, until a cancel orphans
    // it.
    if (!flight_) flight_ = new (std::nothrow) Flight;
    if (!flight_ || !flight_->xfer || !flight_->finished.Valid()) {
      status = USBIO_ERR_NO_MEMORY;
      return IoStart::Failed;
    }
    Flight& f = *flight_;
    // The transfer uses the flight's own buffer: OUT data is copied in now, and IN data is copied
    // to dst_ in GetResult.
    f.data.resize(size);
    if (src && size) std::memcpy(f.data.data(), src, size);
    // Clears the previous completion before submitting, so that a wait cannot wake on an old
    // result.
    f.done = false;
    f.finished.ResetEvent();
    dst_ = dst;
    size_ = size;
    // A timeout of 0 means libusb never times the transfer out; it ends only on completion, error
    // or cancel.
    libusb_fill_bulk_transfer(f.xfer, h, endpoint, f.data.data(), static_cast<int>(size), OnTransferDone, &f, 0);
    int r = libusb_submit_transfer(f.xfer);
    // A refused submit leaves inFlight_ false, so GetResult then reports not open and Cancel does
    // nothing.
    if (r != 0) {
      status = StatusOf(r);
      return IoStart::Failed;
    }
    inFlight_ = true;
    return IoStart::Pending;
  }

  // With no flight, the wait item is empty.
  WaitItem Item() const override { return flight_ ? flight_->finished.Item() : WaitItem{}; }

  bool GetResult(uint32_t& bytes, uint32_t& status) override {
    bytes = 0;
    if (!inFlight_ || !flight_) {
      status = USBIO_ERR_DEVICE_NOT_OPEN;
      return false;
    }
    std::lock_guard<std::mutex> g(flight_->m);
    // done is read under the same mutex that OnTransferDone sets it under.
    if (!flight_->done) {
      status = kErrIoIncomplete;
      return false;
    }
    inFlight_ = false;
    status = StatusOf(flight_->status);
    if (status != 0) return false;
    // The count is capped at the requested size, so the copy never writes past the caller's
    // buffer.
    bytes = std::min(flight_->actual, size_);
    if (dst_ && bytes) std::memcpy(dst_, flight_->data.data(), bytes);
    return true;
  }

  void Cancel() override {
    if (!inFlight_ || !flight_) return;
    inFlight_ = false;
    // Waits at most kCancelWaitMs for the callback. The orphaned flag is set under the flight's
    // lock, so the callback has either already marked done or will find the flag and free the
    // flight itself.
    libusb_cancel_transfer(flight_->xfer);
    flight_->finished.WaitFor(kCancelWaitMs);
    std::lock_guard<std::mutex> g(flight_->m);
    if (flight_->done) return;
    // Still in libusb's hands: it frees itself on completion; the next transfer gets a
    // flight of its own.
    flight_->orphaned = true;
    // The next Submit allocates a new flight.
    flight_ = nullptr;
  }

 private:
  Flight* flight_ = nullptr;
  bool inFlight_ = false;
  void* dst_ = nullptr;  // where a read's bytes go
  uint32_t size_ = 0;
};

class LibusbDevice : public posix::Device {
 public:
  ~LibusbDevice() override { Close(); }

  // sh_ points into the process-wide map entry for this path, which stays in place until its last
  // user releases it.
  uint32_t Open(const std::string& path) override {
    uint32_t st = AcquireHandle(path, sh_);
    if (st == 0) path_ = path;
    return st;
  }

  // The shared handle closes only when its last user releases it; the bound endpoint is dropped as
  // well.
  void Close() override {
    if (!sh_) return;
    ReleaseHandle(path_);
    sh_ = nullptr;
    endpoint_ = 0;
  }

  uint32_t IoctlSync(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                     uint32_t* bytesReturned) override {
    // On a closed object, bytesReturned is left untouched.
    if (!sh_) return USBIO_ERR_DEVICE_NOT_OPEN;
    if (bytesReturned) *bytesReturned = 0;
    switch (code) {
      case IOCTL_USBIO_GET_DRIVER_INFO: {
        if (!out || outSize < sizeof(USBIO_DRIVER_INFO)) return USBIO_ERR_INVALID_PARAMETER;
        const libusb_version* v = libusb_get_version();
        // libusb's major version goes in the high byte and its minor in the low byte: version
        // 1.0.27 gives 0x0100 and 27.
        USBIO_DRIVER_INFO info{kDriverApiVersion, static_cast<uint16_t>((v->major << 8) | (v->minor & 0xFF)),
                               v->micro, 0};
        std::memcpy(out, &info, sizeof info);
        if (bytesReturned) *bytesReturned = sizeof info;
        return 0;
      }
      case IOCTL_USBIO_SET_CONFIGURATION: {
        USBIO_SET_CONFIGURATION conf{};
        // The fixed part of the record must be present before the count is read. The count is then
        // bounded, and inSize must cover that many settings, so Configure reads only entries the
        // caller supplied.
        if (!in || inSize < offsetof(USBIO_SET_CONFIGURATION, InterfaceList)) return USBIO_ERR_INVALID_PARAMETER;
        std::memcpy(&conf, in, std::min<size_t>(inSize, sizeof conf));
        if (conf.NbOfInterfaces > kUsbioMaxInterfaces ||
            inSize < offsetof(USBIO_SET_CONFIGURATION, InterfaceList) +
                         conf.NbOfInterfaces * sizeof(USBIO_INTERFACE_SETTING))
          return USBIO_ERR_INVALID_PARAMETER;
        return Configure(conf);
      }
      case IOCTL_USBIO_BIND_PIPE:
        if (!in || inSize < 1) return USBIO_ERR_INVALID_PARAMETER;
        // The first input byte is the endpoint address; its LIBUSB_ENDPOINT_IN bit selects reading
        // or writing.
        endpoint_ = *static_cast<const uint8_t*>(in);
        return 0;
      case IOCTL_USBIO_UNBIND_PIPE:
        endpoint_ = 0;
        return 0;
      // Only OUT class and vendor requests are served; every other code is refused as an invalid
      // parameter.
      case IOCTL_USBIO_CLASS_OR_VENDOR_OUT_REQUEST:
        return VendorOut(in, inSize);
      default:
        return USBIO_ERR_INVALID_PARAMETER;
    }
  }

  IoStart StartRead(void* buf, uint32_t size, std::unique_ptr<posix::PendingOp>& op, uint32_t& bytes,
                    uint32_t& status) override {
    bytes = 0;
    if (!sh_) return Fail(USBIO_ERR_DEVICE_NOT_OPEN, status);
    // Reading needs a bound IN endpoint; with no endpoint bound (0) the IN bit is clear, so the
    // read fails. A null buffer is allowed only with size 0.
    if (!(endpoint_ & LIBUSB_ENDPOINT_IN) || (!buf && size)) return Fail(USBIO_ERR_INVALID_PARAMETER, status);
    // OpOf keeps the record's LibusbOp when it already holds one; otherwise it replaces the
    // record's operation object.
    return posix::OpOf<LibusbOp>(op).Submit(sh_->handle, endpoint_, buf, nullptr, size, status);
  }

  IoStart StartWrite(const void* buf, uint32_t size, std::unique_ptr<posix::PendingOp>& op, uint32_t& bytes,
                     uint32_t& status) override {
    bytes = 0;
    if (!sh_) return Fail(USBIO_ERR_DEVICE_NOT_OPEN, status);
    // Writing needs a bound endpoint that is nonzero and has the IN bit clear.
    if (endpoint_ == 0 || (endpoint_ & LIBUSB_ENDPOINT_IN) || (!buf && size))
      return Fail(USBIO_ERR_INVALID_PARAMETER, status);
    return posix::OpOf<LibusbOp>(op).Submit(sh_->handle, endpoint_, nullptr, buf, size, status);
  }

  // Requests are short and bounded: they run at once and never stay pending.
  IoStart StartIoctl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                     std::unique_ptr<posix::PendingOp>& op, uint32_t& bytes, uint32_t& status) override {
    (void)op;
    // The request runs synchronously, and op is not used.
    status = IoctlSync(code, in, inSize, out, outSize, &bytes);
    return status == 0 ? IoStart::Completed : IoStart::Failed;
  }

 private:
  static IoStart Fail(uint32_t why, uint32_t& status) {
    status = why;
    return IoStart::Failed;
  }

  uint32_t Configure(const USBIO_SET_CONFIGURATION& conf) {
    // The claims are shared with the other objects of the same device, so they change only under
    // HandleLock.
    std::lock_guard<std::mutex> g(HandleLock());
    libusb_device_handle* h = sh_->handle;
    libusb_config_descriptor* cd = nullptr;
    // The request gives a configuration index; its descriptor supplies the bConfigurationValue
    // that libusb sets.
    int r = libusb_get_config_descriptor(libusb_get_device(h), static_cast<uint8_t>(conf.ConfigurationIndex), &cd);
    if (r != 0) return StatusOf(r);
    const int value = cd->bConfigurationValue;
    libusb_free_config_descriptor(cd);
    // An unconfigured device may show no configuration value at all: it gets one.
    int current = 0;
    // If the current configuration cannot be read, it counts as 0, so the configuration is set.
    if (libusb_get_configuration(h, &current) != 0) current = 0;
    if (current != value) {
      // libusb refuses to change the configuration while interfaces are claimed, so every claim is
      // dropped first.
      sh_->ReleaseClaims();
      r = libusb_set_configuration(h, value);
      if (r != 0) return StatusOf(r);
    }
    for (uint16_t i = 0; i < conf.NbOfInterfaces; ++i) {
      const USBIO_INTERFACE_SETTING& s = conf.InterfaceList[i];
      // Only interfaces 0-7 fit the claim mask. On this return, interfaces claimed earlier in the
      // loop stay claimed.
      if (s.InterfaceIndex > kMaxTrackedInterface) return USBIO_ERR_INVALID_PARAMETER;
      const uint8_t bit = static_cast<uint8_t>(1u << s.InterfaceIndex);
      // An interface that is already claimed is not claimed again, so repeating a configuration is
      // harmless.
      if (!(sh_->claimedInterfaces & bit)) {
        r = libusb_claim_interface(h, s.InterfaceIndex);
        if (r != 0) return StatusOf(r);
        sh_->claimedInterfaces |= bit;
      }
      // Alternate setting 0 is left as it is; only other settings are selected explicitly.
      if (s.AlternateSettingIndex != 0) {
        r = libusb_set_interface_alt_setting(h, s.InterfaceIndex, s.AlternateSettingIndex);
        if (r != 0) return StatusOf(r);
      }
    }
    return 0;
  }

  uint32_t VendorOut(const void* in, uint32_t inSize) {
    USBIO_CLASS_OR_VENDOR_REQUEST rq{};
    // The input is the request record followed by at most 4096 data bytes. The subtraction is
    // reached only once inSize has been checked to cover the record.
    if (!in || inSize < sizeof rq || inSize - sizeof rq > kMaxControlData) return USBIO_ERR_INVALID_PARAMETER;
    std::memcpy(&rq, in, sizeof rq);
    if (rq._Type != RequestTypeClass && rq._Type != RequestTypeVendor) return USBIO_ERR_INVALID_PARAMETER;
    if (rq.Recipient > RecipientOther) return USBIO_ERR_INVALID_PARAMETER;
    // The type goes in bits 5-6 and the recipient in bits 0-4, with the direction bit clear: _Type
    // 2 and Recipient 0 give 0x40.
    const uint8_t requestType = static_cast<uint8_t>(LIBUSB_ENDPOINT_OUT | (rq._Type << 5) | rq.Recipient);
    std::vector<uint8_t> data(static_cast<const uint8_t*>(in) + sizeof rq, static_cast<const uint8_t*>(in) + inSize);
    // Data of at most 4096 bytes fits the 16-bit length. The number of bytes sent is discarded,
    // and only a negative result becomes a status.
    int r = libusb_control_transfer(sh_->handle, requestType, rq.Request, rq.Value, rq.Index,
                                    data.empty() ? nullptr : data.data(), static_cast<uint16_t>(data.size()),
                                    kSyncRequestTimeoutMs);
    return r < 0 ? StatusOf(r) : 0;
  }

  std::string path_;
  SharedHandle* sh_ = nullptr;
  uint8_t endpoint_ = 0;  // bound endpoint, 0 = none
};

class Libusb : public posix::Backend {
 public:
  std::vector<std::string> List() const override {
    std::vector<std::string> paths;
    const std::vector<UsbId> ids = ConfiguredUsbIds();
    // With no configured ids, no context is taken and the list is empty.
    if (ids.empty()) return paths;
    libusb_context* ctx = FreshContext();
    if (!ctx) return paths;
    libusb_device** devs = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &devs);
    if (n < 0) {
      // Each successful FreshContext is matched by exactly one ReleaseContext on every path out.
      ReleaseContext();
      return paths;
    }
    // Bus number, then the port path: the order stays when devices come and go elsewhere.
    using Key = std::tuple<int, std::vector<uint8_t>, std::string>;
    std::vector<Key> found;
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor d{};
      if (libusb_get_device_descriptor(devs[i], &d) != 0) continue;
      if (std::find(ids.begin(), ids.end(), UsbId{d.idVendor, d.idProduct}) == ids.end()) continue;
      uint8_t ports[8];
      // A failed port query gives a negative count, which becomes an empty port path.
      int np = libusb_get_port_numbers(devs[i], ports, sizeof ports);
      found.emplace_back(libusb_get_bus_number(devs[i]),
                         std::vector<uint8_t>(ports, ports + std::max(np, 0)), DevicePath(devs[i]));
    }
    libusb_free_device_list(devs, 1);
    ReleaseContext();
    std::sort(found.begin(), found.end());
    for (auto& k : found) paths.push_back(std::get<2>(k));
    return paths;
  }

  std::unique_ptr<posix::Device> NewDevice() const override { return std::make_unique<LibusbDevice>(); }
};

}  // namespace

const posix::Backend& posix::LibusbBackend() {
  // One backend object serves the whole process.
  static const Libusb backend;
  return backend;
}

}  // namespace nurva::usbio
