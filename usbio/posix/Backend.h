// The Linux device and pipe objects sit over one of two backends, chosen for each device
// list: the virtual bus when $NURVA_VUSB_DIR names one, libusb otherwise. This header is
// the seam between TUsbIo and those backends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "usbio/USBIO.h"

namespace nurva::usbio::posix {

// One asynchronous operation of a backend. A record is reused for the next operation of
// the same backend. GetResult and Cancel mean what they mean on TUsbIoOverlapped.
class PendingOp {
 public:
  virtual ~PendingOp() = default;
  virtual WaitItem Item() const = 0;
  virtual bool GetResult(uint32_t& bytes, uint32_t& status) = 0;
  virtual void Cancel() = 0;
};

// The backend's own operation object in `op`: kept when `op` already is one, else made.
template <class Op>
Op& OpOf(std::unique_ptr<PendingOp>& op) {
  if (auto* mine = dynamic_cast<Op*>(op.get())) return *mine;
  op = std::make_unique<Op>();
  return static_cast<Op&>(*op);
}

// One opened device of a backend.
class Device {
 public:
  virtual ~Device() = default;
  // Opens the list entry `path`; 0 or the reason it does not open.
  virtual uint32_t Open(const std::string& path) = 0;
  virtual void Close() = 0;
  virtual uint32_t IoctlSync(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                             uint32_t* bytesReturned) = 0;
  // `op` is the record's operation object: the backend keeps it when it is one of its
  // own, else replaces it.
  virtual IoStart StartRead(void* buf, uint32_t size, std::unique_ptr<PendingOp>& op, uint32_t& bytes,
                            uint32_t& status) = 0;
  virtual IoStart StartWrite(const void* buf, uint32_t size, std::unique_ptr<PendingOp>& op, uint32_t& bytes,
                             uint32_t& status) = 0;
  virtual IoStart StartIoctl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                             std::unique_ptr<PendingOp>& op, uint32_t& bytes, uint32_t& status) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The present devices, in the order device numbers count them.
  virtual std::vector<std::string> List() const = 0;
  virtual std::unique_ptr<Device> NewDevice() const = 0;
};

const Backend& VusbBackend();
const Backend& LibusbBackend();

}  // namespace nurva::usbio::posix
