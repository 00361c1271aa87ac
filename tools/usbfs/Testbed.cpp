/*
 * Builds umockdev testbed records for emulated USB devices on bus 1, and restarts the program
 * under umockdev-wrapper when the preload library is not loaded. Add writes a sysfs/udev record
 * from a DeviceSpec and attaches the ioctl handler to the device node before adding the record. It
 * returns the sysfs path that Remove and SetAttribute take.
 */
#include "tools/usbfs/Testbed.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/usbfs/UsbfsDevice.h"

namespace nurva::usbfs {

namespace {

constexpr char kPreload[] = "libumockdev-preload";
constexpr char kWrapper[] = "umockdev-wrapper";

bool PreloadActive() {
  const char* p = std::getenv("LD_PRELOAD");
  return p && std::strstr(p, kPreload);
}

}  // namespace

void RunUnderUmockdev(int argc, char** argv) {
  // The variable limits this to one exec attempt. It also lets a caller turn the restart off by
  // setting it beforehand.
  if (PreloadActive() || std::getenv("NURVA_NO_UMOCKDEV_REEXEC")) return;
  ::setenv("NURVA_NO_UMOCKDEV_REEXEC", "1", 1);  // one attempt only
  // Existing ASan options are kept and the new one is appended with ':', so "detect_leaks=1"
  // becomes "detect_leaks=1:verify_asan_link_order=0".
  std::string asan = "verify_asan_link_order=0";
  if (const char* o = std::getenv("ASAN_OPTIONS"); o && *o) asan = std::string(o) + ":" + asan;
  ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
  std::vector<char*> args;
  // The wrapper's name becomes argv[0], followed by the full original argv, including the
  // program's own name. The list ends with the null pointer execvp needs. execvp returns only when
  // it fails, and the program then carries on without emulation.
  args.push_back(const_cast<char*>(kWrapper));
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execvp(kWrapper, args.data());
  // No wrapper: Emulating() tells.
}

namespace {

std::string Hex4(uint16_t v) {
  char b[5];
  std::snprintf(b, sizeof b, "%04x", v);
  return b;
}

// Device, configuration, interface and endpoint descriptors of a programmer-like device:
// one vendor interface with bulk endpoints 0x81 and 0x01 of 512 bytes.
std::string Descriptors(uint16_t vid, uint16_t pid) {
  // Swaps the two bytes so the ID appears little-endian in the descriptor bytes: 0x1234 becomes
  // "3412".
  auto le = [](uint16_t v) { return Hex4(static_cast<uint16_t>((v << 8) | (v >> 8))); };
  return "12010002ff000040" + le(vid) + le(pid) + "000100000001" +  // device
         "0902200001010080" "32" +                                 // configuration 1
         "0904000002ff000000" +                                    // interface 0
         "0705810200020007050102000200";                           // endpoints
}

}  // namespace

bool Emulating() { return PreloadActive(); }

// Matches the P: path Add writes, with the /sys prefix.
std::string SysfsPath(int port) { return "/sys/devices/pci0000:00/usb1/1-" + std::to_string(port); }

Testbed::Testbed() : bed_(umockdev_testbed_new()) {}

Testbed::~Testbed() { g_clear_object(&bed_); }

std::string Testbed::Add(const DeviceSpec& spec, UsbfsDevice* handler) {
  char devnum[4];
  // Three digits fill the buffer: port 7 gives "007" and the node /dev/bus/usb/001/007.
  std::snprintf(devnum, sizeof devnum, "%03d", spec.port);
  const std::string node = std::string("/dev/bus/usb/001/") + devnum;
  const std::string name = "1-" + std::to_string(spec.port);
  // The handler is attached to the node before the record exists, so libusb cannot reach the node
  // while no handler answers it.
  if (handler) handler->Attach(bed_, node);
  std::string rec = "P: /devices/pci0000:00/usb1/" + name + "\n" +
                    "N: bus/usb/001/" + devnum + "\n"
                    "E: SUBSYSTEM=usb\nE: DRIVER=usb\nE: DEVTYPE=usb_device\n"
                    "E: BUSNUM=001\nE: DEVNUM=" + devnum + "\nE: DEVNAME=" + node + "\n" +
                    "A: busnum=1\\n\nA: devnum=" + std::to_string(spec.port) + "\\n\n" +
                    "A: bConfigurationValue=" + (spec.configured ? "1" : "") + "\\n\n" +
                    "A: speed=480\\n\n" +
                    "A: idVendor=" + Hex4(spec.vendor) + "\\n\nA: idProduct=" + Hex4(spec.product) + "\\n\n" +
                    "H: descriptors=" + Descriptors(spec.vendor, spec.product) + "\n";
  GError* err = nullptr;
  // A failure is only printed, and the sysfs path is still returned.
  if (!umockdev_testbed_add_from_string(bed_, rec.c_str(), &err)) {
    std::fprintf(stderr, "testbed: %s\n", err ? err->message : "cannot add the device");
    g_clear_error(&err);
  }
  return SysfsPath(spec.port);
}

void Testbed::Remove(const std::string& sysfsPath) { umockdev_testbed_remove_device(bed_, sysfsPath.c_str()); }

void Testbed::SetAttribute(const std::string& sysfsPath, const char* name, const std::string& value) {
  umockdev_testbed_set_attribute(bed_, sysfsPath.c_str(), name, value.c_str());
}

}  // namespace nurva::usbfs
