// Device and pipe objects of Linux: each list is taken from the virtual bus when
// $NURVA_VUSB_DIR names one, else from libusb; an object opened from a list keeps that
// list's backend until it is closed.
#include <cstdlib>
#include <new>

#include "usbio/USBIO.h"
#include "usbio/posix/Backend.h"
#include "usbio/vusb/VusbProtocol.h"

namespace nurva::usbio {

// One enumeration of devices: the backend chosen when the list was made, and the device paths it
// reported, indexed by device number. Open creates its device from this backend, so a change to
// the environment after listing does not move an opened device to another bus.
struct TDeviceList {
  const posix::Backend* backend = nullptr;
  std::vector<std::string> paths;
};

// The path is set by GetDeviceInstanceDetails and cleared by Close. It can stay set after a failed
// open.
struct TUsbIo::Impl {
  std::unique_ptr<posix::Device> dev;  // set while open
  bool hasDetail = false;
  std::string path;
};

// The backend's operation record, reused by each Start* call made with this overlapped object.
struct TUsbIoOverlapped::State {
  std::unique_ptr<posix::PendingOp> op;
};

namespace {

// A set, non-empty variable selects the virtual bus; unset or empty selects libusb. It is read at
// every call, so two lists can use different backends.
const posix::Backend& ChosenBackend() {
  const char* d = std::getenv(vusb::kEnvDir);
  return (d && *d) ? posix::VusbBackend() : posix::LibusbBackend();
}

}  // namespace

// ---- TUsbIoOverlapped ----

TUsbIoOverlapped::TUsbIoOverlapped() : s_(std::make_unique<State>()) {}

// While a device still owns a pending operation, it is cancelled so its result is not left owed to
// this record.
TUsbIoOverlapped::~TUsbIoOverlapped() {
  if (owner_) Cancel();
}

bool TUsbIoOverlapped::Valid() const { return s_ != nullptr; }

WaitItem TUsbIoOverlapped::Item() const { return s_->op ? s_->op->Item() : WaitItem{}; }

bool TUsbIoOverlapped::GetResult(uint32_t& bytes, uint32_t& status) {
  bytes = 0;
  if (!owner_ || !s_->op) {
    status = USBIO_ERR_DEVICE_NOT_OPEN;
    return false;
  }
  bool ok = s_->op->GetResult(bytes, status);
  // The owner is kept only while the result is still incomplete, so the caller can poll again. Any
  // finished result, good or failed, releases the record.
  if (ok || status != kErrIoIncomplete) owner_ = nullptr;
  return ok;
}

void TUsbIoOverlapped::Cancel() {
  if (!owner_) return;
  if (s_->op) s_->op->Cancel();
  owner_ = nullptr;
}

// ---- TUsbIo ----

TUsbIo::TUsbIo() : p_(std::make_unique<Impl>()) {}

TUsbIo::~TUsbIo() { Close(); }

// The GUID is only checked for null. An exception from listing, such as a failed allocation, gives
// a null list.
TDeviceList* TUsbIo::CreateDeviceList(const Guid* interfaceGuid) {
  if (!interfaceGuid) return nullptr;
  auto* list = new (std::nothrow) TDeviceList;
  if (!list) return nullptr;
  try {
    list->backend = &ChosenBackend();
    list->paths = list->backend->List();
  } catch (...) {
    delete list;
    return nullptr;
  }
  return list;
}

void TUsbIo::DestroyDeviceList(TDeviceList* list) { delete list; }

uint32_t TUsbIo::GetDeviceInstanceDetails(int32_t deviceNumber, TDeviceList* list, const Guid* interfaceGuid) {
  if (!list || !interfaceGuid) return USBIO_ERR_INVALID_PARAMETER;
  p_->hasDetail = false;
  p_->path.clear();
  // The detail is cleared first, so a bad number leaves no stale path. With three paths, numbers 0
  // to 2 are valid and 3 gives USBIO_ERR_NO_SUCH_DEVICE.
  if (deviceNumber < 0 || static_cast<size_t>(deviceNumber) >= list->paths.size()) return USBIO_ERR_NO_SUCH_DEVICE;
  p_->path = list->paths[static_cast<size_t>(deviceNumber)];
  p_->hasDetail = true;
  return 0;
}

std::string TUsbIo::GetDevicePathName() const { return p_->hasDetail ? p_->path : std::string(); }

uint32_t TUsbIo::Open(int32_t deviceNumber, TDeviceList* list, const Guid* interfaceGuid) {
  // A second Open on an open object succeeds without touching the device.
  if (p_->dev) return 0;
  uint32_t st = GetDeviceInstanceDetails(deviceNumber, list, interfaceGuid);
  if (st != 0) return st;
  std::unique_ptr<posix::Device> dev;
  try {
    dev = list->backend->NewDevice();
  } catch (...) {
    return USBIO_ERR_NO_MEMORY;
  }
  st = dev->Open(p_->path);
  if (st != 0) return st;
  p_->dev = std::move(dev);
  USBIO_DRIVER_INFO info{};
  // The driver-info query must answer; if it fails, Close drops the device and the path.
  st = GetDriverInfo(&info);
  if (st != 0) {
    Close();
    return st;
  }
  return 0;
}

void TUsbIo::Close() {
  if (p_->dev) {
    p_->dev->Close();
    p_->dev.reset();
  }
  p_->hasDetail = false;
  p_->path.clear();
}

bool TUsbIo::IsOpen() const { return p_->dev != nullptr; }

uint32_t TUsbIo::IoctlSync(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                           uint32_t* bytesReturned) {
  if (!p_->dev) return USBIO_ERR_DEVICE_NOT_OPEN;
  return p_->dev->IoctlSync(code, in, inSize, out, outSize, bytesReturned);
}

// The shared steps of the Start* operations: `issue(op)` starts the operation on the
// backend; a pending one makes this object the record's owner.
template <class Issue>
IoStart TUsbIo::StartOverlapped(TUsbIoOverlapped& ov, uint32_t& bytes, uint32_t& status, Issue&& issue) {
  bytes = 0;
  if (!p_->dev) {
    status = USBIO_ERR_DEVICE_NOT_OPEN;
    return IoStart::Failed;
  }
  // Only a Pending start hands the record to this object; Completed and Failed results are already
  // in bytes and status.
  IoStart r = issue(ov.s_->op);
  if (r == IoStart::Pending) ov.owner_ = this;
  return r;
}

IoStart TUsbIo::StartRead(void* buf, uint32_t size, TUsbIoOverlapped& ov, uint32_t& bytes, uint32_t& status) {
  // The lambda captures by reference. On the virtual bus the buffer is filled later inside
  // GetResult, so it must outlive the pending read.
  return StartOverlapped(ov, bytes, status, [&](std::unique_ptr<posix::PendingOp>& op) {
    return p_->dev->StartRead(buf, size, op, bytes, status);
  });
}

IoStart TUsbIo::StartWrite(const void* buf, uint32_t size, TUsbIoOverlapped& ov, uint32_t& bytes,
                           uint32_t& status) {
  return StartOverlapped(ov, bytes, status, [&](std::unique_ptr<posix::PendingOp>& op) {
    return p_->dev->StartWrite(buf, size, op, bytes, status);
  });
}

IoStart TUsbIo::StartIoctl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                           TUsbIoOverlapped& ov, uint32_t& bytes, uint32_t& status) {
  return StartOverlapped(ov, bytes, status, [&](std::unique_ptr<posix::PendingOp>& op) {
    return p_->dev->StartIoctl(code, in, inSize, out, outSize, op, bytes, status);
  });
}

}  // namespace nurva::usbio
