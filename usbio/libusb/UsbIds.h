// Which USB devices are programmers: the vendor and product ids the libusb backend lists.
//
// Taken from $NURVA_USB_IDS ("vvvv:pppp[,vvvv:pppp...]", hexadecimal), else from the file
// /etc/nurva/usb-ids (one pair a line, '#' starts a comment). With neither, no device is
// listed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nurva::usbio::libusb {

inline constexpr char kEnvUsbIds[] = "NURVA_USB_IDS";
inline constexpr char kUsbIdsFile[] = "/etc/nurva/usb-ids";

struct UsbId {
  uint16_t vendor = 0;
  uint16_t product = 0;
  bool operator==(const UsbId&) const = default;
};

// Parses a list of pairs separated by commas, white space or line ends; '#' comments out
// the rest of its line. Entries that are not a pair of 1-4 hex digits go to `bad`.
std::vector<UsbId> ParseUsbIds(std::string_view text, std::vector<std::string>* bad = nullptr);

// The ids in effect: the variable when set (even empty), else the file.
std::vector<UsbId> ConfiguredUsbIds();

}  // namespace nurva::usbio::libusb
