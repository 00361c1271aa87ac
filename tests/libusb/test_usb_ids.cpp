// The ids that make a USB device a programmer for the libusb backend.
#include <gtest/gtest.h>

#include "usbio/libusb/UsbIds.h"

using nurva::usbio::libusb::ParseUsbIds;
using nurva::usbio::libusb::UsbId;

// Each case parses its text with ParseUsbIds and checks both the ids kept and the entries reported
// as bad. In the last case a five-digit vendor, a missing product, an empty half and a non-hex
// digit are each reported and skipped, while the good entry after them is still kept.
TEST(UsbIds, ListsAndFilesParseAlikeAndBadEntriesAreReported) {
  struct Case {
    const char* text;
    std::vector<UsbId> ids;
    std::vector<std::string> bad;
  };
  const Case cases[] = {
      {"", {}, {}},
      {"1209:0001", {{0x1209, 0x0001}}, {}},
      {"1209:0001,ABCD:ef01", {{0x1209, 0x0001}, {0xABCD, 0xEF01}}, {}},
      {" 1209:1 , 2:3 ", {{0x1209, 0x0001}, {0x0002, 0x0003}}, {}},
      {"# programmers\n1209:0001\n\n  # spare\nabcd:0002 # bench\r\n", {{0x1209, 0x0001}, {0xABCD, 0x0002}}, {}},
      {"12345:0001,1209,1209:,:0001,12g9:0001,1209:0002", {{0x1209, 0x0002}},
       {"12345:0001", "1209", "1209:", ":0001", "12g9:0001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh vector for each case, so entries reported for one text never carry over into the
    // next comparison.
    std::vector<std::string> bad;
    EXPECT_EQ(ParseUsbIds(c.text, &bad), c.ids);
    EXPECT_EQ(bad, c.bad);
  }
}
