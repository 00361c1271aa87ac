/*
 * Builds the list of programmer vendor and product ids, from the environment variable when it is
 * set and from the file otherwise. ParseUsbIds walks the text once, skipping separators and '#'
 * comments, cuts each entry at the next separator or '#', and keeps it only when the halves before
 * and after its first colon both parse as hex.
 */
#include "usbio/libusb/UsbIds.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace nurva::usbio::libusb {

namespace {

// Separators between entries; '#' starts a comment to the end of the line.
constexpr std::string_view kSeparators = ", \t\r\n";
// '#' also ends an entry, so in "1234:abcd#x" the entry stops before '#' and the rest of the line
// is skipped as a comment.
constexpr std::string_view kEntryEnds = ", \t\r\n#";

// One to four hex digits, either case, nothing else.
bool ParseHex16(std::string_view s, uint16_t& v) {
  if (s.empty() || s.size() > 4) return false;
  // from_chars takes no sign or "0x" prefix, so "0x12" stops after "0" and fails the end check.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return ec == std::errc{} && end == s.data() + s.size();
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
    if (kSeparators.find(c) != std::string_view::npos) {
      ++i;
      continue;
    }
    // find_first_of gives npos when the entry runs to the end of the text; min turns that into the
    // text's size.
    const size_t end = std::min(text.find_first_of(kEntryEnds, i), text.size());
    std::string_view entry = text.substr(i, end - i);
    i = end;
    // "12:34:56" splits at the first colon and fails, because "34:56" stops parsing at its colon.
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
  // A variable that is set but empty yields an empty list, and the file is not read.
  if (const char* env = std::getenv(kEnvUsbIds)) return ParseUsbIds(env);
  std::ifstream f(kUsbIdsFile);
  if (!f) return {};
  std::ostringstream text;
  text << f.rdbuf();
  return ParseUsbIds(text.str());
}

}  // namespace nurva::usbio::libusb
