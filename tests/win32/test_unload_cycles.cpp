// A host that lives for months with the test build of the library: load, discovery and
// unload again and again, discoveries one after another, unload against a driver that
// never answers, and the host's own thread messages around a discovery. Discovery runs
// with its fixed pauses skipped, so a cycle costs milliseconds.
//
// Counts come from the process: open handles, a TLS index taken and given back (the
// lowest free one, which a leaked index moves up), the lowest free handle value, threads,
// committed private memory; the library's calls of TerminateThread go through a hook in its
// import table.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ScriptedPeer.h"
#include "tests/win32/DllHost.h"
#include "tests/win32/HostLoop.h"
#include "tools/vusb/FakeDriver.h"
#include "usbio/USBIO_I.h"
#include "usbio/win32/DriverCalls.h"

#ifndef NURVA_TESTDRV_DLL_PATH
#error "NURVA_TESTDRV_DLL_PATH must name the test build of the library"
#endif

using namespace nurva::test;
namespace fake = nurva::vusb::fake;
using host::Clock;
using host::MsSince;
using namespace nurva::test::dll;

namespace {

using UseDriverCallsFn = void (*)(const nurva::usbio::win32::DriverCalls*);
using SkipFixedPausesFn = void (*)(int);

constexpr char kModuleName[] = "nurva_testdrv.dll";

// ---------------------------------------------------------------- what the process holds

struct Footprint {
  uintptr_t lowestFreeHandle = 0;
  DWORD lowestFreeTls = 0;
  int threads = 0;
  size_t committed = 0;
  long long libraryBytes = -1;  // -1: the library is not loaded
};

// Private memory committed in the process, region by region.
size_t CommittedPrivate() {
  size_t total = 0;
  MEMORY_BASIC_INFORMATION mbi;
  for (auto* p = static_cast<uint8_t*>(nullptr); ::VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi;
       p = static_cast<uint8_t*>(mbi.BaseAddress) + mbi.RegionSize) {
    if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE) total += mbi.RegionSize;
    if (mbi.RegionSize == 0) break;
  }
  return total;
}

// The process's handle count is not available everywhere; the lowest free handle value
// is, and it moves up with every handle left open (the handle table fills from the
// bottom).
Footprint Measure() {
  Footprint f;
  HANDLE probe = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  f.lowestFreeHandle = reinterpret_cast<uintptr_t>(probe);
  ::CloseHandle(probe);
  f.lowestFreeTls = ::TlsAlloc();
  ::TlsFree(f.lowestFreeTls);
  f.threads = ThreadsOfThisProcess();
  f.committed = CommittedPrivate();
  if (HMODULE lib = ::GetModuleHandleA(kModuleName))
    if (auto live = Proc<long long (*)()>(lib, "NurvaTest_LiveHeapBytes")) f.libraryBytes = live();
  return f;
}

// How far the counts may move over a whole run: the system's own lazily started threads
// and caches, never a per-cycle leak (which over hundreds of cycles goes far beyond).
constexpr uintptr_t kHandleMargin = 16 * 4;  // handle values go in steps of 4
constexpr int kThreadMargin = 2;
constexpr size_t kMemoryMargin = 2u << 20;
constexpr long long kLibraryBytesMargin = 16 << 10;

// The process's committed memory counts only where the library is unloaded each time:
// where it stays, the stand-in driver, the programmers and Wine's windowing grow it by
// their own doing, and the library's own live bytes are what must stay flat.
void ExpectWithinMargin(const Footprint& start, const Footprint& end, const std::string& what) {
  std::printf("[ figure ] %s: lowest free handle %#llx -> %#llx, lowest free TLS index %lu -> %lu, threads %d -> %d, "
              "committed %zu KiB -> %zu KiB, the library's live heap %lld -> %lld bytes\n",
              what.c_str(), static_cast<unsigned long long>(start.lowestFreeHandle),
              static_cast<unsigned long long>(end.lowestFreeHandle), start.lowestFreeTls, end.lowestFreeTls, start.threads,
              end.threads, start.committed >> 10, end.committed >> 10, start.libraryBytes, end.libraryBytes);
  EXPECT_LE(end.lowestFreeHandle, start.lowestFreeHandle + kHandleMargin) << what;
  EXPECT_EQ(end.lowestFreeTls, start.lowestFreeTls) << what << ": a TLS index was left taken";
  EXPECT_LE(end.threads, start.threads + kThreadMargin) << what;
  if (start.libraryBytes < 0 || end.libraryBytes < 0) {
    EXPECT_LE(end.committed, start.committed + kMemoryMargin) << what;
  } else {
    EXPECT_LE(end.libraryBytes, start.libraryBytes + kLibraryBytesMargin) << what;
  }
}

// ---------------------------------------------------------------- TerminateThread, counted

std::atomic<int> gTerminations{0};
BOOL WINAPI CountingTerminateThread(HANDLE thread, DWORD code) {
  ++gTerminations;
  return ::TerminateThread(thread, code);
}

// Points the module's import of `function` at `replacement`; false when it imports no such
// function (then it cannot call it either).
bool HookImport(HMODULE module, const char* function, void* replacement) {
  auto* base = reinterpret_cast<uint8_t*>(module);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return false;
  for (auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name; ++imp) {
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0) continue;
      DWORD old = 0;
      ::VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      ::VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- the host

// The test build as a host binds it: loaded, on the stand-in driver of this program, with
// the fixed pauses skipped and its TerminateThread counted.
struct Library : HostLibrary {
  bool Load() {
    if (!LoadFrom(NURVA_TESTDRV_DLL_PATH)) return false;
    auto use = Proc<UseDriverCallsFn>(module, "NurvaTest_UseDriverCalls");
    auto skip = Proc<SkipFixedPausesFn>(module, "NurvaTest_SkipFixedPauses");
    if (!use || !skip) return false;
    use(&nurva::usbio::win32::Driver());
    skip(1);
    HookImport(module, "TerminateThread", reinterpret_cast<void*>(&CountingTerminateThread));
    return true;
  }
  // FreeLibrary's time in ms, or -1 when it failed.
  long Free() {
    host::Watchdog dog(std::chrono::seconds(30), "FreeLibrary");
    const auto t0 = Clock::now();
    const bool ok = ::FreeLibrary(module);
    const long ms = MsSince(t0);
    module = nullptr;
    return ok ? ms : -1;
  }
  int32_t Count() const {
    int32_t n = -1;
    char ids[512] = "";
    GetProgIDs(&n, ids);
    return n;
  }
};

// `n` programmers on the bus, each answering the identify.
struct Rack {
  TestBus bus;
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  explicit Rack(int n) {
    for (int i = 0; i < n; ++i) {
      peers.push_back(std::make_unique<ScriptedPeer>(bus, "dev" + std::to_string(i)));
      peers.back()->Identify(ProgrammerRec("NURVA Prog", 0x1000u + static_cast<uint32_t>(i)));
    }
  }
  // The stand-in driver and the programmers log every exchange; a long run forgets them.
  void ClearLogs() {
    fake::ClearLog();
    for (auto& p : peers) p->ClearLog();
  }
  // With the programmers gone, one more discovery closes the links the pinned library
  // kept, while the stand-in driver is still there to close them, so no thread of the
  // library talks to it once the program ends.
  void ReleaseProgrammers() {
    peers.clear();
    Library lib;
    if (lib.Load()) lib.AbortAll();
  }
};

int EnvCount(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

}  // namespace

// Load, discover three programmers, unload, again and again (NURVA_UNLOAD_CYCLES, 300 by
// default): nothing grows from one cycle to the next, and no thread is ever terminated.
TEST(HostForMonths, LoadDiscoverUnloadCyclesLeaveNothingBehind) {
  const int cycles = EnvCount("NURVA_UNLOAD_CYCLES", 300);
  Rack rack(3);
  Footprint start;
  int linkHandles = -1;
  const auto t0 = Clock::now();
  long slowestFree = 0;
  for (int i = 0; i < cycles; ++i) {
    Library lib;
    ASSERT_TRUE(lib.Load()) << i << ": " << ::GetLastError();
    lib.AbortAll();
    ASSERT_EQ(lib.Count(), 3) << i;
    const long ms = lib.Free();
    ASSERT_GE(ms, 0) << i;
    slowestFree = std::max(slowestFree, ms);
    rack.ClearLogs();
    // The first cycle starts what stays: the system's helper threads and the library's
    // links of the last discovery, which are replaced, not added to, by the next one.
    if (i == 0) {
      start = Measure();
      linkHandles = fake::GetStats().handlesOpen;
    }
  }
  const long total = MsSince(t0);
  std::printf("[ figure ] %d cycles in %ld ms (%.1f ms each), slowest FreeLibrary %ld ms\n", cycles, total,
              static_cast<double>(total) / cycles, slowestFree);
  ExpectWithinMargin(start, Measure(), std::to_string(cycles) + " load/discover/unload cycles");
  EXPECT_EQ(gTerminations.load(), 0) << "a thread of the library was terminated";
  EXPECT_EQ(fake::GetStats().handlesOpen, linkHandles) << "the last discovery's links, and nothing of earlier ones";
  rack.ReleaseProgrammers();
}

// Without a discovery the library is really unloaded every time, and gives back all it took
// (its TLS slot, its locks, the runtime's memory), although its calls used them.
TEST(HostForMonths, LoadCallUnloadCyclesWithoutDiscoveryGiveEverythingBack) {
  const int cycles = EnvCount("NURVA_UNLOAD_CYCLES", 300);
  Footprint start;
  for (int i = 0; i < cycles; ++i) {
    Library lib;
    ASSERT_TRUE(lib.Load()) << i;
    EXPECT_EQ(lib.Count(), 0);
    int32_t res = -1;
    char text[64] = "";
    lib.ClosePort(0, &res, text);
    EXPECT_STREQ(text, "illegal port number");
    ASSERT_GE(lib.Free(), 0) << i;
    ASSERT_EQ(::GetModuleHandleA(kModuleName), nullptr) << i << ": the library is unloaded";
    if (i == 0) start = Measure();
  }
  ExpectWithinMargin(start, Measure(), std::to_string(cycles) + " load/call/unload cycles");
}

// FreeLibrary does not stop links, so its time does not grow with the programmers found;
// nor does it send the unbind requests, which a driver may never answer.
TEST(HostForMonths, FreeLibraryTimeDoesNotGrowWithProgrammers) {
  struct Case {
    int programmers;
    bool unbindUnanswered;
  };
  const Case cases[] = {{0, false}, {1, false}, {7, false}, {7, true}};
  // A FreeLibrary that stopped each link (a second at least, with the driver silent) or
  // waited for the library's threads would take far longer, and longer with each link.
  constexpr long kFreeBoundMs = 250;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.programmers) + " programmers" + (c.unbindUnanswered ? ", unbind unanswered" : ""));
    Rack rack(c.programmers);
    for (auto& p : rack.peers)
      if (c.unbindUnanswered) p->SilenceRequest(nurva::usbio::IOCTL_USBIO_UNBIND_PIPE);
    Library lib;
    ASSERT_TRUE(lib.Load());
    lib.AbortAll();
    ASSERT_EQ(lib.Count(), c.programmers);
    const size_t logged = fake::IoLog().size();
    const int linkHandles = fake::GetStats().handlesOpen;
    const long ms = lib.Free();
    std::printf("[ figure ] FreeLibrary with %d programmers%s: %ld ms\n", c.programmers,
                c.unbindUnanswered ? " (unbind unanswered)" : "", ms);
    ASSERT_GE(ms, 0);
    EXPECT_LT(ms, kFreeBoundMs);
    const auto log = fake::IoLog();
    for (size_t i = logged; i < log.size(); ++i)
      EXPECT_FALSE(log[i].kind == fake::IoKind::Request && log[i].code == nurva::usbio::IOCTL_USBIO_UNBIND_PIPE)
          << "an unbind was sent during FreeLibrary";
    EXPECT_EQ(fake::GetStats().handlesOpen, linkHandles) << "the links stay open";
    EXPECT_NE(::GetModuleHandleA(kModuleName), nullptr) << "the library stays in the process";
    rack.ReleaseProgrammers();
  }
  EXPECT_EQ(gTerminations.load(), 0);
}

// A station that rediscovers before every unit: the kernel objects of the freed links'
// locks do not pile up.
TEST(HostForMonths, RepeatedDiscoveriesKeepTheHandleCountFlat) {
  const int discoveries = EnvCount("NURVA_DISCOVERY_CYCLES", 1000);
  Rack rack(2);
  Library lib;
  ASSERT_TRUE(lib.Load());
  lib.AbortAll();
  ASSERT_EQ(lib.Count(), 2);
  rack.ClearLogs();
  const Footprint start = Measure();
  const auto t0 = Clock::now();
  for (int i = 0; i < discoveries; ++i) {
    lib.AbortAll();
    ASSERT_EQ(lib.Count(), 2) << i;
    rack.ClearLogs();
  }
  std::printf("[ figure ] %d discoveries with 2 programmers in %ld ms\n", discoveries, MsSince(t0));
  ExpectWithinMargin(start, Measure(), std::to_string(discoveries) + " discoveries");
  rack.ReleaseProgrammers();
}

// Discovery dispatches window messages while it runs; the messages for the thread itself
// stay queued, in their order, and so does a WM_QUIT after them.
TEST(HostForMonths, ThreadMessagesQueuedBeforeDiscoveryComeBackInOrder) {
  constexpr UINT kMsg = WM_APP + 7;
  constexpr int kCount = 100;
  Rack rack(1);
  Library lib;
  ASSERT_TRUE(lib.Load());
  MSG msg;
  ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // this thread has a queue
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(::PostThreadMessageW(::GetCurrentThreadId(), kMsg, i, 0));
  ::PostQuitMessage(7);
  lib.AbortAll();
  EXPECT_EQ(lib.Count(), 1);
  std::vector<WPARAM> got;
  bool quit = false;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      quit = true;
      EXPECT_EQ(msg.wParam, 7u);
      break;
    }
    if (msg.message == kMsg) got.push_back(msg.wParam);
  }
  std::vector<WPARAM> want(kCount);
  for (int i = 0; i < kCount; ++i) want[i] = static_cast<WPARAM>(i);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(quit) << "the WM_QUIT stays for the host's loop, after its messages";
  lib.Free();
  rack.ReleaseProgrammers();
}
