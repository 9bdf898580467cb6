// Disk identity: ATA IDENTIFY and NVMe identify data, bus type and name, SSD, TRIM, NVMe
// features, on disks whose identify data were built from known values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "identify_blobs.h"
#include "libs/sectorkit/sectorkit.h"
#include "sk_test_machine.h"

namespace {

using sktest::AtaIdentity;
using sktest::NvmeIdentity;
using sktest::TestMachine;

// Checks what the library reports about a disk's identity: the ATA and NVMe identify data it hands
// out, the answers derived from them, and the bus type. Apart from the hdparm check of the ATA
// blob builder, a test adds disks to a TestMachine, sets their bus or identify bytes, calls
// activate() and then queries by disk number or drive letter. The table-driven tests use the index
// of a case as its disk number, so the disks must be added to a fresh machine in table order.
// text_at and word decode the returned buffers by byte offset and by word index.
std::string text_at(const uint8_t *data, size_t offset, size_t length) {
  std::string s(reinterpret_cast<const char *>(data) + offset, length);
  // For a field of nothing but spaces find_last_not_of gives npos, and npos + 1 wraps to 0, so the
  // result is an empty string.
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

// A word of the exchanged form, read as the caller's struct would read it (little-endian).
uint16_t word(const uint8_t *data, size_t index) {
  // Word 217 sits in bytes 434 and 435. A drive sends 01 00 there for a solid state disk; after
  // the exchange the bytes are 00 01, which this reads as 0x0100.
  return static_cast<uint16_t>(data[2 * index] | data[2 * index + 1] << 8);
}

// The other ATA tests compare the library with these blobs, so an independent reader confirms
// first that the builder puts model, serial, firmware, rotation rate, TRIM bit and checksum where
// a real drive has them.
TEST(AtaIdentity, BlobsTheTestsBuildAreValidForHdparm) {
  if (!fixture::have_tool("hdparm"))
    GTEST_SKIP() << "hdparm is not installed";
  AtaIdentity ssd;
  fixture::ToolOptions opt;
  opt.input = sktest::identify_words_text(sktest::ata_identify_blob(ssd));
  auto run = fixture::run_tool({"hdparm", "--Istdin"}, opt);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Model Number:       TESTCORP SSD 512GB"), std::string::npos);
  EXPECT_NE(run.output.find("Serial Number:      S3Z1NB0K123456"), std::string::npos);
  EXPECT_NE(run.output.find("Firmware Revision:  EXM02B6Q"), std::string::npos);
  EXPECT_NE(run.output.find("Nominal Media Rotation Rate: Solid State Device"), std::string::npos);
  EXPECT_NE(run.output.find("Data Set Management TRIM supported"), std::string::npos);
  EXPECT_NE(run.output.find("Checksum: correct"), std::string::npos);

  AtaIdentity hdd;
  // Word 217 holds the rotation rate in rpm, with 1 meaning a non-rotating medium. 7200 together
  // with a cleared word 169 turns the default SSD into a hard disk without TRIM.
  hdd.word217 = 7200;
  hdd.word169 = 0;
  opt.input = sktest::identify_words_text(sktest::ata_identify_blob(hdd));
  run = fixture::run_tool({"hdparm", "--Istdin"}, opt);
  EXPECT_NE(run.output.find("Nominal Media Rotation Rate: 7200"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("TRIM supported"), std::string::npos);
}

TEST(AtaIdentity, ExchangedDataReadsInOrderAndKeepsTheNumbers) {
  TestMachine m("sk_ata_identity");
  const int disk = m.add_blank(1 << 20);
  const AtaIdentity id;
  const auto raw = sktest::ata_identify_blob(id);
  m.disk(disk).ata_identify = raw;
  m.activate();

  uint8_t data[512];
  ASSERT_EQ(GetDiskIdentityAtaScsi(disk, data), 1);
  // Byte offsets are twice the word numbers the builder uses: model at word 27 (byte 54), serial
  // at word 10 (byte 20), firmware at word 23 (byte 46). The text is readable here because the
  // exchange undoes the drive's high-byte-first character pairs.
  EXPECT_EQ(text_at(data, 54, 40), id.model);
  EXPECT_EQ(text_at(data, 20, 20), id.serial);
  EXPECT_EQ(text_at(data, 46, 8), id.firmware);
  // Numbers are exchanged too: word 217 of an SSD reads 0x0100.
  EXPECT_EQ(word(data, 217), 0x0100);
  // The swap covers the whole sector, integrity word included, so a caller that wants a number has
  // to swap it back.
  for (size_t i = 0; i < 512; i += 2) {
    ASSERT_EQ(data[i], raw[i + 1]) << i;
    ASSERT_EQ(data[i + 1], raw[i]) << i;
  }
  EXPECT_EQ(GetDiskIdentityAtaScsi(disk, nullptr), 0);
  // The version is the highest bit set in word 80: 0x01F0 has bits 4 to 8, which gives 8.
  EXPECT_EQ(GetATAVersionFromDiskNumber(disk), 8);
}

TEST(AtaIdentity, SsdAndTrimAnswersFromTheIdentifyWords) {
  struct Case {
    const char *what;
    AtaIdentity id;
    int ssd;
    int trim;
    int version;
  };
  // Starts from the default SSD and changes one word, so each case differs from the first in a
  // single respect.
  auto with = [](auto change) {
    AtaIdentity id;
    change(id);
    return id;
  };
  // The version column follows word 80: 0x07F0 ends at bit 10 and 0x003E at bit 5, while 0xFFFF
  // counts as not reported and gives 0. With version 5 or 0 the rotation word is ignored, so both
  // the SSD and the TRIM answer become 0 although words 217 and 169 still say yes.
  const Case cases[] = {
      {"SSD with TRIM", AtaIdentity{}, 1, 1, 8},
      {"rotating disk", with([](AtaIdentity &i) { i.word217 = 7200; }), 0, 0, 8},
      {"rate not reported", with([](AtaIdentity &i) { i.word217 = 0; }), 0, 0, 8},
      {"SSD without TRIM", with([](AtaIdentity &i) { i.word169 = 0; }), 1, 0, 8},
      {"ACS-3 SSD", with([](AtaIdentity &i) { i.word80 = 0x07F0; }), 1, 1, 10},
      // Word 217 is defined from ATA-8 on: an ATA-5 drive's word says nothing.
      {"ATA-5 drive", with([](AtaIdentity &i) { i.word80 = 0x003E; }), 0, 0, 5},
      {"version not reported", with([](AtaIdentity &i) { i.word80 = 0xFFFF; }), 0, 0, 0},
  };
  TestMachine m("sk_ssd");
  for (const Case &c : cases) {
    const int disk = m.add_blank(1 << 20);
    m.disk(disk).ata_identify = sktest::ata_identify_blob(c.id);
  }
  m.activate();
  for (int disk = 0; disk < static_cast<int>(std::size(cases)); ++disk) {
    const Case &c = cases[disk];
    SCOPED_TRACE(c.what);
    uint8_t copy[512];
    // The filler makes a copy that was not written show up in the model comparison below.
    std::memset(copy, 0xEE, sizeof copy);
    EXPECT_EQ(IsSSDDisk(disk, copy), c.ssd);
    // The copy is made whatever the answer.
    EXPECT_EQ(text_at(copy, 54, 40), c.id.model);
    // Neither expected result is 0xFFFF, so the check below proves that the call writes the word
    // in both outcomes: the exchanged value with TRIM, 0 without.
    uint16_t w69 = 0xFFFF;
    EXPECT_EQ(IsEnableSSDTrim(disk, &w69), c.trim);
    // The default 0x4000 becomes 0x0040: the right shift gives 0x40, and the cast drops what the
    // left shift moves above 16 bits.
    const uint16_t exchanged69 = static_cast<uint16_t>(c.id.word69 >> 8 | c.id.word69 << 8);
    EXPECT_EQ(w69, c.trim ? exchanged69 : 0);
    EXPECT_EQ(IsEnableSSDTrim(disk, nullptr), c.trim);
    EXPECT_EQ(GetATAVersionFromDiskNumber(disk), c.version);
  }
}

// The flags add up from one bit of each field: ONCS bit 2 gives 1, OACS bit 1 gives 4, SANICAP bit
// 1 gives 8 and FNA bit 2 gives 16. So "everything" is 1 + 4 + 8 + 16 = 29, and "nothing" sets
// only neighbouring bits to show that they don't count.
TEST(NvmeIdentity, FeaturesFromOacsOnscSanicapAndFna) {
  struct Case {
    const char *what;
    uint16_t oacs;
    uint16_t oncs;
    uint32_t sanicap;
    uint8_t fna;
    int flags;
  };
  const Case cases[] = {
      {"TRIM and format", 0x0002, 0x0004, 0, 0, 5},
      {"everything", 0x0017, 0x005F, 0x0002, 0x04, 29},
      {"sanitize only", 0x0000, 0x0000, 0x0002, 0, 8},
      {"crypto erase only", 0x0000, 0x0000, 0x0001, 0x04, 16},
      {"nothing", 0x0001, 0x0003, 0x0001, 0x03, 0},
  };
  TestMachine m("sk_nvme");
  for (const Case &c : cases) {
    NvmeIdentity id;
    id.oacs = c.oacs;
    id.oncs = c.oncs;
    id.sanicap = c.sanicap;
    id.fna = c.fna;
    const int disk = m.add_blank(1 << 20);
    m.disk(disk).bus = plat::BusType::Nvme;
    m.disk(disk).nvme_identify = sktest::nvme_identify_blob(id);
  }
  m.activate();
  for (int disk = 0; disk < static_cast<int>(std::size(cases)); ++disk) {
    const Case &c = cases[disk];
    SCOPED_TRACE(c.what);
    // Starting at -1 shows that a disk with no feature still gets a 0 written, along with a return
    // value of 1.
    int flags = -1;
    EXPECT_EQ(GetNvMeFeature(disk, &flags), 1);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(IsEnableNvMeTrim(disk), (c.oncs & 4) ? 1 : 0);
  }
}

TEST(NvmeIdentity, NvmeDiskIsNoAtaSsdAndHandsOutItsData) {
  TestMachine m("sk_nvme_disk");
  const int nvme = m.add_blank(1 << 20);
  const auto blob = sktest::nvme_identify_blob(NvmeIdentity{});
  m.disk(nvme).bus = plat::BusType::Nvme;
  m.disk(nvme).nvme_identify = blob;
  const int sata = m.add_blank(1 << 20);
  m.disk(sata).ata_identify = sktest::ata_identify_blob(AtaIdentity{});
  NvmeIdentity no_vendor;
  no_vendor.vendor = 0;
  const int blank_nvme = m.add_blank(1 << 20);
  m.disk(blank_nvme).nvme_identify = sktest::nvme_identify_blob(no_vendor);
  m.activate();

  std::vector<uint8_t> data(4096, 0);
  EXPECT_EQ(IsNvMeDisk(nvme, data.data()), 1);
  EXPECT_EQ(data, blob);
  EXPECT_EQ(IsNvMeDisk(nvme, nullptr), 1);
  EXPECT_EQ(text_at(data.data(), 24, 40), "TESTCORP NVMe 1TB");
  // Unlike IsNvMeDisk, which takes a null buffer as a plain question, this call has nothing to
  // deliver without one and fails.
  EXPECT_EQ(GetDiskIdentityNVMExpress(nvme, nullptr), 0);
  uint8_t ata[512];
  EXPECT_EQ(IsSSDDisk(nvme, ata), 0) << "no IDENTIFY route answers for NVMe";
  EXPECT_EQ(GetDiskIdentityAtaScsi(nvme, ata), 0);
  EXPECT_EQ(GetATAVersionFromDiskNumber(nvme), 0);

  std::vector<uint8_t> untouched(4096, 0x3C);
  EXPECT_EQ(IsNvMeDisk(sata, untouched.data()), 0);
  EXPECT_EQ(untouched, std::vector<uint8_t>(4096, 0x3C)) << "written only on success";
  int flags = -7;
  EXPECT_EQ(GetNvMeFeature(sata, &flags), 0);
  EXPECT_EQ(flags, -7);
  EXPECT_EQ(GetNvMeFeature(nvme, nullptr), 0);
  EXPECT_EQ(IsNvMeDisk(blank_nvme, nullptr), 0) << "vendor id 0: no identify data came back";
  EXPECT_EQ(IsNvMeDisk(9, nullptr), 0);
}

TEST(BusType, NumberAndNameOfEachBus) {
  struct Case {
    plat::BusType bus;
    int word76; // -1: no IDENTIFY data
    int number;
    const char *name;
  };
  // On the ATA bus word 76 decides between two answers: 0x010E turns the disk into Serial ATA
  // (11), while 0, 0x00FF, 0xFFFF or missing identify data leave it at ATA (3).
  const Case cases[] = {
      {plat::BusType::Sata, -1, 11, "Serial ATA"},
      {plat::BusType::Usb, -1, 7, "USB"},
      {plat::BusType::Nvme, -1, 17, "NVMe"},
      {plat::BusType::Scsi, -1, 1, "SCSI"},
      {plat::BusType::Sas, -1, 10, "Serial Attached SCSI(SAS)"},
      {plat::BusType::Spaces, -1, 16, "Unknown"},
      {plat::BusType::Virtual, -1, 14, "Virtual Disk"},
      {plat::BusType::FileBackedVirtual, -1, 15, "Virtual Disk"},
      {plat::BusType::Sd, -1, 12, "Secure Digital"},
      {plat::BusType::Ata, -1, 3, "ATA"},
      {plat::BusType::Ata, 0x010E, 11, "Serial ATA"},
      {plat::BusType::Ata, 0x0000, 3, "ATA"},
      {plat::BusType::Ata, 0x00FF, 3, "ATA"},
      {plat::BusType::Ata, 0xFFFF, 3, "ATA"},
  };
  TestMachine m("sk_bus");
  for (const Case &c : cases) {
    const int disk = m.add_blank(1 << 20);
    m.disk(disk).bus = c.bus;
    if (c.word76 >= 0) {
      AtaIdentity id;
      id.word76 = static_cast<uint16_t>(c.word76);
      m.disk(disk).ata_identify = sktest::ata_identify_blob(id);
    }
  }
  m.activate();
  for (int disk = 0; disk < static_cast<int>(std::size(cases)); ++disk) {
    const Case &c = cases[disk];
    SCOPED_TRACE(c.name);
    char name[32];
    // With no zero byte in the buffer beforehand, the string comparison passes only if the call
    // writes the terminator itself.
    std::memset(name, 'z', sizeof name);
    EXPECT_EQ(GetBusTypeFromDiskNumber(disk, name), c.number);
    EXPECT_STREQ(name, c.name);
    EXPECT_EQ(GetBusTypeFromDiskNumber(disk, nullptr), c.number);
    EXPECT_EQ(IsUsbDevice(disk), c.number == 7 ? 1 : 0);
  }
  char name[32] = "untouched";
  EXPECT_EQ(GetBusTypeFromDiskNumber(99, name), 0);
  EXPECT_STREQ(name, "untouched");
  EXPECT_EQ(IsEnableSSDSecureErase(), 0);
}

TEST(BusType, ByDriveLetter) {
  TestMachine m("sk_bus_letter");
  auto spec = sktest::mbr_with_logicals();
  spec.partitions = {sktest::part(8, "0c")};
  const int sata = m.add_image(spec);
  const int usb = m.add_image(spec);
  ASSERT_GE(usb, 0);
  m.disk(usb).bus = plat::BusType::Usb;
  m.volume('S', sata, 1);
  m.volume('U', usb, 1);
  m.activate();
  char name[32] = {};
  EXPECT_EQ(GetBusTypeFromDriveDriveLetter('U', name), 7);
  EXPECT_STREQ(name, "USB");
  // Letters are matched without regard to case, and the name buffer is optional. An unassigned
  // letter and a character that is no letter both give 0.
  EXPECT_EQ(GetBusTypeFromDriveDriveLetter('s', nullptr), 11);
  EXPECT_EQ(GetBusTypeFromDriveDriveLetter('Q', nullptr), 0);
  EXPECT_EQ(GetBusTypeFromDriveDriveLetter('#', nullptr), 0);
}

} // namespace
