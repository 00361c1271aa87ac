// The test build of the DLL (the library plus a call that takes the driver calls to use
// and one that makes its allocations fail): exports whose allocations fail. Its unload
// with links running is in test_unload_cycles.cpp.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/ScriptedPeer.h"
#include "tests/win32/DllHost.h"
#include "tests/win32/HostLoop.h"
#include "tools/vusb/FakeDriver.h"
#include "usbio/win32/DriverCalls.h"

#ifndef NURVA_TESTDRV_DLL_PATH
#error "NURVA_TESTDRV_DLL_PATH must name the test build of the library"
#endif

using namespace nurva::test;
namespace fake = nurva::vusb::fake;
using namespace std::chrono_literals;
using host::MsSince;
using namespace nurva::test::dll;

namespace {

using UseDriverCallsFn = void (*)(const nurva::usbio::win32::DriverCalls*);
using FailAllocationsFn = void (*)(int);

}  // namespace

// No failure inside an export leaves it as an exception: with every allocation of the
// library failing, each export still answers.
TEST(ExportFailures, AnAllocationThatFailsInsideAnExportStaysInside) {
  HMODULE lib = ::LoadLibraryA(WindowsPath(NURVA_TESTDRV_DLL_PATH).c_str());
  ASSERT_NE(lib, nullptr) << ::GetLastError();
  auto fail = Proc<FailAllocationsFn>(lib, "NurvaTest_FailAllocations");
  auto abortAll = Proc<AbortAllFn>(lib, "AbortAll");
  auto getIds = Proc<GetProgIDsFn>(lib, "GetProgIDs");
  ASSERT_TRUE(fail && abortAll && getIds);
  struct Case {
    const char* exportName;
    int32_t channel;
    int32_t res;
    const char* text;
  };
  // Without a list each of these answers with a text longer than fits without allocating.
  const Case cases[] = {
      {"ClosePort", -1, 8, "internal error"},
      {"ClosePort", 0, 8, "internal error"},
      {"CheckProgrammer", 0, 8, "internal error"},
      {"InitChannel", 3, 8, "internal error"},
  };
  fail(1);
  for (const auto& c : cases) {
    auto fn = Proc<ChannelFn>(lib, c.exportName);
    ASSERT_NE(fn, nullptr) << c.exportName;
    int32_t res = 99;
    char text[64] = "#";
    bool escaped = false;
    try {
      fn(c.channel, &res, text);
    } catch (...) {
      escaped = true;
    }
    EXPECT_FALSE(escaped) << c.exportName << " " << c.channel;
    EXPECT_EQ(res, c.res) << c.exportName << " " << c.channel;
    EXPECT_STREQ(text, c.text) << c.exportName << " " << c.channel;
  }
  bool escaped = false;
  uint8_t found = 0xFF;
  int32_t count = -1;
  char ids[16] = "#";
  try {
    found = abortAll();
    getIds(&count, ids);
  } catch (...) {
    escaped = true;
  }
  fail(0);
  EXPECT_FALSE(escaped);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(count, 0);
  EXPECT_STREQ(ids, "");
  ::FreeLibrary(lib);
}
