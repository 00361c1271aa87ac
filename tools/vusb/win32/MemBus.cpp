// The in-memory bus and the stand-in driver that serves it to the device and pipe
// objects. Both sides share one lock; handlers of the devices are never called under it.
#include "tools/vusb/win32/MemBus.h"

#include <windows.h>
#include <setupapi.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "tools/vusb/FakeDriver.h"
#include "tools/vusb/VirtualDevice.h"
#include "usbio/USBIO_I.h"
#include "usbio/win32/DriverCalls.h"

namespace nurva::vusb {

namespace membus {

using Bytes = std::vector<uint8_t>;
using fake::Clock;
using fake::IoKind;
using fake::IoRecord;

namespace {

// Internal holds this while an operation is pending; GetOverlappedResult waits while it sees it.
constexpr ULONG_PTR kStatusPending = 0x00000103;
// OUT bytes a connection holds before writes stop completing, like a socket's buffer.
constexpr size_t kOutCapacity = 64 * 1024;
constexpr uint32_t kDefaultCancelDelayMs = 5;

}  // namespace

// One overlapped operation, from Begin to Complete. It is allocated with new and deleted by
// Complete. While live, it is in State::inFlight under its OVERLAPPED, and possibly in its
// connection's reads or requests.
struct Op {
  IoKind kind = IoKind::Request;
  HANDLE file = nullptr;
  OVERLAPPED* ov = nullptr;
  HANDLE event = nullptr;  // the stand-in's own reference to the caller's event
  uint8_t* out = nullptr;  // read target or request output
  uint32_t outSize = 0;
  const uint8_t* src = nullptr;  // write source, read when the write is accepted
  uint32_t size = 0;
  // Links a request in the FIFO to the device's Answer.
  uint64_t id = 0;
  // CancelIo cancels only the operations started by the calling thread.
  DWORD thread = 0;
  // Set once a cancel is scheduled. FailAll and later cancels skip the operation, which stays in
  // flight until the cancel thread ends it.
  bool cancelling = false;
  std::shared_ptr<Conn> conn;
  std::shared_ptr<IoRecord> record;
};

// One host-to-device item in a connection's FIFO, in host order: a request with its input, or an
// OUT transfer. A write's data stays empty until AcceptWrites copies it.
struct Entry {
  Item::Kind kind = Item::Kind::Out;
  uint64_t id = 0;
  uint32_t code = 0;
  Bytes data;
  Op* write = nullptr;  // a write not yet accepted (its data not yet taken)
};

// The connection behind one host handle. fifo runs host to device. in holds IN transfers that
// arrived with no read waiting. reads and requests hold pending operations in the order they
// started.
struct Conn {
  Port* port = nullptr;
  uint8_t endpoint = 0;
  // hostOpen turns false at CloseHandle, and deviceGone turns true at Unplug.
  bool hostOpen = true;
  bool deviceGone = false;
  std::deque<Entry> fifo;
  std::deque<Bytes> in;
  std::deque<Op*> reads;
  std::vector<Op*> requests;
};

struct Port {
  std::string dir, name, path;
  // Wakes Take when the host queues something or the port changes.
  std::condition_variable cv;
  bool stopped = false;
  std::vector<std::shared_ptr<Conn>> conns;
  std::shared_ptr<Conn> inConn;
  size_t next = 0;  // where the next Take starts looking, for fairness between connections
};

namespace {

// All bus and driver state, guarded by m.
struct State {
  std::mutex m;
  std::map<std::string, std::shared_ptr<Port>> ports;
  std::map<HANDLE, std::shared_ptr<Conn>> handles;
  std::map<HDEVINFO, std::vector<std::wstring>> lists;
  std::map<OVERLAPPED*, Op*> inFlight;
  // One counter serves both device-list handles and file handles, so no two handles are equal.
  uintptr_t nextHandle = 0;
  uint64_t nextId = 1;

  std::vector<std::shared_ptr<IoRecord>> log;
  std::vector<fake::OpenRecord> opens;
  fake::Stats stats;

  bool holdWrites = false;
  uint32_t cancelDelayMs = kDefaultCancelDelayMs;
  bool failLists = false;
  bool noDetailSize = false;

  // The cancel thread ends entries from the front once their time has come.
  std::deque<std::pair<Clock::time_point, Op*>> cancels;
  std::condition_variable cancelCv;
  bool cancelWorker = false;

  // Nesting depth of Binding objects.
  int bindings = 0;
};

// Never destroyed: cancel completions and device threads may outlive static destruction.
State& S() {
  static State* s = new State;
  return *s;
}

std::wstring Widen(const std::string& s) {
  // n counts the terminator. The string is sized to n and the terminator then removed, so "dev0"
  // gives n = 5 and 4 characters. A failed conversion yields an empty string.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 1), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  w.resize(w.size() - 1);
  return w;
}

std::string Narrow(const wchar_t* w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  // Covers both a failed conversion and an empty string.
  if (n <= 1) return {};
  std::string s(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<size_t>(n - 1));
  return s;
}

void SetInternal(OVERLAPPED* ov, ULONG_PTR v) {
  // The release store makes InternalHigh, written before it, visible to a thread whose acquire
  // load sees the final status.
  std::atomic_ref<ULONG_PTR>(ov->Internal).store(v, std::memory_order_release);
}

ULONG_PTR GetInternal(OVERLAPPED* ov) {
  return std::atomic_ref<ULONG_PTR>(ov->Internal).load(std::memory_order_acquire);
}

template <typename T>
void EraseValue(T& c, Op* op) {
  c.erase(std::remove(c.begin(), c.end(), op), c.end());
}

// Ends `op` as the system ends an overlapped operation: byte count, then status, then the
// event. The caller's buffers are not touched after this. Under the lock.
void Complete(State& s, Op* op, uint32_t ntstatus, uint32_t bytes) {
  op->record->finished = true;
  op->record->finishedAt = Clock::now();
  op->record->ntstatus = ntstatus;
  op->record->bytes = bytes;
  // Takes the operation off its connection's waiting lists.
  if (op->conn) {
    EraseValue(op->conn->reads, op);
    EraseValue(op->conn->requests, op);
  }
  s.inFlight.erase(op->ov);
  // The byte count is written before the status, and the event is set last.
  op->ov->InternalHigh = bytes;
  SetInternal(op->ov, ntstatus);
  ::SetEvent(op->event);
  ::CloseHandle(op->event);
  // op is invalid after this, so callers must not touch it again.
  delete op;
}

// Registers a new operation on `ov`: status pending, event reset. Null when the caller
// gave no usable OVERLAPPED (the stand-in serves overlapped handles only).
Op* Begin(State& s, IoKind kind, HANDLE file, const std::shared_ptr<Conn>& conn, OVERLAPPED* ov, uint32_t code,
          uint32_t size) {
  // An operation needs an OVERLAPPED with an event.
  if (!ov || !ov->hEvent) return nullptr;
  // Starting on an OVERLAPPED that is still in flight is counted and refused.
  if (s.inFlight.count(ov)) {
    ++s.stats.reusedOverlapped;
    return nullptr;
  }
  // The duplicate keeps the event open until Complete sets it, even if the caller closes its own
  // handle first.
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), ov->hEvent, ::GetCurrentProcess(), &dup, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
    return nullptr;
  // Internal stays pending until Complete stores the final status.
  ov->InternalHigh = 0;
  SetInternal(ov, kStatusPending);
  ::ResetEvent(ov->hEvent);
  auto* op = new Op;
  op->kind = kind;
  op->file = file;
  op->ov = ov;
  op->event = dup;
  op->size = size;
  op->id = s.nextId++;
  op->thread = ::GetCurrentThreadId();
  op->conn = conn;
  op->record = std::make_shared<IoRecord>();
  op->record->kind = kind;
  op->record->handle = reinterpret_cast<uintptr_t>(file);
  op->record->overlapped = ov;
  op->record->code = code;
  op->record->size = size;
  op->record->started = Clock::now();
  // The log shares the record, so it outlives the Op.
  s.log.push_back(op->record);
  s.inFlight[ov] = op;
  return op;
}

// Accepts queued writes while the connection has room, in order. Under the lock.
void AcceptWrites(State& s, Conn& c) {
  // While writes are held, they stay pending.
  if (s.holdWrites) return;
  // Counts the bytes of accepted OUT transfers the device has not yet taken. Requests and
  // unaccepted writes are not counted.
  size_t held = 0;
  for (const auto& e : c.fifo)
    if (e.kind == Item::Kind::Out && !e.write) held += e.data.size();
  for (auto& e : c.fifo) {
    if (!e.write) continue;
    Op* op = e.write;
    // With 60 KiB held, an 8 KiB write stops the loop because 68 KiB is over the limit. When
    // nothing is held, even a 100 KiB write is accepted. The loop breaks instead of skipping, so
    // later writes never pass an earlier one.
    if (held + op->size > kOutCapacity && held > 0) break;
    // The data is copied before Complete, because the caller's buffer is not touched after
    // completion.
    e.data.assign(op->src, op->src + op->size);
    e.write = nullptr;
    held += op->size;
    Complete(s, op, 0, op->size);
  }
}

// Ends every operation of `c` that is not being cancelled, with `ntstatus`. Under the lock.
int FailAll(State& s, Conn& c, HANDLE file, uint32_t ntstatus) {
  // Collected first, because Complete erases from inFlight.
  std::vector<Op*> ops;
  for (auto& [ov, op] : s.inFlight)
    if (op->conn.get() == &c && !op->cancelling && (!file || op->file == file)) ops.push_back(op);
  for (Op* op : ops) Complete(s, op, ntstatus, 0);
  // The failed writes' FIFO entries go too, so the device never sees their data.
  std::erase_if(c.fifo, [](const Entry& e) { return e.write != nullptr; });
  return static_cast<int>(ops.size());
}

void CancelWorker() {
  State& s = S();
  std::unique_lock<std::mutex> g(s.m);
  for (;;) {
    if (s.cancels.empty()) {
      // The thread never exits. It waits with the lock released until a cancel is scheduled.
      s.cancelCv.wait(g);
      continue;
    }
    auto due = s.cancels.front().first;
    if (Clock::now() < due) {
      // Sleeps until the front entry is due. A new entry's notify wakes it to check again.
      s.cancelCv.wait_until(g, due);
      continue;
    }
    Op* op = s.cancels.front().second;
    s.cancels.pop_front();
    // GetOverlappedResult turns this status into ERROR_OPERATION_ABORTED.
    Complete(s, op, fake::kStatusCancelled, 0);
  }
}

// Marks `op` as cancelled; it ends a little later on the cancel thread. Under the lock.
void ScheduleCancel(State& s, Op* op) {
  op->cancelling = true;
  op->record->cancelRequested = true;
  op->record->cancelAt = Clock::now();
  if (op->conn) {
    EraseValue(op->conn->reads, op);
    EraseValue(op->conn->requests, op);
    // An unaccepted write leaves the FIFO unseen. A request already in the FIFO stays there, but
    // its Answer finds nothing once it is off requests.
    std::erase_if(op->conn->fifo, [op](const Entry& e) { return e.write == op; });
  }
  // The cancel thread starts on the first cancel, once, and is detached.
  if (!s.cancelWorker) {
    s.cancelWorker = true;
    std::thread(CancelWorker).detach();
  }
  s.cancels.emplace_back(Clock::now() + std::chrono::milliseconds(s.cancelDelayMs), op);
  s.cancelCv.notify_all();
}

std::shared_ptr<Conn> FindConn(State& s, HANDLE h) {
  auto it = s.handles.find(h);
  return it == s.handles.end() ? nullptr : it->second;
}

BOOL Fail(DWORD err) {
  ::SetLastError(err);
  return FALSE;
}

bool IsProgrammerClass(const GUID* g) {
  return g && std::memcmp(g, &usbio::DeviceInterfaceGuid, sizeof(GUID)) == 0;
}

// ---------------------------------------------------------------- the driver calls

HDEVINFO WINAPI FakeGetClassDevsA(const GUID* classGuid, PCSTR, HWND, DWORD flags) {
  State& s = S();
  std::vector<std::wstring> paths;
  {
    std::lock_guard<std::mutex> g(s.m);
    // The flags are recorded even when the call fails.
    s.stats.classDevsFlags = flags;
    if (s.failLists || !classGuid) {
      ::SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    // Only device-interface lists for the programmer GUID get entries. Any other call gets an
    // empty list that is still a valid handle.
    if ((flags & DIGCF_DEVICEINTERFACE) && IsProgrammerClass(classGuid)) {
      const std::string dir = BusDirectory();
      std::vector<const Port*> found;
      // Only plugged ports of the current bus directory are listed.
      for (const auto& [path, port] : s.ports)
        if (port->dir == dir && !port->stopped) found.push_back(port.get());
      std::sort(found.begin(), found.end(), [](const Port* a, const Port* b) { return a->name < b->name; });
      for (const Port* p : found) paths.push_back(Widen(p->path));
    }
    // Handles are spaced 16 apart from a fixed base.
    auto h = reinterpret_cast<HDEVINFO>(0x5D000000 + 16 * (++s.nextHandle));
    s.lists[h] = std::move(paths);
    ++s.stats.deviceLists;
    return h;
  }
}

BOOL WINAPI FakeEnumDeviceInterfaces(HDEVINFO list, PSP_DEVINFO_DATA, const GUID* guid, DWORD index,
                                     PSP_DEVICE_INTERFACE_DATA data) {
  State& s = S();
  DWORD err = 0;
  {
    std::lock_guard<std::mutex> g(s.m);
    auto it = s.lists.find(list);
    if (it == s.lists.end()) {
      err = ERROR_INVALID_HANDLE;
    } else if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
      err = ERROR_INVALID_USER_BUFFER;
    } else if (!IsProgrammerClass(guid) || index >= it->second.size()) {
      err = ERROR_NO_MORE_ITEMS;
    } else {
      data->InterfaceClassGuid = *guid;
      data->Flags = SPINT_ACTIVE;
      // Reserved holds index + 1, so 0 marks data this call never filled; the detail call checks
      // it.
      data->Reserved = index + 1;
    }
  }
  return err ? Fail(err) : TRUE;
}

BOOL WINAPI FakeGetDeviceInterfaceDetailW(HDEVINFO list, PSP_DEVICE_INTERFACE_DATA data,
                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                          PDWORD requiredSize, PSP_DEVINFO_DATA) {
  State& s = S();
  DWORD err = 0;
  {
    std::lock_guard<std::mutex> g(s.m);
    auto it = s.lists.find(list);
    if (it == s.lists.end()) {
      err = ERROR_INVALID_HANDLE;
    } else if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0 ||
               data->Reserved > it->second.size()) {
      err = ERROR_INVALID_PARAMETER;
    } else {
      const std::wstring& path = it->second[data->Reserved - 1];
      // The size is the offset of DevicePath plus two bytes per UTF-16 character, terminator
      // included. A 10-character path after an offset of 4 needs 4 + 22 = 26.
      const DWORD need =
          static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (path.size() + 1) * 2);
      if (requiredSize) *requiredSize = s.noDetailSize ? 0 : need;
      if (!detail) {
        // The usual first call, with no buffer and a size of 0, gets ERROR_INSUFFICIENT_BUFFER
        // after requiredSize has been set.
        err = detailSize ? ERROR_INVALID_USER_BUFFER : ERROR_INSUFFICIENT_BUFFER;
      } else if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        err = ERROR_INVALID_USER_BUFFER;
      } else if (detailSize < need) {
        err = ERROR_INSUFFICIENT_BUFFER;
      } else {
        std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * 2);
      }
    }
  }
  return err ? Fail(err) : TRUE;
}

BOOL WINAPI FakeDestroyDeviceInfoList(HDEVINFO list) {
  State& s = S();
  {
    std::lock_guard<std::mutex> g(s.m);
    if (s.lists.erase(list) == 0) return Fail(ERROR_INVALID_HANDLE);
    --s.stats.deviceLists;
  }
  return TRUE;
}

HANDLE WINAPI FakeCreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                              DWORD flags, HANDLE) {
  State& s = S();
  DWORD err = 0;
  HANDLE h = INVALID_HANDLE_VALUE;
  {
    std::lock_guard<std::mutex> g(s.m);
    // Every open attempt is logged, with handle 0 when it fails.
    fake::OpenRecord rec{path ? Narrow(path) : std::string(), access, share, disposition, flags, 0};
    auto it = s.ports.find(rec.path);
    if (!(flags & FILE_FLAG_OVERLAPPED)) {
      err = ERROR_INVALID_PARAMETER;  // only overlapped handles are served
    } else if (disposition != OPEN_EXISTING) {
      err = ERROR_ACCESS_DENIED;
    } else if (it == s.ports.end() || it->second->stopped) {
      err = ERROR_FILE_NOT_FOUND;
    } else {
      auto conn = std::make_shared<Conn>();
      conn->port = it->second.get();
      // Listing the connection on the port lets Take see what it queues.
      it->second->conns.push_back(conn);
      h = reinterpret_cast<HANDLE>(0x4E000000 + 16 * (++s.nextHandle));
      s.handles[h] = conn;
      ++s.stats.handlesOpen;
      rec.handle = reinterpret_cast<uintptr_t>(h);
    }
    s.opens.push_back(std::move(rec));
  }
  if (err) ::SetLastError(err);
  return h;
}

BOOL WINAPI FakeCloseHandle(HANDLE h) {
  State& s = S();
  {
    std::lock_guard<std::mutex> g(s.m);
    auto conn = FindConn(s, h);
    if (!conn) {
      ++s.stats.badCloses;
      return Fail(ERROR_INVALID_HANDLE);
    }
    s.handles.erase(h);
    --s.stats.handlesOpen;
    // The connection stays on the port until Take finds that it carries no accepted data.
    conn->hostOpen = false;
    // Closing cancels what is still pending, as the system does; callers should not leave
    // anything pending, so it is counted.
    s.stats.closedWithPendingIo += FailAll(s, *conn, h, fake::kStatusCancelled);
    // IN transfers not yet read are dropped, and clearing inConn makes SendIn return false.
    conn->in.clear();
    if (Port* p = conn->port) {
      if (p->inConn == conn) p->inConn.reset();
      p->cv.notify_all();
    }
  }
  return TRUE;
}

BOOL WINAPI FakeDeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                LPDWORD returned, LPOVERLAPPED ov) {
  State& s = S();
  DWORD err = 0;
  {
    std::lock_guard<std::mutex> g(s.m);
    auto conn = FindConn(s, h);
    Op* op = nullptr;
    if (!conn) {
      err = ERROR_INVALID_HANDLE;
    } else if (conn->deviceGone) {
      err = ERROR_DEVICE_NOT_CONNECTED;
    } else if (!(op = Begin(s, IoKind::Request, h, conn, ov, code, inSize))) {
      err = ERROR_INVALID_PARAMETER;
    } else {
      op->out = static_cast<uint8_t*>(out);
      op->outSize = out ? outSize : 0;
      Entry e;
      e.kind = Item::Kind::Request;
      e.id = op->id;
      e.code = code;
      // The input is copied now, so the caller may reuse its buffer.
      if (in && inSize) e.data.assign(static_cast<uint8_t*>(in), static_cast<uint8_t*>(in) + inSize);
      conn->fifo.push_back(std::move(e));
      conn->port->cv.notify_all();
      if (code == usbio::IOCTL_USBIO_UNBIND_PIPE) {
        // The bus does not answer an unbind: it is done once handed to the device.
        Complete(s, op, 0, 0);
        if (returned) *returned = 0;
        return TRUE;
      }
      // Waits for the device's Answer, a cancel, a close or an unplug.
      conn->requests.push_back(op);
      op->record->pending = true;
      err = ERROR_IO_PENDING;
    }
  }
  return Fail(err);
}

BOOL WINAPI FakeReadFile(HANDLE h, LPVOID buf, DWORD size, LPDWORD read, LPOVERLAPPED ov) {
  State& s = S();
  DWORD err = 0;
  {
    std::lock_guard<std::mutex> g(s.m);
    auto conn = FindConn(s, h);
    Op* op = nullptr;
    if (!conn) {
      err = ERROR_INVALID_HANDLE;
    } else if (conn->deviceGone) {
      err = ERROR_DEVICE_NOT_CONNECTED;
    } else if (!(op = Begin(s, IoKind::Read, h, conn, ov, 0, size))) {
      err = ERROR_INVALID_PARAMETER;
    } else {
      op->out = static_cast<uint8_t*>(buf);
      op->outSize = size;
      // A buffered IN transfer completes the read at once, cut to the buffer: 600 bytes into a
      // 512-byte read give 512, and the rest is lost.
      if (!conn->in.empty()) {
        Bytes t = std::move(conn->in.front());
        conn->in.pop_front();
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(t.size(), size));
        std::memcpy(buf, t.data(), n);
        Complete(s, op, 0, n);
        if (read) *read = n;
        return TRUE;
      }
      conn->reads.push_back(op);
      op->record->pending = true;
      err = ERROR_IO_PENDING;
    }
  }
  return Fail(err);
}

BOOL WINAPI FakeWriteFile(HANDLE h, LPCVOID buf, DWORD size, LPDWORD written, LPOVERLAPPED ov) {
  State& s = S();
  DWORD err = 0;
  {
    std::lock_guard<std::mutex> g(s.m);
    auto conn = FindConn(s, h);
    Op* op = nullptr;
    if (!conn) {
      err = ERROR_INVALID_HANDLE;
    } else if (conn->deviceGone) {
      err = ERROR_DEVICE_NOT_CONNECTED;
    } else if (!(op = Begin(s, IoKind::Write, h, conn, ov, 0, size))) {
      err = ERROR_INVALID_PARAMETER;
    } else {
      op->src = static_cast<const uint8_t*>(buf);
      Entry e;
      e.kind = Item::Kind::Out;
      e.write = op;
      conn->fifo.push_back(std::move(e));
      AcceptWrites(s, *conn);
      conn->port->cv.notify_all();
      // When AcceptWrites completed the write, its OVERLAPPED has left inFlight and the write
      // returns TRUE at once. op has been deleted by then.
      if (!s.inFlight.count(ov)) {
        if (written) *written = size;
        return TRUE;
      }
      op->record->pending = true;
      err = ERROR_IO_PENDING;
    }
  }
  return Fail(err);
}

BOOL CancelWhere(HANDLE h, OVERLAPPED* only, bool callingThreadOnly) {
  State& s = S();
  DWORD err = 0;
  {
    std::lock_guard<std::mutex> g(s.m);
    if (!FindConn(s, h)) {
      err = ERROR_INVALID_HANDLE;
    } else {
      std::vector<Op*> ops;
      // Takes only operations that are not already being cancelled. When none match, the call
      // fails with ERROR_NOT_FOUND.
      for (auto& [ov, op] : s.inFlight)
        if (op->file == h && !op->cancelling && (!only || ov == only) &&
            (!callingThreadOnly || op->thread == ::GetCurrentThreadId()))
          ops.push_back(op);
      for (Op* op : ops) ScheduleCancel(s, op);
      if (ops.empty()) err = ERROR_NOT_FOUND;
    }
  }
  return err ? Fail(err) : TRUE;
}

// CancelIo cancels the calling thread's operations. CancelIoEx cancels those of any thread,
// limited to one OVERLAPPED when one is given.
BOOL WINAPI FakeCancelIo(HANDLE h) { return CancelWhere(h, nullptr, true); }

BOOL WINAPI FakeCancelIoEx(HANDLE h, LPOVERLAPPED ov) { return CancelWhere(h, ov, false); }

DWORD ToWin32Error(ULONG_PTR st) {
  switch (st) {
    case fake::kStatusCancelled:
      return ERROR_OPERATION_ABORTED;
    case fake::kStatusDeviceNotConnected:
      return ERROR_DEVICE_NOT_CONNECTED;
    default:
      // Any other nonzero status reaches the caller unchanged.
      return static_cast<DWORD>(st);  // the driver's own status, as it reported it
  }
}

// Takes no lock. It waits on the caller's event, the same event object whose duplicate Complete
// sets, and then reads the final status.
BOOL WINAPI FakeGetOverlappedResult(HANDLE, LPOVERLAPPED ov, LPDWORD bytes, BOOL wait) {
  ULONG_PTR st = GetInternal(ov);
  if (st == kStatusPending) {
    if (!wait) return Fail(ERROR_IO_INCOMPLETE);
    if (::WaitForSingleObject(ov->hEvent, INFINITE) != WAIT_OBJECT_0) return FALSE;
    st = GetInternal(ov);
  }
  // The byte count is filled in on failure too.
  if (bytes) *bytes = static_cast<DWORD>(ov->InternalHigh);
  return st == 0 ? TRUE : Fail(ToWin32Error(st));
}

// The positional initializer must follow DriverCalls' member order.
const usbio::win32::DriverCalls kFakeCalls = {
    FakeGetClassDevsA, FakeEnumDeviceInterfaces, FakeGetDeviceInterfaceDetailW, FakeDestroyDeviceInfoList,
    FakeCreateFileW,   FakeCloseHandle,          FakeDeviceIoControl,           FakeReadFile,
    FakeWriteFile,     FakeCancelIo,             FakeCancelIoEx,                FakeGetOverlappedResult,
};

}  // namespace

// ---------------------------------------------------------------- device side

std::shared_ptr<Port> Plug(const std::string& dir, const std::string& name, const std::string& path) {
  auto port = std::make_shared<Port>();
  port->dir = dir;
  port->name = name;
  port->path = path;
  State& s = S();
  std::lock_guard<std::mutex> g(s.m);
  // A port plugged at a path already in use replaces the old one. Unplug erases only the entry
  // that is its own.
  s.ports[path] = port;
  return port;
}

void Unplug(Port& port) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.m);
  // A second Unplug does nothing.
  if (port.stopped) return;
  port.stopped = true;
  auto it = s.ports.find(port.path);
  if (it != s.ports.end() && it->second.get() == &port) s.ports.erase(it);
  for (auto& c : port.conns) {
    c->deviceGone = true;
    // Pending operations end with device-not-connected, and the connection refuses new ones.
    FailAll(s, *c, nullptr, fake::kStatusDeviceNotConnected);
    c->fifo.clear();
    c->in.clear();
    // Cleared so a later CloseHandle on this connection does not reach the port.
    c->port = nullptr;
  }
  port.conns.clear();
  port.inConn.reset();
  port.cv.notify_all();
}

TakeResult Take(Port& port, const std::atomic<bool>& stallOut, Item& item) {
  State& s = S();
  std::unique_lock<std::mutex> g(s.m);
  // The deadline covers the whole call, so Take returns Idle after at most about 20 ms without an
  // item.
  const auto deadline = Clock::now() + std::chrono::milliseconds(20);
  for (;;) {
    if (port.stopped) return TakeResult::Stopped;
    // Connections the host has closed go once the device has taken what they carried.
    std::erase_if(port.conns, [](const std::shared_ptr<Conn>& c) {
      // A closed connection is dropped only when no accepted entry is left for the device to take.
      return !c->hostOpen && std::none_of(c->fifo.begin(), c->fifo.end(), [](const Entry& e) { return !e.write; });
    });
    const size_t n = port.conns.size();
    for (size_t k = 0; k < n; ++k) {
      // Round-robin from next: with 3 connections and next = 2, it checks 2, 0 and then 1.
      const size_t i = (port.next + k) % n;
      auto& c = port.conns[i];
      if (stallOut.load() && c->endpoint == usbio::kEndpointOut) continue;
      // The oldest accepted entry. Writes not yet accepted are skipped.
      auto e = std::find_if(c->fifo.begin(), c->fifo.end(), [](const Entry& x) { return !x.write; });
      if (e == c->fifo.end()) continue;
      item.kind = e->kind;
      item.conn = c;
      item.endpoint = c->endpoint;
      item.id = e->id;
      item.code = e->code;
      item.data = std::move(e->data);
      c->fifo.erase(e);
      // Taking an OUT transfer frees room, so held writes may now complete.
      AcceptWrites(s, *c);  // room freed
      port.next = i + 1;
      return TakeResult::Got;
    }
    // A notify or a spurious wake goes round again. Only the deadline returns Idle.
    if (port.cv.wait_until(g, deadline) == std::cv_status::timeout) return TakeResult::Idle;
  }
}

void Answer(const Item& item, uint32_t status, const std::vector<uint8_t>& output) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.m);
  auto& reqs = item.conn->requests;
  auto it = std::find_if(reqs.begin(), reqs.end(), [&](const Op* op) { return op->id == item.id; });
  if (it == reqs.end()) return;  // cancelled, closed or unplugged meanwhile
  Op* op = *it;
  // Output beyond the caller's buffer is dropped.
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(output.size(), op->outSize));
  if (n) std::memcpy(op->out, output.data(), n);
  Complete(s, op, status, n);
}

void SetEndpoint(Port& port, Conn& conn, uint8_t endpoint) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.m);
  conn.endpoint = endpoint;
  // Only an open, connected connection becomes the IN connection. Binding it elsewhere releases
  // the role.
  if (endpoint == usbio::kEndpointIn && conn.hostOpen && !conn.deviceGone) {
    for (auto& c : port.conns)
      if (c.get() == &conn) port.inConn = c;
  } else if (port.inConn.get() == &conn) {
    port.inConn.reset();
  }
}

bool SendIn(Port& port, std::span<const uint8_t> transfer) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.m);
  auto c = port.inConn;
  if (port.stopped || !c || !c->hostOpen) return false;
  // Completes the oldest waiting read, or else buffers the transfer for the next ReadFile.
  if (!c->reads.empty()) {
    Op* op = c->reads.front();
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(transfer.size(), op->outSize));
    std::memcpy(op->out, transfer.data(), n);
    Complete(s, op, 0, n);
  } else {
    c->in.emplace_back(transfer.begin(), transfer.end());
  }
  return true;
}

bool InBound(Port& port) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.m);
  return !port.stopped && port.inConn != nullptr;
}

}  // namespace membus

// ---------------------------------------------------------------- test side

namespace fake {

using membus::S;

Binding::Binding() {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.m);
  // Only the outermost Binding resets. The counts of lists, handles and operations still live
  // carry over, because those objects still exist.
  if (s.bindings++ == 0) {
    s.log.clear();
    s.opens.clear();
    const int lists = s.stats.deviceLists, open = s.stats.handlesOpen, flight = static_cast<int>(s.inFlight.size());
    s.stats = Stats{};
    s.stats.deviceLists = lists;
    s.stats.handlesOpen = open;
    s.stats.inFlight = flight;
    s.holdWrites = false;
    s.cancelDelayMs = membus::kDefaultCancelDelayMs;
    s.failLists = false;
    s.noDetailSize = false;
    usbio::win32::SetDriverCalls(&membus::kFakeCalls);
  }
}

Binding::~Binding() {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.m);
  // Null puts the system's functions back.
  if (--s.bindings == 0) usbio::win32::SetDriverCalls(nullptr);
}

void ClearLog() {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.m);
  s.log.clear();
  s.opens.clear();
}

std::vector<IoRecord> IoLog() {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.m);
  std::vector<IoRecord> r;
  // Copies the records, so later completions do not change the result.
  for (const auto& p : s.log) r.push_back(*p);
  return r;
}

std::vector<OpenRecord> Opens() {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.m);
  return s.opens;
}

Stats GetStats() {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.m);
  Stats st = s.stats;
  // Counted at the time of the call.
  st.inFlight = static_cast<int>(s.inFlight.size());
  return st;
}

void HoldWrites(bool hold) {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.m);
  s.holdWrites = hold;
  // Releasing the hold accepts queued writes on every open handle and wakes their devices.
  if (!hold)
    for (auto& [h, c] : s.handles) {
      membus::AcceptWrites(s, *c);
      if (c->port) c->port->cv.notify_all();
    }
}

void SetCancelDelayMs(uint32_t ms) {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.m);
  s.cancelDelayMs = ms;
}

void FailDeviceLists(bool fail) {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.m);
  s.failLists = fail;
}

void ReportNoDetailSize(bool noSize) {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.m);
  s.noDetailSize = noSize;
}

}  // namespace fake

}  // namespace nurva::vusb
