#include "usbio/libusb/UsbIds.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace nurva::usbio::libusb {

namespace {

bool ParseHex16(std::string_view s, uint16_t& v) {
  if (s.empty() || s.size() > 4) return false;
  uint32_t n = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    n = n * 16 + static_cast<uint32_t>(d);
  }
  v = static_cast<uint16_t>(n);
  return true;
}

}  // namespace

std::vector<UsbId> ParseUsbIds(std::string_view text, std::vector<std::string>* bad) {
  std::vector<UsbId> ids;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && text[end] != ',' && text[end] != ' ' && text[end] != '\t' && text[end] != '\r' &&
           text[end] != '\n' && text[end] != '#')
      ++end;
    std::string_view entry = text.substr(i, end - i);
    i = end;
    size_t colon = entry.find(':');
    UsbId id;
    if (colon != std::string_view::npos && ParseHex16(entry.substr(0, colon), id.vendor) &&
        ParseHex16(entry.substr(colon + 1), id.product)) {
      ids.push_back(id);
    } else if (bad) {
      bad->emplace_back(entry);
    }
  }
  return ids;
}

std::vector<UsbId> ConfiguredUsbIds() {
  if (const char* env = std::getenv(kEnvUsbIds)) return ParseUsbIds(env);
  std::ifstream f(kUsbIdsFile);
  if (!f) return {};
  std::ostringstream text;
  text << f.rdbuf();
  return ParseUsbIds(text.str());
}

}  // namespace nurva::usbio::libusb
