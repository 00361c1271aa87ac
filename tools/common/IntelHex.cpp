/*
 * Turns Intel HEX text into one contiguous Image and back, and recognises HEX file names by
 * extension. Parse reads the text line by line, checks each record's length, digits and checksum,
 * and collects data bytes in an ordered map keyed by absolute address, rejecting any address
 * written twice. It then flattens the map into one buffer from the lowest to the highest address,
 * filling gaps with 0xFF. Format walks the buffer, writing a type 04 record whenever the upper 16
 * address bits change and never letting a data record cross a 64 KiB boundary, then ends with the
 * end-of-file record.
 */
#include "tools/common/IntelHex.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

namespace nurva::hex {

namespace {

constexpr uint8_t kData = 0x00, kEnd = 0x01, kSegment = 0x02, kStartSegment = 0x03, kLinear = 0x04,
                  kStartLinear = 0x05;
// A file whose addresses spread wider than this is not taken for one image.
constexpr uint32_t kMaxSpread = 64u << 20;

// Returns -1 for any character that is not a hexadecimal digit, so callers can check both digits
// of a pair at once.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void SetErr(std::string* err, std::string why) {
  if (err) *err = std::move(why);
}

// The checksum is the two's complement of the byte sum of count, both offset bytes, type and data;
// for the end record (count 0, offset 0, type 1) the sum is 1, giving ":00000001FF".
void Record(std::string& out, uint16_t offset, uint8_t type, const uint8_t* data, size_t n) {
  char b[16];
  uint8_t sum = static_cast<uint8_t>(n + (offset >> 8) + (offset & 0xFF) + type);
  std::snprintf(b, sizeof b, ":%02X%04X%02X", static_cast<unsigned>(n), offset, type);
  out += b;
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", data[i]);
    out += b;
    sum = static_cast<uint8_t>(sum + data[i]);
  }
  std::snprintf(b, sizeof b, "%02X\n", static_cast<uint8_t>(-sum) & 0xFF);
  out += b;
}

}  // namespace

std::optional<Image> Parse(std::string_view text, std::string* err) {
  std::map<uint32_t, uint8_t> bytes;
  uint32_t upper = 0;  // from record 02 or 04
  bool ended = false;
  int lineNo = 0;
  size_t pos = 0;
  int lastLine = 0;  // the last line that holds a record
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    ++lineNo;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    if (line.empty()) continue;
    lastLine = lineNo;
    // Each failure reports the 1-based line number of the record, counting blank lines too.
    auto fail = [&](const std::string& why) -> std::optional<Image> {
      SetErr(err, "line " + std::to_string(lineNo) + ": " + why);
      return std::nullopt;
    };
    if (ended) return fail("a record after the end-of-file record");
    if (line[0] != ':') return fail("does not start with ':'");
    line.remove_prefix(1);
    // After the colon, a record needs at least count, two offset bytes, type and checksum, so 5
    // bytes or 10 digits, and always an even number of digits.
    if (line.size() < 10 || line.size() % 2 != 0) return fail("record of odd or too short length");
    std::vector<uint8_t> rec;
    for (size_t i = 0; i < line.size(); i += 2) {
      int hi = HexDigit(line[i]), lo = HexDigit(line[i + 1]);
      if (hi < 0 || lo < 0) return fail("not a hexadecimal digit");
      rec.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    const size_t count = rec[0];
    // The decoded record is the data plus 5 bytes of framing, so the count byte must equal its
    // size minus 5.
    if (rec.size() != count + 5) return fail("byte count does not match the record");
    uint8_t sum = 0;
    for (uint8_t b : rec) sum = static_cast<uint8_t>(sum + b);
    // The sum of all bytes, checksum included, must be 0 modulo 256.
    if (sum != 0) return fail("checksum error");
    const uint32_t offset = static_cast<uint32_t>((rec[1] << 8) | rec[2]);
    const uint8_t type = rec[3];
    const uint8_t* data = rec.data() + 4;
    switch (type) {
      case kData:
        for (size_t i = 0; i < count; ++i) {
          // The offset wraps inside its 64 KiB window: offset 0xFFFF with i = 1 lands on upper +
          // 0, not upper + 0x10000.
          const uint32_t a = upper + ((offset + static_cast<uint32_t>(i)) & 0xFFFF);
          if (!bytes.emplace(a, data[i]).second) return fail("address written twice");
        }
        break;
      case kEnd: ended = true; break;
      case kSegment:
        if (count != 2) return fail("segment address record needs 2 bytes");
        // A segment address is shifted by 4 bits: 0x1234 gives a base of 0x12340.
        upper = static_cast<uint32_t>((data[0] << 8) | data[1]) << 4;
        break;
      case kLinear:
        if (count != 2) return fail("linear address record needs 2 bytes");
        // A linear address gives the upper 16 bits: 0x0800 gives a base of 0x08000000.
        upper = static_cast<uint32_t>((data[0] << 8) | data[1]) << 16;
        break;
      case kStartSegment:
      // Start address records carry no data and are accepted and ignored.
      case kStartLinear: break;
      default: return fail("unknown record type " + std::to_string(type));
    }
  }
  if (!ended) {
    // A file cut at a line boundary parses well up to its last line.
    SetErr(err, "line " + std::to_string(lastLine) +
                    ": the file ends without its end-of-file record (:00000001FF); it may be cut short");
    return std::nullopt;
  }
  if (bytes.empty()) {
    SetErr(err, "no data in the HEX file");
    return std::nullopt;
  }
  Image img;
  img.base = bytes.begin()->first;
  const uint32_t last = bytes.rbegin()->first;
  // Measured from the lowest to the highest byte, so the image size is last - base + 1.
  if (last - img.base >= kMaxSpread) {
    SetErr(err, "HEX data spread over more than 64 MiB");
    return std::nullopt;
  }
  // Bytes absent from the file read as 0xFF, as on erased flash.
  img.data.assign(last - img.base + 1, 0xFF);
  for (const auto& [a, b] : bytes) img.data[a - img.base] = b;
  return img;
}

std::string Format(const Image& img, size_t perRecord) {
  // The count field is a single byte, so at most 255 bytes fit in one record.
  perRecord = std::clamp<size_t>(perRecord, 1, 255);
  std::string out;
  uint32_t upper = 0;
  size_t i = 0;
  while (i < img.data.size()) {
    // Widened to 64 bits so that base + i cannot wrap around near the top of the 32-bit range.
    const uint64_t address = static_cast<uint64_t>(img.base) + i;
    const auto high = static_cast<uint32_t>(address >> 16);
    // upper starts at 0, so an image wholly below 64 KiB gets no type 04 record at all.
    if (high != upper) {
      const uint8_t ext[2] = {static_cast<uint8_t>(high >> 8), static_cast<uint8_t>(high)};
      Record(out, 0, kLinear, ext, 2);
      upper = high;
    }
    const auto low = static_cast<uint32_t>(address & 0xFFFF);
    // A record stops at the 64 KiB boundary: with low at 0xFFF8 and 16 per record, it holds 8
    // bytes and the next one starts after a new 04 record.
    const size_t n = std::min({perRecord, img.data.size() - i, static_cast<size_t>(0x10000 - low)});
    Record(out, static_cast<uint16_t>(low), kData, img.data.data() + i, n);
    i += n;
  }
  Record(out, 0, kEnd, nullptr, 0);
  return out;
}

// The extension is compared case-insensitively, so "A.HEX" matches ".hex".
bool IsHexName(std::string_view path) {
  std::string l(path);
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view ext : {".hex", ".ihx", ".ihex"})
    if (l.size() >= ext.size() && l.compare(l.size() - ext.size(), ext.size(), ext) == 0) return true;
  return false;
}

}  // namespace nurva::hex
