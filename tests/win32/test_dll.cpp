// The built NURVA_DLL.dll as a host loads it: with the system's own driver calls and no
// programmer driver present.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/win32/DllHost.h"

#ifndef NURVA_DLL_PATH
#error "NURVA_DLL_PATH must name the built library"
#endif

using namespace nurva::test::dll;

namespace {

using Clock = std::chrono::steady_clock;

// An unreadable file gives an empty vector, which the size check of the import test then refuses.
std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream f(WindowsPath(path), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

std::string Lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Names of the DLLs in the import directory of a PE image file.
std::vector<std::string> ImportedDlls(const std::vector<uint8_t>& img) {
  // Checks every read against the file size and returns a pointer into the image. A header or
  // table past the end throws instead of reading outside the buffer.
  auto at = [&](size_t off, size_t n) {
    if (off + n > img.size()) throw std::runtime_error("truncated image");
    return img.data() + off;
  };
  IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, at(0, sizeof dos), sizeof dos);
  IMAGE_NT_HEADERS64 nt;
  // e_lfanew gives the file offset of the NT headers. Only the 64-bit layout is accepted.
  std::memcpy(&nt, at(static_cast<size_t>(dos.e_lfanew), sizeof nt), sizeof nt);
  if (nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
    throw std::runtime_error("not a 64-bit PE image");
  // The section table starts right after the optional header, whose size the file header gives.
  const size_t sections = static_cast<size_t>(dos.e_lfanew) + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                          nt.FileHeader.SizeOfOptionalHeader;
  // Maps an image-relative address to a file offset through the section that contains it. A
  // section's extent is the larger of its virtual and raw sizes, and an address in no section
  // throws.
  auto rvaToOffset = [&](uint32_t rva) -> size_t {
    for (unsigned i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
      IMAGE_SECTION_HEADER s;
      std::memcpy(&s, at(sections + i * sizeof s, sizeof s), sizeof s);
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + std::max(s.Misc.VirtualSize, s.SizeOfRawData))
        return rva - s.VirtualAddress + s.PointerToRawData;
    }
    throw std::runtime_error("address outside every section");
  };
  std::vector<std::string> names;
  const auto& dir = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return names;
  // The import directory is an array of descriptors that ends with one whose Name is zero. Each
  // Name is the address of a null-terminated DLL name.
  for (size_t off = rvaToOffset(dir.VirtualAddress);; off += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    IMAGE_IMPORT_DESCRIPTOR d;
    std::memcpy(&d, at(off, sizeof d), sizeof d);
    if (d.Name == 0) break;
    names.emplace_back(reinterpret_cast<const char*>(at(rvaToOffset(d.Name), 1)));
  }
  return names;
}

// Reads the list named by NURVA_EXPORTS_PATH. Trailing blanks are trimmed, and only lines starting
// with a letter count, so blank lines and lines starting with any other character are passed over.
std::vector<std::string> ListedExports() {
  std::ifstream f(WindowsPath(NURVA_EXPORTS_PATH));
  std::vector<std::string> names;
  for (std::string line; std::getline(f, line);) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (!line.empty() && std::isalpha(static_cast<unsigned char>(line[0]))) names.push_back(line);
  }
  return names;
}

// Names in the export directory of a loaded module.
std::vector<std::string> ExportedNames(HMODULE m) {
  // In a loaded module, image-relative addresses are offsets from its base, so no section lookup
  // is needed as there is for the file.
  auto* base = reinterpret_cast<const uint8_t*>(m);
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  std::vector<std::string> names;
  if (dir.VirtualAddress == 0) return names;
  auto* exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  auto* nameRvas = reinterpret_cast<const DWORD*>(base + exp->AddressOfNames);
  // Only exports with names appear here; an export by ordinal alone has no entry in
  // AddressOfNames.
  for (DWORD i = 0; i < exp->NumberOfNames; ++i) names.emplace_back(reinterpret_cast<const char*>(base + nameRvas[i]));
  return names;
}

// The device-change notifier's window: message-only, so only a search among the
// message-only windows finds it.
constexpr wchar_t kNotifierClass[] = L"NurvaUsbNotifyWindow";

// HWND_MESSAGE limits the search to message-only windows.
HWND NotifierWindow() { return ::FindWindowExW(HWND_MESSAGE, nullptr, kNotifierClass, nullptr); }

bool NotifierClassRegistered(HMODULE module) {
  WNDCLASSEXW wc;
  wc.cbSize = sizeof wc;
  return ::GetClassInfoExW(module, kNotifierClass, &wc) != 0;
}

struct Answer {
  int32_t res;
  std::string text;
};

Answer Call(HMODULE m, const char* name, int32_t channel) {
  auto fn = Proc<ChannelFn>(m, name);
  if (!fn) return {-1, std::string("missing export ") + name};
  // res starts at 99 and text at "#", so an export that writes neither one leaves values the tests
  // do not expect.
  Answer a{99, {}};
  char text[512] = "#";
  fn(channel, &a.res, text);
  a.text = text;
  return a;
}

class DllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib = ::LoadLibraryA(WindowsPath(NURVA_DLL_PATH).c_str());
    ASSERT_NE(lib, nullptr) << "LoadLibrary failed: " << ::GetLastError();
  }
  void TearDown() override {
    if (lib) ::FreeLibrary(lib);
  }
  HMODULE lib = nullptr;
};

}  // namespace

TEST(DllImage, ImportsOnlySystemLibraries) {
  const auto img = ReadWholeFile(NURVA_DLL_PATH);
  // An empty or unreadable file fails here rather than in the header parsing.
  ASSERT_GT(img.size(), 4096u);
  const auto dlls = ImportedDlls(img);
  ASSERT_FALSE(dlls.empty());
  wchar_t sys[MAX_PATH];
  ASSERT_GT(::GetSystemDirectoryW(sys, MAX_PATH), 0u);
  for (const auto& d : dlls) {
    // The names are compared in lower case. Names of the compiler runtime DLLs are refused by
    // prefix even when a file of that name exists in the system directory.
    const std::string l = Lower(d);
    EXPECT_FALSE(l.rfind("libstdc++", 0) == 0 || l.rfind("libgcc", 0) == 0 || l.rfind("libwinpthread", 0) == 0)
        << d << " is a compiler runtime, not part of the system";
    std::wstring path = std::wstring(sys) + L"\\" + std::wstring(d.begin(), d.end());
    EXPECT_NE(::GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES) << d << " is not a system library";
  }
}

TEST_F(DllTest, ExportsExactlyTheListedNames) {
  auto listed = ListedExports();
  ASSERT_FALSE(listed.empty());
  // Each listed name must resolve, and the two sorted lists must be equal, so the library exports
  // no extra name either.
  for (const auto& n : listed) EXPECT_NE(::GetProcAddress(lib, n.c_str()), nullptr) << n;
  auto exported = ExportedNames(lib);
  std::sort(listed.begin(), listed.end());
  std::sort(exported.begin(), exported.end());
  EXPECT_EQ(exported, listed);
}

TEST_F(DllTest, WithoutADriverNothingIsFoundAndChannelsAnswerAsTheFrameSays) {
  // The channel exports of the plain (channel, res, text) form that the library has.
  std::vector<const char*> channelCalls;
  // Only the names the library actually exports are tried, and at least one of them must be
  // exported.
  for (const char* name : {"CheckProgrammer", "InitChannel", "ReleaseTarget", "CheckDevice", "GetFileNames",
                           "CloseAfile", "GetFileState", "EraseDevice", "ProgDevice", "VerifyDevice", "GetProgStatus"})
    if (::GetProcAddress(lib, name)) channelCalls.push_back(name);
  ASSERT_FALSE(channelCalls.empty());
  for (const char* name : channelCalls) {
    // Before any discovery, channel 0 is answered as not connected, with result 5.
    Answer a = Call(lib, name, 0);
    EXPECT_EQ(a.text, "USB not connected!!") << name;
    EXPECT_EQ(a.res, 5) << name;
  }
  auto abortAll = Proc<AbortAllFn>(lib, "AbortAll");
  auto getIds = Proc<GetProgIDsFn>(lib, "GetProgIDs");
  ASSERT_NE(abortAll, nullptr);
  ASSERT_NE(getIds, nullptr);
  const auto t0 = Clock::now();
  // With no programmer driver present, AbortAll returns 0 after between 0.9 and 3 seconds.
  EXPECT_EQ(abortAll(), 0);
  const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 3000);
  int32_t count = -1;
  char ids[256] = "#";
  getIds(&count, ids);
  EXPECT_EQ(count, 0);
  // Once a discovery has found nothing, channels 0, -1 and 1 are all refused as illegal, with
  // result 3.
  for (const char* name : channelCalls) {
    for (int32_t ch : {0, -1, 1}) {
      Answer a = Call(lib, name, ch);
      EXPECT_EQ(a.text, "illegal port number") << name << " " << ch;
      EXPECT_EQ(a.res, 3) << name << " " << ch;
    }
  }
}

// The first discovery pins the library: FreeLibrary leaves it, its list and its notifier
// in place, a later LoadLibrary gets the same library, and rounds of load, discovery and
// unload add no thread.
TEST(DllLifecycle, LoadDiscoverUnloadLoopKeepsOneLibraryAndAddsNothing) {
  const std::string path = WindowsPath(NURVA_DLL_PATH);
  // No notifier window exists before the library's first discovery in this process.
  ASSERT_EQ(NotifierWindow(), nullptr);
  HMODULE first = nullptr;
  int threadsBefore = 0;
  for (int i = 0; i < 4; ++i) {
    // The system starts helper threads of its own on first use (device notifications, for
    // one) and keeps them; the count after the first round is the one to keep to.
    if (i == 1) threadsBefore = ThreadsOfThisProcess();
    HMODULE lib = ::LoadLibraryA(path.c_str());
    ASSERT_NE(lib, nullptr) << i;
    if (i == 0) first = lib;
    // Each round's LoadLibrary must return the first round's module, since FreeLibrary never
    // unloaded it.
    EXPECT_EQ(lib, first) << i << ": the same library, still loaded";
    auto abortAll = Proc<AbortAllFn>(lib, "AbortAll");
    ASSERT_NE(abortAll, nullptr);
    abortAll();
    // Odd rounds run a second discovery, so a list is replaced before the unload.
    if (i % 2) abortAll();  // a list replaced before the unload
    const HWND notifier = NotifierWindow();
    EXPECT_NE(notifier, nullptr) << i << ": the programmer list has its notifier";
    // FreeLibrary succeeds, yet the module, the notifier window and its window class all survive
    // it.
    ASSERT_TRUE(::FreeLibrary(lib)) << i;
    EXPECT_EQ(::GetModuleHandleA("NURVA_DLL.dll"), first) << i << ": the library stays";
    EXPECT_EQ(NotifierWindow(), notifier) << i << ": and so does its list's notifier";
    EXPECT_TRUE(NotifierClassRegistered(first)) << i << ": with its window class";
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
  }
  // The threads of a replaced list end with it: one list's worth at most stays.
  int threadsAfter = ThreadsOfThisProcess();
  // The threads of replaced lists may take a moment to end, so the count is taken again, up to 20
  // times at 50 ms intervals, before the comparison.
  for (int i = 0; i < 20 && threadsAfter > threadsBefore; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    threadsAfter = ThreadsOfThisProcess();
  }
  EXPECT_LE(threadsAfter, threadsBefore);
}
