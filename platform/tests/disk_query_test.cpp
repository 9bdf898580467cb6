// Tests of the ATA and NVMe page parsers, the pass-through command and its judgement, and the
// host's own disks listed without a machine folder.
#include "platform/disk_query.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>

#include "platform/bytes.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/storage.h"
#include "testing/disk_image.h"
#include "testing/machine_folder.h"
#include "testing/on_host.h"

namespace fs = std::filesystem;
namespace dq = plat::disk_query;

namespace {

// Puts an ATA string into `words` words from word `first`, byte-swapped and blank-padded.
void put_ata_string(std::vector<uint8_t> &page, size_t first, size_t words, std::string text) {
  // Pads short text with blanks and would cut text that is too long, so the loop reads exactly two
  // characters for each word.
  text.resize(2 * words, ' ');
  // ATA strings hold the first character of each pair in the high byte of a little-endian word.
  // "WD-ABC123" from word 10 therefore puts 'D' at byte 20 and 'W' at byte 21.
  for (size_t i = 0; i < words; ++i) {
    page[2 * (first + i)] = static_cast<uint8_t>(text[2 * i + 1]);
    page[2 * (first + i) + 1] = static_cast<uint8_t>(text[2 * i]);
  }
}

// Sets `at` so the page's bytes sum to 0.
void seal(std::vector<uint8_t> &page, size_t at) {
  // Cleared first so that an earlier checksum does not count towards the new sum.
  page[at] = 0;
  uint8_t sum = 0;
  for (uint8_t b : page)
    sum = static_cast<uint8_t>(sum + b);
  // A sum of 0x5B gives 0xA5, and the two add up to 0 modulo 256. A sum of 0 gives 0x100, which
  // the cast turns into 0.
  page[at] = static_cast<uint8_t>(0x100 - sum);
}

// Builds a sealed 512-byte IDENTIFY page with the fields the parser reads. Positions are in 16-bit
// words, so word n starts at byte 2n.
std::vector<uint8_t> identify_page(bool smart_on) {
  std::vector<uint8_t> page(512, 0);
  // The serial number takes words 10 to 19, the firmware words 23 to 26 and the model words 27 to
  // 46.
  put_ata_string(page, 10, 10, "WD-ABC123");
  put_ata_string(page, 23, 4, "81.00A81");
  put_ata_string(page, 27, 20, "WDC WD10EZEX-08WN4A0");
  plat::put_le16(page.data() + 2 * 82, 0x746B); // bit 0: S.M.A.R.T. feature set supported
  // The two values differ in bit 0 alone, which says whether S.M.A.R.T. is switched on. Word 82
  // above says only that the drive has it.
  plat::put_le16(page.data() + 2 * 85, smart_on ? 0x7469 : 0x7468);
  // This signature in the low byte of word 255 says that the high byte, 511, holds a checksum.
  // Sealing has to come last, as the sum covers the signature and every field before it.
  page[510] = 0xA5;
  seal(page, 511);
  return page;
}

TEST(DiskQuery, AtaIdentifyGivesSwappedStringsFlagsAndChecksChecksum) {
  auto page = identify_page(true);
  EXPECT_EQ(dq::ata_identify_checksum(page), dq::Checksum::Valid);
  auto id = dq::parse_ata_identify(page);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->model, "WDC WD10EZEX-08WN4A0");
  EXPECT_EQ(id->serial, "WD-ABC123");
  EXPECT_EQ(id->firmware, "81.00A81");
  EXPECT_TRUE(id->smart_supported);
  EXPECT_TRUE(id->smart_enabled);
  EXPECT_FALSE(dq::parse_ata_identify(identify_page(false))->smart_enabled);

  // Byte 60 lies inside the model text. Flipping one bit changes the sum by 0x20, so it can no
  // longer be 0, and the parser refuses the whole page instead of returning a damaged name.
  page[60] ^= 0x20; // one changed byte
  EXPECT_EQ(dq::ata_identify_checksum(page), dq::Checksum::Invalid);
  EXPECT_EQ(dq::parse_ata_identify(page).error().code, plat::kCrc);
  page[510] = 0; // older drives leave word 255 empty: nothing to check
  EXPECT_EQ(dq::ata_identify_checksum(page), dq::Checksum::Absent);
  EXPECT_TRUE(dq::parse_ata_identify(page));
  // One byte short of a page is a wrong size, reported as invalid data and not as a checksum
  // error.
  EXPECT_EQ(dq::parse_ata_identify(std::vector<uint8_t>(511)).error().code, plat::kInvalidData);
}

// One attribute together with its threshold, which a drive reports in two separate pages.
struct Entry {
  uint8_t id;
  uint16_t flags;
  uint8_t current, worst;
  uint64_t raw;
  uint8_t threshold;
};

// Writes the entries into a data page and a thresholds page, both sealed. Entries are 12 bytes
// each from byte 2 on, and nothing checks their number here: 30 of them end at byte 362, well
// before the checksum.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> smart_pages(const std::vector<Entry> &es) {
  std::vector<uint8_t> data(512, 0), thresholds(512, 0);
  plat::put_le16(data.data(), 0x0010); // revision
  plat::put_le16(thresholds.data(), 0x0010);
  for (size_t i = 0; i < es.size(); ++i) {
    // Entry i of the data page starts at 2 + 12 * i. With five entries the first is at byte 2 here
    // but at byte 50 in the thresholds page, so a parser that paired them by position would give
    // it the wrong threshold.
    uint8_t *e = data.data() + 2 + 12 * i;
    e[0] = es[i].id;
    plat::put_le16(e + 1, es[i].flags);
    e[3] = es[i].current;
    e[4] = es[i].worst;
    // The raw value is 48 bits, lowest byte first: 0x0123AB is stored as AB 23 01 00 00 00. Bits
    // above 47 are dropped.
    for (int b = 0; b < 6; ++b)
      e[5 + b] = static_cast<uint8_t>(es[i].raw >> (8 * b));
    // The thresholds page lists the ids in another order.
    uint8_t *t = thresholds.data() + 2 + 12 * (es.size() - 1 - i);
    t[0] = es[i].id;
    t[1] = es[i].threshold;
  }
  // Done after all the entries are in, since a later change to either page would make its checksum
  // wrong.
  seal(data, 511);
  seal(thresholds, 511);
  return {data, thresholds};
}

TEST(DiskQuery, SmartAttributesTakeTheirThresholdsById) {
  const std::vector<Entry> entries = {
      {5, 0x0033, 100, 100, 0x0000000000A0, 10}, // reallocated sectors, pre-failure
      {9, 0x0032, 95, 95, 0x0000000123AB, 0},    // power-on hours, advisory
      {194, 0x0022, 36, 50, 0x003200140024, 0},  // temperature: packed raw bytes
      {197, 0x0033, 9, 9, 0xFFFFFFFFFFFF, 10},   // pre-failure at its threshold
      {199, 0x003E, 200, 200, 0, 0},             //
  };
  auto [data, thresholds] = smart_pages(entries);
  auto attrs = dq::parse_smart_attributes(data, thresholds);
  ASSERT_TRUE(attrs) << attrs.error().text();
  ASSERT_EQ(attrs->size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(static_cast<int>(entries[i].id));
    const auto &a = (*attrs)[i];
    EXPECT_EQ(a.id, entries[i].id);
    EXPECT_EQ(a.flags, entries[i].flags);
    EXPECT_EQ(a.current, entries[i].current);
    EXPECT_EQ(a.worst, entries[i].worst);
    EXPECT_EQ(a.raw, entries[i].raw);
    EXPECT_EQ(a.threshold, entries[i].threshold);
    // Attribute 197 alone has a current value, 9, that is not above its threshold of 10. The
    // others stay above theirs, as 100 is above 10 and 36 above 0.
    EXPECT_EQ(a.failing(), entries[i].id == 197);
  }
  struct Bad {
    size_t page; // 0 data, 1 thresholds
    uint32_t code;
  } bad[] = {{0, plat::kCrc}, {1, plat::kCrc}};
  for (const auto &b : bad) {
    // Fresh copies for each case, so just one of the two pages is damaged and each checksum is
    // shown to be checked by itself.
    auto d = data, t = thresholds;
    (b.page == 0 ? d : t)[100] ^= 1;
    EXPECT_EQ(dq::parse_smart_attributes(d, t).error().code, b.code) << b.page;
  }
  // The size is checked too, and a short page gives a different error from a damaged one.
  EXPECT_EQ(dq::parse_smart_attributes(std::vector<uint8_t>(12), thresholds).error().code,
            plat::kInvalidData);
}

// Builds a 4096-byte controller page. Its texts are padded with blanks like ATA's but stand in
// reading order, without the byte swap.
std::vector<uint8_t> nvme_identify_page() {
  std::vector<uint8_t> page(4096, 0);
  plat::put_le16(page.data(), 0x144D);
  // The serial literal carries its own blanks up to the field's 20 bytes, the model is padded to
  // 40 below, and the firmware fills its 8 bytes exactly.
  const std::string sn = "S4EWNX0N123456      ", mn = "Samsung SSD 970 EVO Plus 1TB",
                    fr = "2B2QEXM7";
  std::copy(sn.begin(), sn.end(), page.begin() + 4);
  std::string model = mn;
  model.resize(40, ' ');
  std::copy(model.begin(), model.end(), page.begin() + 24);
  std::copy(fr.begin(), fr.end(), page.begin() + 64);
  return page;
}

TEST(DiskQuery, NvmeIdentifyAndHealthFields) {
  auto c = dq::parse_nvme_identify(nvme_identify_page());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->vendor_id, 0x144D);
  // The parser gives the text without its padding, so the 20-byte field comes back as 14
  // characters.
  EXPECT_EQ(c->serial, "S4EWNX0N123456");
  EXPECT_EQ(c->model, "Samsung SSD 970 EVO Plus 1TB");
  EXPECT_EQ(c->firmware, "2B2QEXM7");
  EXPECT_EQ(dq::parse_nvme_identify(std::vector<uint8_t>(512)).error().code, plat::kInvalidData);

  // The log is 512 bytes, with the single-byte and 16-bit fields first and the counters from byte
  // 32 on.
  std::vector<uint8_t> log(512, 0);
  log[0] = 0x04; // reliability degraded
  // The temperature is a 16-bit value in kelvin at the odd offset 1, so it has to be put together
  // from bytes.
  plat::put_le16(log.data() + 1, 310);
  log[3] = 100, log[4] = 10, log[5] = 3;
  // Each counter is 16 bytes wide. Only the low 8 are written here and the upper 8 stay zero, so
  // the values fit the 64-bit fields they are read into.
  plat::put_le64(log.data() + 32, 123456);
  plat::put_le64(log.data() + 48, 654321);
  plat::put_le64(log.data() + 112, 77);
  plat::put_le64(log.data() + 128, 4321);
  plat::put_le64(log.data() + 144, 12);
  plat::put_le64(log.data() + 160, 2);
  // Byte 184 is the lowest byte of the counter's upper half, so the value is 2 to the 64th.
  // Reading the low half alone would give 0; the parser has to give the largest 64-bit value
  // instead.
  log[176 + 8] = 1; // a counter beyond 64 bits
  auto h = dq::parse_nvme_health(log);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->critical_warning, 0x04);
  EXPECT_EQ(h->temperature_kelvin, 310);
  EXPECT_EQ(h->available_spare, 100);
  EXPECT_EQ(h->spare_threshold, 10);
  EXPECT_EQ(h->percentage_used, 3);
  EXPECT_EQ(h->data_units_read, 123456u);
  EXPECT_EQ(h->data_units_written, 654321u);
  EXPECT_EQ(h->power_cycles, 77u);
  EXPECT_EQ(h->power_on_hours, 4321u);
  EXPECT_EQ(h->unsafe_shutdowns, 12u);
  EXPECT_EQ(h->media_errors, 2u);
  EXPECT_EQ(h->error_log_entries, UINT64_MAX) << "saturated";
  // Too long is refused as well as too short: a page of the identify size is not taken for a
  // health log.
  EXPECT_EQ(dq::parse_nvme_health(std::vector<uint8_t>(4096)).error().code, plat::kInvalidData);
}

TEST(DiskQuery, PassThroughBlockAndItsAnswers) {
  // SAT's ATA PASS-THROUGH (16) for SMART READ DATA, as the standard lays it out.
  const std::array<uint8_t, 16> smart = {0x85, 0x08, 0x0E, 0, 0xD0, 0,    1,    0,
                                         0,    0,    0x4F, 0, 0xC2, 0xA0, 0xB0, 0};
  EXPECT_EQ(dq::ata_pass_through_16(dq::kAtaSmart, dq::kSmartReadData, dq::kSmartLbaMid,
                                    dq::kSmartLbaHigh),
            smart);
  // Sense data comes in two layouts. Starting with 0x70, the sense key is in byte 2 and the
  // additional code in byte 12; starting with 0x72, the key is in byte 1 and the additional code
  // and its qualifier are in bytes 2 and 3.
  const std::vector<uint8_t> fixed_illegal = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20};
  const std::vector<uint8_t> desc_recovered = {0x72, 0x01, 0x00, 0x1D};
  const std::vector<uint8_t> desc_aborted = {0x72, 0x0B, 0x00, 0x00};
  // This sense ends right after its key, so the judgement must not depend on the bytes that would
  // follow.
  const std::vector<uint8_t> medium_error = {0x70, 0, 0x03};
  // Status 2, check condition, is not a failure in itself; the sense key decides. Key 1 counts as
  // success, keys 5 and 0x0B mean the command is not supported, and key 3 is a device error. A
  // transfer that reports success but leaves 512 bytes undelivered counts as not supported,
  // because there is no page to parse.
  struct Case {
    const char *what;
    dq::ScsiAnswer answer;
    uint32_t code;
  } cases[] = {
      {"good", {0, 0, 0, {}, 0}, plat::kSuccess},
      {"good with sense flag", {0, 0, 0x08, {}, 0}, plat::kSuccess},
      {"recovered: ATA information", {2, 0, 0x08, desc_recovered, 0}, plat::kSuccess},
      {"illegal request", {2, 0, 0x08, fixed_illegal, 0}, plat::kNotSupported},
      {"aborted by the drive", {2, 0, 0x08, desc_aborted, 0}, plat::kNotSupported},
      {"no device behind", {0, 0x01, 0, {}, 0}, plat::kNotSupported},
      {"data missing", {0, 0, 0, {}, 512}, plat::kNotSupported},
      {"medium error", {2, 0, 0x08, medium_error, 0}, plat::kIoDevice},
      {"busy", {8, 0, 0, {}, 0}, plat::kIoDevice},
  };
  for (const auto &c : cases)
    EXPECT_EQ(dq::judge_pass_through(c.answer), c.code) << c.what;
}

TEST(DiskQuery, UdevEncodedTextsDecode) {
  // An escape is a backslash, an x and two hex digits in either case, and blanks at the end are
  // dropped after decoding. Anything incomplete stays as it stands: "\x2 " has one digit, "\xZZ"
  // has none, and the last backslash has nothing after it.
  struct Case {
    const char *encoded, *text;
  } cases[] = {
      {R"(Samsung\x20SSD\x20870\x20EVO\x201TB\x20\x20\x20)", "Samsung SSD 870 EVO 1TB"},
      {R"(a\x2fb\x5C)", "a/b\\"},
      {R"(bad\x2 \xZZ end\)", R"(bad\x2 \xZZ end\)"},
      {"", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(dq::udev_decode(c.encoded), c.text) << c.encoded;
}

// A test machine's pages reach the parsers through plat::storage as a real disk's would.
TEST(DiskQuery, MachinePagesParseThroughTheDisk) {
  const fs::path dir = fixture::fresh_dir("disk_query_machine");
  // The images are empty space of 1 MiB each. The tested pages come from machine.json, not from
  // the images.
  for (const char *image : {"d0.img", "d1.img"}) {
    std::ofstream(dir / image).close();
    fs::resize_file(dir / image, 1 << 20);
  }
  auto [data, thresholds] = smart_pages({{5, 0x0033, 100, 100, 0, 10}});
  std::vector<uint8_t> health(512, 0);
  plat::put_le16(health.data() + 1, 300);
  // Writes each byte as two digits with the high half first, so 0xA5 becomes "a5".
  auto hex = [](const std::vector<uint8_t> &b) {
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b)
      s += {digits[v >> 4], digits[v & 15]};
    return s;
  };
  // Disk 0 gets only ATA pages and disk 1 only NVMe pages, so each can also be asked for a page of
  // the kind it lacks.
  std::ofstream(dir / "machine.json")
      << R"({"time_scale": 0, "disks": [)"
      << R"({"image": "d0.img", "bus": "sata", "ata_identify": ")" << hex(identify_page(true))
      << R"(", "smart_data": ")" << hex(data) << R"(", "smart_thresholds": ")" << hex(thresholds)
      << R"("}, {"image": "d1.img", "bus": "nvme", "nvme_identify": ")" << hex(nvme_identify_page())
      << R"(", "nvme_health": ")" << hex(health) << R"("}]})";
  fixture::OnMachine on(dir);
  auto sata = plat::storage::Disk::open(0);
  ASSERT_TRUE(sata) << sata.error().text();
  auto id = dq::parse_ata_identify(*sata->ata_identify());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->serial, "WD-ABC123");
  auto attrs = dq::parse_smart_attributes(*sata->smart_data(), *sata->smart_thresholds());
  ASSERT_TRUE(attrs);
  ASSERT_EQ(attrs->size(), 1u);
  EXPECT_EQ(attrs->front().threshold, 10);
  // A page the disk does not have is reported as not supported, the same code the host's disks
  // give.
  EXPECT_EQ(sata->nvme_health().error().code, plat::kNotSupported);
  auto nvme = plat::storage::Disk::open(1);
  ASSERT_TRUE(nvme);
  EXPECT_EQ(dq::parse_nvme_identify(*nvme->nvme_identify())->model, "Samsung SSD 970 EVO Plus 1TB");
  EXPECT_EQ(dq::parse_nvme_health(*nvme->nvme_health())->temperature_kelvin, 300);
}

// Without a machine folder the host's disks are listed (under the test guard the loop devices
// the run admits, if any), and every question to a disk is answered or refused as "no
// S.M.A.R.T.", never failed: a virtual disk takes no ATA commands, and a user without rights
// to send them gets the same answer.
TEST(DiskQuery, HostDisksListWithoutErrors) {
  const char *saved = std::getenv("DUPLORA_MACHINE");
  // The text is copied at once, because the pointer from getenv may not survive a later change to
  // the environment. Afterwards the pointer serves only to tell whether the variable was set.
  const std::string saved_text = saved ? saved : "";
  fixture::OnHost host_mode;
  auto machine = plat::current_machine();
  ASSERT_TRUE(machine) << machine.error().text();
  EXPECT_TRUE((*machine)->is_host);
  const int count = plat::storage::disk_count();
  EXPECT_EQ(static_cast<size_t>(count), (*machine)->disks.size());
  int opened = 0;
  for (int n = 0; n < count; ++n) {
    SCOPED_TRACE((*machine)->disks[static_cast<size_t>(n)].path.string());
    auto disk = plat::storage::Disk::open(n);
    // Missing rights are the one accepted reason for a disk not to open; such a disk is left out
    // of the count of opened ones.
    if (!disk) {
      EXPECT_EQ(disk.error().code, plat::kAccessDenied) << disk.error().text();
      continue; // the device node is not this user's to open
    }
    ++opened;
    const auto who = disk->identity();
    // Any one of a model, a serial number or a known bus is enough, since virtual disks often lack
    // some of them.
    EXPECT_FALSE(who.model.empty() && who.serial.empty() && who.bus == plat::BusType::Unknown)
        << "some identity";
    auto smart = disk->smart_data();
    // A disk that delivers its S.M.A.R.T. data must deliver the thresholds too, and the two pages
    // must parse together. Otherwise the only accepted refusal is kNotSupported.
    if (smart) {
      auto thresholds = disk->smart_thresholds();
      ASSERT_TRUE(thresholds) << thresholds.error().text();
      auto attrs = dq::parse_smart_attributes(*smart, *thresholds);
      EXPECT_TRUE(attrs) << attrs.error().text();
    } else {
      EXPECT_EQ(smart.error().code, plat::kNotSupported) << smart.error().text();
    }
    // All three queries are made while the list is built, before the first result is looked at.
    for (auto page : {disk->ata_identify(), disk->nvme_identify(), disk->nvme_health()}) {
      if (!page) {
        EXPECT_EQ(page.error().code, plat::kNotSupported) << page.error().text();
      }
    }
  }
  std::cout << "host disks: " << count << ", opened: " << opened << "\n";
  // A device that takes no ATA or NVMe commands at all (here a plain file, which any user
  // may open) answers every host query as "no S.M.A.R.T.".
  const fs::path dir = fixture::fresh_dir("disk_query_silent");
  std::ofstream(dir / "silent.img") << std::string(4096, '\0');
  auto silent = plat::File::open(dir / "silent.img", plat::FileAccess::Read);
  ASSERT_TRUE(silent);
  // The descriptor still belongs to `silent`, which has to stay open until the loop below is done.
  const int fd = silent->descriptor();
  // The host queries are called directly on the descriptor here, so the refusals come from them
  // and not from the disk layer above.
  for (auto page : {dq::host_ata_identify(fd), dq::host_smart_page(fd, dq::kSmartReadData),
                    dq::host_nvme_identify(fd), dq::host_nvme_health(fd)}) {
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().code, plat::kNotSupported) << page.error().text();
  }
  if (saved)
    ::setenv("DUPLORA_MACHINE", saved_text.c_str(), 1);
  plat::reset_machine();
}

} // namespace
