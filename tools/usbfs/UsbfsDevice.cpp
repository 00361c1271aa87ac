/*
 * Answers the usbfs ioctls libusb makes on one emulated device node. URBs are kept in two queues
 * under one mutex: reads_ holds bulk IN URBs waiting for firmware data, and done_ holds finished
 * URBs waiting to be reaped. Submit sorts each URB into a queue. Reap returns a finished URB, or
 * pairs the oldest waiting read with the oldest queued IN transfer. Discard and Unplug move
 * waiting reads to done_ with an error status. The out and vendorRequest hooks run after the ioctl
 * has completed and outside the mutex.
 */
#include "tools/usbfs/UsbfsDevice.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace nurva::usbfs {

namespace {

constexpr uint8_t kDirIn = 0x80;
constexpr size_t kSetupSize = 8;

// Views the resolved ioctl data as the kernel's URB structure.
usbdevfs_urb* UrbOf(UMockdevIoctlData* d) { return reinterpret_cast<usbdevfs_urb*>(d->data); }

}  // namespace

UsbfsDevice::UsbfsDevice() : base_(umockdev_ioctl_base_new()) {
  // `this` is the signal's user data, which OnIoctl casts back.
  g_signal_connect(base_, "handle-ioctl", G_CALLBACK(&UsbfsDevice::OnIoctl), this);
}

UsbfsDevice::~UsbfsDevice() {
  // Detaching first stops the node's ioctls from being routed here before the queued URBs lose
  // their references.
  Detach();
  std::lock_guard<std::mutex> g(m_);
  // Drops the references Submit took for URBs that were never reaped.
  for (auto& u : done_) Release(u);
  for (auto& u : reads_) Release(u);
  g_clear_object(&base_);
}

void UsbfsDevice::Attach(UMockdevTestbed* bed, const std::string& node) {
  bed_ = bed;
  node_ = node;
  umockdev_testbed_attach_ioctl(bed, node.c_str(), base_, nullptr);
}

void UsbfsDevice::Detach() {
  // Does nothing when not attached, so a second call, or the destructor after an explicit call,
  // has no effect.
  if (!bed_) return;
  umockdev_testbed_detach_ioctl(bed_, node_.c_str(), nullptr);
  bed_ = nullptr;
}

void UsbfsDevice::Release(Urb& u) {
  if (u.buffer) g_object_unref(u.buffer);
  if (u.urb) g_object_unref(u.urb);
  // Resetting the pair makes a second Release of the same slot do nothing.
  u = Urb{};
}

bool UsbfsDevice::QueueIn(std::span<const uint8_t> transfer) {
  std::lock_guard<std::mutex> g(m_);
  if (gone_) return false;
  inData_.emplace_back(transfer.begin(), transfer.end());
  return true;
}

void UsbfsDevice::Unplug() {
  std::lock_guard<std::mutex> g(m_);
  gone_ = true;
  for (auto& u : reads_) {
    // Waiting reads end with -ENODEV and 0 bytes and move to done_, so reaping still returns them
    // after the disconnect; the capabilities advertise REAP_AFTER_DISCONNECT.
    UrbOf(u.urb)->status = -ENODEV;
    UrbOf(u.urb)->actual_length = 0;
    done_.push_back(u);
  }
  reads_.clear();
}

std::vector<ControlSetup> UsbfsDevice::Controls() const {
  std::lock_guard<std::mutex> g(m_);
  return controls_;
}

std::vector<int> UsbfsDevice::Configurations() const {
  std::lock_guard<std::mutex> g(m_);
  return configurations_;
}

std::vector<int> UsbfsDevice::Claims() const {
  std::lock_guard<std::mutex> g(m_);
  return claims_;
}

size_t UsbfsDevice::PendingReads() const {
  std::lock_guard<std::mutex> g(m_);
  return reads_.size();
}

gboolean UsbfsDevice::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  return static_cast<UsbfsDevice*>(self)->Handle(client);
}

gboolean UsbfsDevice::Handle(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  // Reads the int the ioctl argument points to, or 0 when it cannot be resolved.
  auto intArg = [&] {
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), nullptr);
    int v = 0;
    if (d) {
      std::memcpy(&v, d->data, sizeof v);
      g_object_unref(d);
    }
    return v;
  };
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
      const uint32_t caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                            USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
      std::memcpy(d->data, &caps, sizeof caps);
      g_object_unref(d);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    case USBDEVFS_CLAIMINTERFACE: {
      int iface = intArg();
      // A refused claim is not recorded in claims_.
      if (claimedElsewhere_) {
        umockdev_ioctl_client_complete(client, -1, EBUSY);
        return TRUE;
      }
      {
        std::lock_guard<std::mutex> g(m_);
        claims_.push_back(iface);
      }
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    case USBDEVFS_SETCONFIGURATION: {
      int value = intArg();
      {
        std::lock_guard<std::mutex> g(m_);
        configurations_.push_back(value);
      }
      // Runs outside the mutex. For a programmer, it writes bConfigurationValue into sysfs.
      if (hooks_.configured) hooks_.configured(value);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    // These requests are accepted and change nothing.
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESET:
    case USBDEVFS_RESETEP:
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    case USBDEVFS_SUBMITURB:
      Submit(client, arg);
      return TRUE;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      Reap(client, arg);
      return TRUE;
    case USBDEVFS_DISCARDURB:
      Discard(client, arg);
      return TRUE;
    default:
      // FALSE reports the request as not handled here.
      return FALSE;
  }
}

void UsbfsDevice::Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  Urb u;
  // The URB record is resolved first. Its buffer pointer field is then resolved to buffer_length
  // bytes, so the data can be read for OUT transfers and filled for IN reads.
  u.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  usbdevfs_urb* urb = UrbOf(u.urb);
  u.buffer = urb->buffer_length > 0
                 ? umockdev_ioctl_data_resolve(u.urb, offsetof(usbdevfs_urb, buffer),
                                               static_cast<gsize>(urb->buffer_length), nullptr)
                 : nullptr;
  std::vector<uint8_t> out;
  bool vendor = false;
  {
    std::lock_guard<std::mutex> g(m_);
    if (gone_) {
      Release(u);
      umockdev_ioctl_client_complete(client, -1, ENODEV);
      return;
    }
    urb->status = 0;
    // Needs at least the 8-byte setup packet. Its words are little-endian: bytes 40 01 34 12 give
    // requestType 0x40, request 1 and value 0x1234.
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL && u.buffer && urb->buffer_length >= static_cast<int>(kSetupSize)) {
      const uint8_t* s = u.buffer->data;
      ControlSetup c{s[0], s[1], static_cast<uint16_t>(s[2] | s[3] << 8), static_cast<uint16_t>(s[4] | s[5] << 8),
                     static_cast<uint16_t>(s[6] | s[7] << 8)};
      controls_.push_back(c);
      vendor = c.requestType == 0x40 && c.request == 1;
      // A control transfer completes at once. An OUT control reports its full wLength, and an IN
      // control reports 0 bytes.
      urb->actual_length = (c.requestType & kDirIn) ? 0 : c.length;
      done_.push_back(u);
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK && (urb->endpoint & kDirIn)) {
      reads_.push_back(u);
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK) {
      // OUT data is copied under the mutex so the hook can run after the lock is released.
      if (u.buffer) out.assign(u.buffer->data, u.buffer->data + urb->buffer_length);
      urb->actual_length = urb->buffer_length;
      done_.push_back(u);
    } else {
      Release(u);
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return;
    }
  }
  // The ioctl completes before the hooks run, so firmware that answers at once through QueueIn can
  // take the mutex.
  umockdev_ioctl_client_complete(client, 0, 0);
  if (!out.empty() && hooks_.out) hooks_.out(out);
  if (vendor && hooks_.vendorRequest) hooks_.vendorRequest();
}

void UsbfsDevice::Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  Urb u;
  bool gone = false;
  {
    std::lock_guard<std::mutex> g(m_);
    gone = gone_;
    // Finished URBs are returned first. A read is filled only when IN data is queued: one queued
    // transfer per read, cut to the buffer. A 600-byte transfer into a 512-byte read gives 512
    // bytes, and the other 88 are dropped.
    if (!done_.empty()) {
      u = done_.front();
      done_.pop_front();
    } else if (!reads_.empty() && !inData_.empty()) {
      u = reads_.front();
      reads_.pop_front();
      std::vector<uint8_t> data = std::move(inData_.front());
      inData_.pop_front();
      usbdevfs_urb* urb = UrbOf(u.urb);
      const size_t n = std::min(data.size(), static_cast<size_t>(urb->buffer_length));
      if (u.buffer && n) std::memcpy(u.buffer->data, data.data(), n);
      urb->actual_length = static_cast<int>(n);
      urb->status = 0;
    }
  }
  if (!u.urb) {
    // Nothing ready gives EAGAIN, or ENODEV once the device is unplugged.
    umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : EAGAIN);
    return;
  }
  // Writes the reaped URB's own address back through the caller's pointer argument, as the kernel
  // does.
  UMockdevIoctlData* ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
  umockdev_ioctl_data_set_ptr(ptr, 0, u.urb);
  g_object_unref(ptr);
  umockdev_ioctl_client_complete(client, 0, 0);
  // References are dropped only after the ioctl has completed.
  Release(u);
}

void UsbfsDevice::Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  gulong addr = 0;
  // The argument is the URB's address in the caller. Only a waiting bulk read can match it;
  // anything else gets EINVAL.
  std::memcpy(&addr, arg->data, sizeof addr);
  std::lock_guard<std::mutex> g(m_);
  for (auto it = reads_.begin(); it != reads_.end(); ++it) {
    if (it->urb->client_addr == addr) {
      // The discarded read ends with -ENOENT and 0 bytes, and waits in done_ to be reaped.
      UrbOf(it->urb)->status = -ENOENT;
      UrbOf(it->urb)->actual_length = 0;
      done_.push_back(*it);
      reads_.erase(it);
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    }
  }
  umockdev_ioctl_client_complete(client, -1, EINVAL);
}

}  // namespace nurva::usbfs
