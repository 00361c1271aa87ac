// The simulator's project file: format, parameter record, Intel HEX, builder.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "tests/sim/SimHarness.h"
#include "tools/sim/ProjectBuilder.h"

using namespace nurva;
using namespace nurva::test;

namespace {

// Reads a little-endian 32-bit value. The top byte is widened first, because shifting a promoted
// int that holds 0x80 or more left by 24 would overflow.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
// Reads a little-endian 16-bit value, low byte first.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Starts from the sample project and sets the fields the sample may leave at their defaults, so a
// round trip covers them: an 8-byte user row at 0x10, three fuses keyed by index, lock bits,
// protection bits, quantity and password.
sim::Project Full() {
  sim::Project p = sim::MakeSampleProject();
  sim::MemImage u;
  u.base = 0x10;
  u.data = {1, 2, 3, 4, 5, 6, 7, 8};
  p.device = "ATxmega128A1";
  p.signature = {0x1E, 0x97, 0x4C};
  p.flashSize = 139264;
  p.eepromSize = 2048;
  p.usrRowSize = 512;
  p.iface = sim::Interface::PDI;
  p.usrRow = u;
  p.fuses = {{0, 0xFF}, {1, 0x00}, {5, 0xE7}};
  p.lockBits = 0xBC;
  p.protection.bits = 0x07;
  p.quantity = 250;
  p.password = "secret";
  return p;
}

// Compares two projects field by field, and each memory image by presence, base and bytes. An
// ASSERT here ends only this helper, so the caller goes on checking.
void ExpectSame(const sim::Project& a, const sim::Project& b) {
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.info, b.info);
  EXPECT_EQ(a.fileDate, b.fileDate);
  EXPECT_EQ(a.date100, b.date100);
  EXPECT_EQ(a.frequency, b.frequency);
  EXPECT_EQ(a.iface, b.iface);
  EXPECT_EQ(a.power, b.power);
  EXPECT_EQ(a.optionFlag, b.optionFlag);
  EXPECT_EQ(a.device, b.device);
  EXPECT_EQ(a.signature, b.signature);
  EXPECT_EQ(a.flashSize, b.flashSize);
  EXPECT_EQ(a.eepromSize, b.eepromSize);
  EXPECT_EQ(a.usrRowSize, b.usrRowSize);
  EXPECT_EQ(a.pageSize, b.pageSize);
  for (auto m : {tMemType::isFlash, tMemType::isEEprom, tMemType::isUsrRow}) {
    // Presence must match before contents are compared; dereferencing an absent image would be
    // undefined.
    ASSERT_EQ(a.Image(m).has_value(), b.Image(m).has_value());
    if (a.Image(m)) {
      EXPECT_EQ(a.Image(m)->base, b.Image(m)->base);
      EXPECT_EQ(a.Image(m)->data, b.Image(m)->data);
    }
  }
  EXPECT_EQ(a.fuses, b.fuses);
  EXPECT_EQ(a.lockBits, b.lockBits);
  EXPECT_EQ(a.protection.bits, b.protection.bits);
  EXPECT_EQ(a.quantity, b.quantity);
  EXPECT_EQ(a.password, b.password);
}

TEST(ProjectFile, RoundTrips) {
  sim::Project minimal;
  minimal.device = "X";
  minimal.flashSize = 16;
  // Runs three projects from sparsest to fullest: one with only a device and a flash size, the
  // sample, and Full. Each must parse back equal to what was serialized.
  for (const sim::Project& p : {minimal, sim::MakeSampleProject(), Full()}) {
    SCOPED_TRACE(p.device);
    std::string err;
    auto back = sim::Project::Parse(p.Serialize(), &err);
    ASSERT_TRUE(back) << err;
    ExpectSame(p, *back);
  }
}

TEST(ProjectFile, NoCutOrDamagedFileLooksWhole) {
  const Bytes file = Full().Serialize();
  // Every proper prefix, down to zero bytes, must be refused and leave a message, so no cut lands
  // on a boundary that parses as a shorter whole file.
  for (size_t n = 0; n < file.size(); ++n) {
    std::string err;
    ASSERT_FALSE(sim::Project::Parse(std::span(file).first(n), &err)) << "cut at " << n;
    ASSERT_FALSE(err.empty());
  }
  // Flips bit 5 of every seventh byte. Each such change must be caught, by the format checks or by
  // the trailing CRC.
  for (size_t i = 0; i < file.size(); i += 7) {
    Bytes bad = file;
    bad[i] ^= 0x20;
    EXPECT_FALSE(sim::Project::Parse(bad, nullptr)) << "byte " << i;
  }
  // A single extra byte after the CRC is refused as well.
  Bytes longer = file;
  longer.push_back(0);
  EXPECT_FALSE(sim::Project::Parse(longer, nullptr));
}

TEST(ProjectFile, ChunksOfALaterRevisionAreSkipped) {
  Bytes file = sim::MakeSampleProject().Serialize();
  // The file ends in a 4-byte CRC. Dropping it lets one more chunk follow the last one, and then a
  // new CRC is appended.
  file.resize(file.size() - 4);  // without its CRC
  // An unknown chunk: a 4-byte tag, a little-endian length of 3 and 3 bytes of payload. Parse must
  // step over it by its length and still yield the sample project.
  const uint8_t chunk[] = {'X', 'T', 'R', 'A', 3, 0, 0, 0, 9, 9, 9};
  file.insert(file.end(), chunk, chunk + sizeof chunk);
  const uint32_t crc = sim::Crc32(file);
  // The CRC goes on low byte first and covers every byte before it, the extra chunk included.
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  std::string err;
  auto p = sim::Project::Parse(file, &err);
  ASSERT_TRUE(p) << err;
  ExpectSame(*p, sim::MakeSampleProject());
}

TEST(ProjectFile, RefusesWhatDoesNotFit) {
  struct Case {
    const char* what;
    std::function<void(sim::Project&)> spoil;
  };
  // Each case breaks one rule: a 15-character name or 19-character info (14 and 18 fit, as the
  // record layout test shows), an image ending past its memory, an image larger than its memory,
  // an image with no bytes, and fuse index 10.
  const Case cases[] = {
      {"name too long", [](sim::Project& p) { p.name = std::string(15, 'n'); }},
      {"info too long", [](sim::Project& p) { p.info = std::string(19, 'i'); }},
      {"flash past the end", [](sim::Project& p) { p.flash->base = p.flashSize - 10; }},
      {"eeprom too big", [](sim::Project& p) { p.eeprom->data.resize(p.eepromSize + 1); }},
      {"empty image", [](sim::Project& p) { p.flash->data.clear(); }},
      {"fuse index", [](sim::Project& p) { p.fuses[10] = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Project p = sim::MakeSampleProject();
    c.spoil(p);
    // Validate returns an empty string for a project that fits and a message otherwise. Serialize
    // still writes the broken project, and Parse must refuse those bytes.
    EXPECT_FALSE(p.Validate().empty());
    EXPECT_FALSE(sim::Project::Parse(p.Serialize(), nullptr));
  }
  EXPECT_EQ(sim::MakeSampleProject().Validate(), "");
}

TEST(ProjectFile, ParameterRecordLayout) {
  sim::Project p = Full();
  // Fourteen and eighteen characters are the longest name and info that validate, so both fields
  // are filled to the end.
  p.name = "fourteen chars";
  p.info = "eighteen char info";
  p.fileDate = sim::PackDateTime(2024, 3, 5, 14, 5, 9);
  p.date100 = sim::Date100(2024, 3, 5);
  p.frequency = 7372800;
  p.power = sim::PackPower(sim::PowerMode::Max100mA, 500);
  p.optionFlag = true;
  const auto r = p.ParamRecord();
  // The record is 195 bytes long and opens with its own length as a 16-bit value.
  ASSERT_EQ(r.size(), 195u);
  EXPECT_EQ(Le16(&r[0]), 195);
  EXPECT_EQ(r[2], 14);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[3]), 14), "fourteen chars");
  // The expected value holds a date in the high half, (2024-1980)<<9 | 3<<5 | 5 = 0x5865, and a
  // time in the low half, 14<<11 | 5<<5 | 9/2 = 0x70A4, with seconds counted in twos.
  EXPECT_EQ(Le32(&r[17]), 0x586570A4u);
  EXPECT_EQ(r[21], 18);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[22]), 18), "eighteen char info");
  EXPECT_EQ(Le32(&r[40]), 7372800u);
  EXPECT_EQ(r[44], 8 / 4);      // user row in units of 4 bytes
  EXPECT_EQ(r[49], 1);          // has a user row
  EXPECT_EQ(r[58], 1);          // has Flash
  EXPECT_EQ(r[59], 1);          // has EEprom
  EXPECT_EQ(r[61], 1);          // verify option
  EXPECT_EQ(Le32(&r[66]), 64u);    // EEprom bytes
  EXPECT_EQ(Le32(&r[70]), 1024u);  // Flash bytes
  // This is Date100(2024, 3, 5), that is 45356 * 100 = 4535600.
  EXPECT_EQ(Le32(&r[164]), 4535600u);
  EXPECT_EQ(r[188], 2);  // PDI
  // The expected value puts the mode in the upper bits and the centivolts in the low bits: 0x0800
  // + 500.
  EXPECT_EQ(Le16(&r[189]), 0x0800 + 500);

  // With no Flash or EEprom image, the presence flags and both byte counts are zero.
  sim::Project bare = sim::MakeSampleProject();
  bare.flash.reset();
  bare.eeprom.reset();
  const auto b = bare.ParamRecord();
  EXPECT_EQ(b[49] | b[58] | b[59], 0);
  EXPECT_EQ(Le32(&b[66]) | Le32(&b[70]), 0u);
}

TEST(ProjectFile, DatesAndChecksum) {
  // Date100 counts days from 1899-12-30 and multiplies them by 100. 1900-01-01 is two days on, so
  // it gives 200.
  EXPECT_EQ(sim::Date100(1899, 12, 30), 0);
  EXPECT_EQ(sim::Date100(1900, 1, 1), 200);
  EXPECT_EQ(sim::Date100(2024, 3, 5), 45356 * 100);
  // 1980-01-01 packs day 1 and month 1 into the high half, (1<<5)|1 = 0x21. Dates before 1980, or
  // in 2108 and later, give 0.
  EXPECT_EQ(sim::PackDateTime(1980, 1, 1, 0, 0, 0), 0x00210000);
  EXPECT_EQ(sim::PackDateTime(1979, 12, 31, 23, 59, 59), 0);
  EXPECT_EQ(sim::PackDateTime(2108, 1, 1, 0, 0, 0), 0);
  const char* text = "123456789";
  // This is the common CRC-32 check value for the text "123456789".
  EXPECT_EQ(sim::Crc32({reinterpret_cast<const uint8_t*>(text), 9}), 0xCBF43926u);
}

TEST(IntelHex, ReadsRecords) {
  struct Case {
    const char* what;
    const char* text;
    uint32_t base;
    Bytes data;
  };
  // A record's checksum is the two's complement of the sum of its bytes: 03+00+10+00+01+02+03 =
  // 0x19, so 0xE7. Gaps between records fill with 0xFF. A type 04 record sets the upper 16 address
  // bits, so 0x0001 gives 0x10000. A type 02 record gives a segment times 16, so 0x1000 also gives
  // 0x10000. A type 05 start address is passed over.
  const Case cases[] = {
      {"one record", ":03001000010203E7\n:00000001FF\n", 0x10, {1, 2, 3}},
      {"gap filled with FF", ":020000001122CB\n:0100040033C8\n:00000001FF\n", 0, {0x11, 0x22, 0xFF, 0xFF, 0x33}},
      {"extended linear address", ":020000040001F9\n:0200000055AAFF\n:00000001FF\n", 0x10000, {0x55, 0xAA}},
      {"extended segment address", ":020000021000EC\n:0100000042BD\n:00000001FF\n", 0x10000, {0x42}},
      {"CRLF, blanks and start address", "  :0400000501020304ED\r\n:0100000042BD\r\n:00000001FF\r\n", 0, {0x42}},
      {"blank lines after the end record", ":0100000042BD\n:00000001FF\n\n  \n", 0, {0x42}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    auto img = sim::ParseIntelHex(c.text, &err);
    ASSERT_TRUE(img) << err;
    // The base is the lowest address written, and the data runs from there to the last byte
    // written.
    EXPECT_EQ(img->base, c.base);
    EXPECT_EQ(img->data, c.data);
  }
}

TEST(IntelHex, RefusesMalformedFiles) {
  // Each text is paired with a word its error message must contain: a bad checksum, a missing
  // colon, too few bytes for the count, a non-hex digit, the same address written twice, unknown
  // record type 06, only an end record, and no end record at all.
  const std::pair<const char*, const char*> cases[] = {
      {":0300100001020308\n", "checksum"},
      {"03001000010203E7\n", "':'"},
      {":03001000010203\n", "byte count"},
      {":0300100001020GE7\n", "hexadecimal"},
      {":0100000042BD\n:0100000042BD\n", "twice"},
      {":0100000642B7\n", "record type"},
      {":00000001FF\n", "no data"},
      {"", "end-of-file record"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    std::string err;
    EXPECT_FALSE(sim::ParseIntelHex(text, &err));
    EXPECT_NE(err.find(why), std::string::npos) << err;
  }
}

TEST(Builder, ImagesFromFiles) {
  TempDir tmp;
  const auto hex = tmp.Path() / "app.hex";
  const auto bin = tmp.Path() / "ee.bin";
  std::ofstream(hex) << ":03001000010203E7\n:00000001FF\n";
  std::ofstream(bin, std::ios::binary) << "EEDATA";

  // A HEX file keeps the base of its records. An @ suffix sets the base instead, in hex with 0x or
  // in decimal, and a binary file is taken byte for byte.
  auto img = sim::LoadImage(hex.string(), nullptr);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->base, 0x10u);
  img = sim::LoadImage(hex.string() + "@0x200", nullptr);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->base, 0x200u);
  img = sim::LoadImage(bin.string() + "@16", nullptr);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->base, 16u);
  EXPECT_EQ(img->data, (Bytes{'E', 'E', 'D', 'A', 'T', 'A'}));
  std::string err;
  // A missing file fails, and so does an @ suffix that is not a number.
  EXPECT_FALSE(sim::LoadImage((tmp.Path() / "missing.bin").string(), &err));
  EXPECT_FALSE(sim::LoadImage(bin.string() + "@zz", &err));

  sim::BuildOptions o;
  o.device = "atmega328p";
  o.flash = hex.string();
  o.eeprom = bin.string();
  o.fuses = {{0, 0xE2}};
  o.lockBits = 0xFC;
  o.aes = true;
  o.password = "pw";
  o.quantity = 10;
  o.powerMode = sim::PowerMode::Max30mA;
  o.centiVolts = 330;
  o.unixTime = 1709647509;  // 2024-03-05 14:05:09 UTC
  // The device name matches regardless of case and comes back in its preset spelling. The preset
  // supplies the signature and, when no name is asked for, the project name.
  auto p = sim::BuildProject(o, &err);
  ASSERT_TRUE(p) << err;
  EXPECT_EQ(p->device, "ATmega328P");
  EXPECT_EQ(p->signature, (std::array<uint8_t, 3>{0x1E, 0x95, 0x0F}));
  EXPECT_EQ(p->name, "ATmega328P");
  EXPECT_EQ(p->flash->data, (Bytes{1, 2, 3}));
  EXPECT_EQ(p->eeprom->data.size(), 6u);
  // The aes, password and quantity options together give 0x07. With only a quantity, as below,
  // just 0x04 remains.
  EXPECT_EQ(p->protection.bits, 0x07);
  EXPECT_EQ(p->quantity, 10);
  // Max30mA with 330 centivolts packs to 0x0400 + 330.
  EXPECT_EQ(p->power, 0x0400 + 330);
  EXPECT_NE(p->fileDate, 0);
  // date100 is a multiple of 100, so the build stores whole days only.
  EXPECT_EQ(p->date100 / 100 * 100, p->date100);
  ASSERT_TRUE(sim::Project::Parse(p->Serialize(), &err)) << err;

  // Only the features asked for.
  sim::BuildOptions q;
  q.quantity = 3;
  // Default options plus a quantity are enough to build a project.
  p = sim::BuildProject(q, &err);
  ASSERT_TRUE(p) << err;
  EXPECT_EQ(p->protection.bits, 0x04);
}

TEST(Builder, RefusesWhatCannotBeBuilt) {
  TempDir tmp;
  const auto big = tmp.Path() / "big.bin";
  std::ofstream(big, std::ios::binary) << std::string(2000, 'x');
  struct Case {
    const char* what;
    std::function<void(sim::BuildOptions&)> set;
  };
  // Each case changes one option from the defaults: a device with no preset and no signature, a
  // 2000-byte EEprom image, a flash file that does not exist, a 29-character name, and a supply
  // mode with no voltage.
  const Case cases[] = {
      {"unknown device", [](sim::BuildOptions& o) { o.device = "Z80"; }},
      {"image larger than the chip", [&](sim::BuildOptions& o) { o.eeprom = big.string(); }},
      {"missing image", [&](sim::BuildOptions& o) { o.flash = (tmp.Path() / "none.hex").string(); }},
      {"name too long", [](sim::BuildOptions& o) { o.name = "a name of too many characters"; }},
      {"supply without voltage", [](sim::BuildOptions& o) { o.powerMode = sim::PowerMode::Max100mA; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::BuildOptions o;
    c.set(o);
    std::string err;
    EXPECT_FALSE(sim::BuildProject(o, &err));
    EXPECT_FALSE(err.empty());
  }
  // A device without a preset, described by its signature and sizes.
  sim::BuildOptions o;
  // A device name with no preset is accepted when a signature and a flash size are given.
  o.device = "MyChip";
  // ParseSignature takes six hex digits, and dashes or spaces may separate the pairs.
  o.signature = sim::ParseSignature("1e-99-01");
  o.flashSize = 4096;
  auto p = sim::BuildProject(o, nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->signature, (std::array<uint8_t, 3>{0x1E, 0x99, 0x01}));
}

TEST(Builder, FuseAndSignatureSpecs) {
  // The fuse names l and low give index 0, h gives 1 and ext gives 2, while a number is taken as
  // the index itself. The value is hex, with or without 0x.
  const std::tuple<const char*, int, uint8_t> good[] = {
      {"l=0xE2", 0, 0xE2}, {"low=e2", 0, 0xE2}, {"h=D9", 1, 0xD9}, {"ext=FF", 2, 0xFF}, {"5=3c", 5, 0x3C}};
  for (auto [spec, index, value] : good) {
    SCOPED_TRACE(spec);
    int i = -1;
    uint8_t v = 0;
    ASSERT_TRUE(sim::ParseFuseSpec(spec, i, v, nullptr));
    EXPECT_EQ(i, index);
    EXPECT_EQ(v, value);
  }
  // These are refused: no '=', an unknown name, a value above 0xFF, an empty value, a non-hex
  // value, and index 10.
  for (const char* bad : {"l", "x=01", "l=100", "l=", "l=0xZZ", "10=01"}) {
    int i = 0;
    uint8_t v = 0;
    EXPECT_FALSE(sim::ParseFuseSpec(bad, i, v, nullptr)) << bad;
  }
  EXPECT_EQ(sim::ParseSignature("1E950F"), (std::array<uint8_t, 3>{0x1E, 0x95, 0x0F}));
  EXPECT_EQ(sim::ParseSignature("1e 95 0f"), (std::array<uint8_t, 3>{0x1E, 0x95, 0x0F}));
  // Fewer than three bytes, or a non-hex digit, gives no signature.
  EXPECT_FALSE(sim::ParseSignature("1E95"));
  EXPECT_FALSE(sim::ParseSignature("1E950G"));
}

}  // namespace
