// The virtual USB bus backend of the device and pipe objects (see VusbProtocol.h).
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "usbio/USBIO.h"
#include "usbio/posix/Backend.h"
#include "usbio/vusb/VusbProtocol.h"

namespace nurva::usbio {

namespace {

struct Conn {
  std::mutex lock;  // one driver request at a time on this connection
  int fd = -1;
  // Status records still owed by the device for requests that were given up on; they are
  // skipped, so a late answer is never taken for the answer to a later request.
  uint32_t staleReplies = 0;
};

std::string BusDir() {
  const char* d = std::getenv(vusb::kEnvDir);
  return (d && *d) ? std::string(d) : std::string(vusb::kDefaultDir);
}

uint32_t ErrnoStatus(int e) {
  switch (e) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ECONNREFUSED:
      return kErrDeviceNotConnected;
    default:
      return e == 0 ? kErrDeviceNotConnected : static_cast<uint32_t>(e);
  }
}

// Sends one record made of a header and a body; waits for room at most `ms`.
bool SendRecord(int fd, const void* head, size_t headSize, const void* body, size_t bodySize, uint32_t ms,
                uint32_t& status) {
  iovec iov[2] = {{const_cast<void*>(head), headSize}, {const_cast<void*>(body), bodySize}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = bodySize ? 2 : 1;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      status = ErrnoStatus(errno);
      return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      status = kErrWaitTimeout;
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

enum class RecvResult { Got, Empty, Closed };

// Receives one record without waiting: the tag into `tag`, the rest into `body`
// (excess bytes are discarded with the record). `n` = body bytes stored.
RecvResult RecvRecord(int fd, uint8_t& tag, void* body, size_t cap, size_t& n, uint32_t& status) {
  iovec iov[2] = {{&tag, 1}, {body, cap}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = cap ? 2 : 1;
  for (;;) {
    ssize_t r = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (r > 0) {
      n = std::min(static_cast<size_t>(r - 1), cap);
      return RecvResult::Got;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return RecvResult::Empty;
    status = r == 0 ? kErrDeviceNotConnected : ErrnoStatus(errno);
    return RecvResult::Closed;
  }
}

// Takes the next status record meant for the current request. Returns true when the
// request has finished (successfully or not: see `status`), false while it is pending.
bool TakeStatus(Conn& p, void* out, uint32_t outSize, uint32_t& bytes, uint32_t& status) {
  // The output of a request is small; a status record holds a 4-byte status and the output.
  uint8_t rec[4 + 1024];
  for (;;) {
    uint8_t tag = 0;
    size_t n = 0;
    switch (RecvRecord(p.fd, tag, rec, sizeof rec, n, status)) {
      case RecvResult::Empty:
        status = kErrIoIncomplete;
        return false;
      case RecvResult::Closed:
        return true;
      case RecvResult::Got:
        break;
    }
    if (tag != vusb::kRecStatus || n < 4) continue;  // not an answer: skip it
    if (p.staleReplies > 0) {
      --p.staleReplies;
      continue;
    }
    std::memcpy(&status, rec, 4);
    uint32_t got = static_cast<uint32_t>(n - 4);
    bytes = std::min(got, out ? outSize : 0u);
    if (bytes) std::memcpy(out, rec + 4, bytes);
    return true;
  }
}

class VusbOp : public posix::PendingOp {
 public:
  enum class Kind { None, Read, Write, Ioctl };

  void Begin(Kind kind, Conn& conn, void* buf, uint32_t size, const void* wbuf) {
    kind_ = kind;
    conn_ = &conn;
    buf_ = buf;
    size_ = size;
    wbuf_ = wbuf;
  }

  WaitItem Item() const override {
    return WaitItem{conn_ ? conn_->fd : -1, static_cast<short>(kind_ == Kind::Write ? POLLOUT : POLLIN)};
  }

  bool GetResult(uint32_t& bytes, uint32_t& status) override {
    bytes = 0;
    status = 0;
    bool finished = false;
    bool ok = false;
    switch (kind_) {
      case Kind::Read:
        for (;;) {
          uint8_t tag = 0;
          size_t n = 0;
          RecvResult r = RecvRecord(conn_->fd, tag, buf_, size_, n, status);
          if (r == RecvResult::Empty) {
            status = kErrIoIncomplete;
            break;
          }
          finished = true;
          if (r == RecvResult::Got) {
            if (tag != vusb::kRecData) {
              finished = false;  // not bulk data: skip it
              continue;
            }
            bytes = static_cast<uint32_t>(n);
            ok = true;
          }
          break;
        }
        break;
      case Kind::Write: {
        const uint8_t tag = vusb::kRecData;
        iovec iov[2] = {{const_cast<uint8_t*>(&tag), 1}, {const_cast<void*>(wbuf_), size_}};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        ssize_t n = ::sendmsg(conn_->fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
          finished = ok = true;
          bytes = size_;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          status = kErrIoIncomplete;
        } else {
          finished = true;
          status = ErrnoStatus(errno);
        }
        break;
      }
      case Kind::Ioctl: {
        std::lock_guard<std::mutex> g(conn_->lock);
        finished = TakeStatus(*conn_, buf_, size_, bytes, status);
        ok = finished && status == 0;
        break;
      }
      case Kind::None:
        status = USBIO_ERR_DEVICE_NOT_OPEN;
        finished = true;
        break;
    }
    if (finished) kind_ = Kind::None;
    return ok;
  }

  void Cancel() override {
    // Reads and writes on the bus touch the caller's buffer only inside GetResult, so
    // nothing is left in flight. A request's answer may still come: skip it later.
    if (kind_ == Kind::Ioctl) {
      std::lock_guard<std::mutex> g(conn_->lock);
      ++conn_->staleReplies;
    }
    kind_ = Kind::None;
  }

 private:
  Kind kind_ = Kind::None;
  Conn* conn_ = nullptr;
  void* buf_ = nullptr;  // read target or ioctl output
  uint32_t size_ = 0;
  const void* wbuf_ = nullptr;  // write source
};

class VusbDevice : public posix::Device {
 public:
  ~VusbDevice() override { Close(); }

  uint32_t Open(const std::string& path) override {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return USBIO_ERR_DEVICE_OPEN_FAILED;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return USBIO_ERR_DEVICE_OPEN_FAILED;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return USBIO_ERR_DEVICE_OPEN_FAILED;
    }
    c_.fd = fd;
    c_.staleReplies = 0;
    return 0;
  }

  void Close() override {
    if (c_.fd >= 0) {
      ::close(c_.fd);
      c_.fd = -1;
    }
  }

  uint32_t IoctlSync(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                     uint32_t* bytesReturned) override {
    if (c_.fd < 0) return USBIO_ERR_DEVICE_NOT_OPEN;
    std::lock_guard<std::mutex> g(c_.lock);
    uint32_t status = 0;
    uint32_t bytes = 0;
    uint8_t head[vusb::kRecHeaderSize] = {vusb::kRecRequest};
    std::memcpy(head + 1, &code, 4);
    if (!SendRecord(c_.fd, head, sizeof head, in, in ? inSize : 0, kSyncRequestTimeoutMs, status)) return status;
    if (code == IOCTL_USBIO_UNBIND_PIPE) return 0;  // not answered on the bus
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kSyncRequestTimeoutMs);
    for (;;) {
      if (TakeStatus(c_, out, outSize, bytes, status)) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        ++c_.staleReplies;
        return kErrWaitTimeout;
      }
      pollfd pf{c_.fd, POLLIN, 0};
      ::poll(&pf, 1, static_cast<int>(left));
    }
    if (bytesReturned) *bytesReturned = bytes;
    return status;
  }

  IoStart StartRead(void* buf, uint32_t size, std::unique_ptr<posix::PendingOp>& op, uint32_t& bytes,
                    uint32_t& status) override {
    VusbOp& o = posix::OpOf<VusbOp>(op);
    o.Begin(VusbOp::Kind::Read, c_, buf, size, nullptr);
    return FirstTry(o, bytes, status);
  }

  IoStart StartWrite(const void* buf, uint32_t size, std::unique_ptr<posix::PendingOp>& op, uint32_t& bytes,
                     uint32_t& status) override {
    VusbOp& o = posix::OpOf<VusbOp>(op);
    o.Begin(VusbOp::Kind::Write, c_, nullptr, size, buf);
    return FirstTry(o, bytes, status);
  }

  IoStart StartIoctl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                     std::unique_ptr<posix::PendingOp>& op, uint32_t& bytes, uint32_t& status) override {
    bytes = 0;
    {
      std::lock_guard<std::mutex> g(c_.lock);
      uint8_t head[vusb::kRecHeaderSize] = {vusb::kRecRequest};
      std::memcpy(head + 1, &code, 4);
      if (!SendRecord(c_.fd, head, sizeof head, in, in ? inSize : 0, kSyncRequestTimeoutMs, status))
        return IoStart::Failed;
    }
    if (code == IOCTL_USBIO_UNBIND_PIPE) return IoStart::Completed;
    posix::OpOf<VusbOp>(op).Begin(VusbOp::Kind::Ioctl, c_, out, out ? outSize : 0, nullptr);
    return IoStart::Pending;
  }

 private:
  // Reads and writes are tried at once; what cannot finish yet stays pending (GetResult
  // keeps an unfinished operation as it was begun).
  static IoStart FirstTry(VusbOp& o, uint32_t& bytes, uint32_t& status) {
    if (o.GetResult(bytes, status)) return IoStart::Completed;
    return status == kErrIoIncomplete ? IoStart::Pending : IoStart::Failed;
  }

  Conn c_;
};

class Vusb : public posix::Backend {
 public:
  std::vector<std::string> List() const override {
    std::vector<std::string> paths;
    const std::string dir = BusDir();
    if (DIR* d = ::opendir(dir.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st{};
        std::string full = dir + "/" + name;
        if (::stat(full.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) names.push_back(std::move(name));
      }
      ::closedir(d);
      std::sort(names.begin(), names.end());  // bytewise order of std::string
      for (auto& n : names) paths.push_back(dir + "/" + n);
    }
    return paths;
  }

  std::unique_ptr<posix::Device> NewDevice() const override { return std::make_unique<VusbDevice>(); }
};

}  // namespace

const posix::Backend& posix::VusbBackend() {
  static const Vusb backend;
  return backend;
}

}  // namespace nurva::usbio
