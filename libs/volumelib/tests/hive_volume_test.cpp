// Hive, SYSTEM, boot.ini and BCD edits made on files of an NTFS volume through the library,
// read back with ntfscat and checked with hivexregedit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "hive_test_util.h"
#include "image_host.h"
#include "libs/volumelib/bcd_edit.h"
#include "libs/volumelib/hive_engine.h"
#include "libs/volumelib/system_hive_edit.h"
#include "ntfs_fixture.h"
#include "testing/disk_image.h"
#include "testing/volumes.h"

namespace {

namespace fs = std::filesystem;
using hivetest::Bytes;

const char *const kSystem = "C:\\Windows\\System32\\config\\SYSTEM";
// Partition 2 is named twice, in the default line and in the first system line; partition 3 is
// named once. The text ends right after its last line, so there is no blank room to grow into.
const std::string kBootIni =
    "[boot loader]\r\ntimeout=30\r\n"
    "default=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS\r\n"
    "[operating systems]\r\n"
    "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"Windows XP\" /fastdetect\r\n"
    "multi(0)disk(0)rdisk(0)partition(3)\\WINDOWS=\"Other\" /fastdetect\r\n";

// The MBR and GPT identities the stores name before the copy.
// boot.ini with blank lines after its last line: room for longer partition numbers.
const std::string kRoomyIni = kBootIni + "\r\n\r\n";
const uint32_t kOldSig = 0xA1B2C3D4, kNewSig = 0x01020304;
// The old offset is 1 MiB, sector 2048, and the new one is 101 MiB.
const uint64_t kOldOffset = 1048576, kNewOffset = 105906176;
// Puts the signature into the first 4 of the 16 identity bytes and leaves the other 12 zero.
Bytes mbr_disk(uint32_t sig) {
  Bytes b(16, 0);
  std::memcpy(b.data(), &sig, 4);
  return b;
}
// The start offset in bytes fills the first 8 of the 16 identity bytes; the rest stay zero.
Bytes mbr_part(uint64_t offset) {
  Bytes b(16, 0);
  std::memcpy(b.data(), &offset, 8);
  return b;
}

// An empty image path means that building the volume failed. Then why holds the reason, and skip
// tells whether a test should be skipped instead of failed.
struct Fixture {
  fs::path image;
  std::map<std::string, Bytes> files; // volume path with '/' -> bytes
  std::string why;
  bool skip = false;
};

std::string text(const Bytes &b) { return std::string(b.begin(), b.end()); }

// Builds the volume once per process, on the first call, and hands out the same result afterwards.
// Tests must not write to it; SetUp gives them a copy.
const Fixture &fixture_volume() {
  static Fixture f = [] {
    Fixture r;
    voltest::HostScope host;
    auto hive = [&](const std::string &name, const std::string &prefix, const std::string &reg) {
      Bytes b = hivetest::make_hive(name, prefix, reg, &r.why, &r.skip);
      return b;
    };
    Bytes system = hive("SYSTEM", "HKEY_LOCAL_MACHINE\\SYSTEM", hivetest::system_reg());
    // Returning early leaves the image path empty, which is how SetUp learns of the failure.
    if (system.empty())
      return r;
    Bytes mbr_bcd =
        hive("BCDMBR", "HKEY_LOCAL_MACHINE\\BCD00000000",
             hivetest::bcd_reg(3, mbr_part(kOldOffset), true, mbr_disk(kOldSig), ".exe"));
    Bytes gpt_bcd = hive(
        "BCDGPT", "HKEY_LOCAL_MACHINE\\BCD00000000",
        hivetest::bcd_reg(15, hivetest::identity(0x10), false, hivetest::identity(0x50), ".efi"));
    if (mbr_bcd.empty() || gpt_bcd.empty())
      return r;
    // A dirty SYSTEM whose .LOG1 holds a newer Select\Current, and one with no log.
    uint32_t seq;
    std::memcpy(&seq, system.data() + 4, 4);
    uint32_t bins;
    std::memcpy(&bins, system.data() + 0x28, 4);
    Bytes newer = system;
    {
      hive_image *h = hive_open(newer.data(), static_cast<uint32_t>(newer.size()));
      // The registry text has 1 for Current, so a 7 read later can have come from the log alone.
      uint32_t seven = 7;
      hive_set_value(h, "\\Select", "Current", kRegDword, &seven, 4);
      hive_close(h);
    }
    Bytes dirty = system;
    // Announces a write numbered seq + 1 that the bins do not hold; the log made below carries
    // exactly that entry.
    hivetest::set_sequences(dirty, seq + 1, seq);
    // A SYSTEM whose value's data reference names the value's own cell.
    Bytes damaged = system;
    {
      const char *params = "\\ControlSet001\\Services\\volguard\\Parameters";
      hive_image *h = hive_open(damaged.data(), static_cast<uint32_t>(damaged.size()));
      // Label is a string long enough to have a data cell of its own, so the field changed here
      // really is a reference.
      hivetest::point_value_data(h, params, "Label",
                                 hive_find_value(h, hive_lookup(h, 0, params, 0, 0), "Label"));
      hive_close(h);
    }
    Bytes log = hivetest::make_log(
        dirty, {hivetest::LogEntry{seq + 1, bins, hivetest::changed_pages(system, newer)}});
    // Dirty and Broken hold the same SYSTEM bytes. The log beside the first one is the whole
    // difference between them.
    r.files = {{"Windows/System32/config/SYSTEM", system},
               {"Dirty/SYSTEM", dirty},
               {"Dirty/SYSTEM.LOG1", log},
               {"Broken/SYSTEM", dirty},
               {"Damaged/SYSTEM", damaged},
               {"boot.ini", Bytes(kBootIni.begin(), kBootIni.end())},
               {"roomy.ini", Bytes(kRoomyIni.begin(), kRoomyIni.end())},
               {"Boot/BCD", mbr_bcd},
               {"EFI/Microsoft/Boot/BCD", gpt_bcd},
               {"Boot/bootstat.dat", Bytes(64, 0)}};
    fixture::VolumeContent content;
    content.kind = fixture::FsKind::Ntfs;
    content.label = "HIVES";
    for (const auto &[path, bytes] : r.files)
      content.entries.push_back(fixture::file_entry(path, text(bytes)));
    // The process id keeps test processes that run side by side out of each other's folders.
    fs::path dir = fixture::fresh_dir("hive_volume_" + std::to_string(::getpid()));
    r.image = dir / "ntfs.img";
    auto st = fixture::make_volume_file(r.image, 64ull << 20, 512, 2048, content);
    if (!st.ok()) {
      r.why = st.error().text();
      r.skip = st.error().code == plat::kNotSupported;
      // The path was set before the volume was made, so it has to be cleared again for SetUp to
      // see the failure.
      r.image.clear();
    }
    return r;
  }();
  return f;
}

// Edits go through the library on the handle of disk, while results are read from the image file
// by outside tools. A mistake in the library's own reading therefore cannot hide a mistake in its
// writing.
class HiveVolume : public ::testing::Test {
protected:
  voltest::HostScope host;
  std::unique_ptr<voltest::ImageDisk> disk;
  fs::path image;
  const Fixture *fx = nullptr;

  // Also called by hand within a test to start over with an unedited volume; it then replaces both
  // image and disk.
  void SetUp() override {
    fx = &fixture_volume();
    if (fx->image.empty()) {
      if (fx->skip)
        GTEST_SKIP() << fx->why;
      FAIL() << fx->why;
    }
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = fixture::fresh_dir(std::string("hive_volume_") + std::to_string(::getpid()) +
                                      "_" + info->name());
    image = dir / "copy.img";
    // The copy protects the shared fixture from the test's writes, and keeping it sparse avoids
    // storing the empty parts of the 64 MiB volume.
    fixture::run_tool({"cp", "--sparse=always", fx->image.string(), image.string()});
    disk = std::make_unique<voltest::ImageDisk>(image);
  }

  // Takes the path with forward slashes and without a drive, as the keys of Fixture::files have
  // it.
  Bytes cat(const std::string &rel) {
    std::string out;
    EXPECT_TRUE(voltest::ntfscat(image, {"/" + rel}, &out)) << rel;
    return Bytes(out.begin(), out.end());
  }
  std::map<std::string, std::string> exported(const Bytes &hive) {
    std::map<std::string, std::string> keys;
    std::string out;
    EXPECT_TRUE(hivetest::export_hive(hive, &keys, &out)) << out;
    return keys;
  }
  // Checks an edited hive: readable by hivex without a warning, a right checksum, and exactly
  // the keys in `changed` differing from the original.
  std::map<std::string, std::string> check_hive(const std::string &rel,
                                                std::vector<std::string> changed) {
    Bytes after = cat(rel);
    // These edits work within the space the hive file already has, so its length must stay the
    // same.
    EXPECT_EQ(after.size(), fx->files.at(rel).size());
    uint32_t sum;
    std::memcpy(&sum, after.data() + 0x1FC, 4);
    EXPECT_EQ(sum, hivetest::checksum_of(after));
    EXPECT_TRUE(hivetest::hivexsh_clean(after));
    auto keys = exported(after);
    // Compares with the fixture's bytes, not with the state before the latest call. After several
    // edits, changed has to name the keys of all of them.
    auto diff = hivetest::changed_keys(exported(fx->files.at(rel)), keys);
    // changed_keys does not return one sorted list, and callers write theirs in any order, so both
    // are sorted before the comparison.
    std::sort(diff.begin(), diff.end());
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(diff, changed);
    return keys;
  }
  void *h() { return disk->handle(); }
};

TEST_F(HiveVolume, SetValueRewritesTheHiveFile) {
  // The value holds 4 bytes in the fixture. With 512 it no longer fits its old place, so the hive
  // has to find room for a new data cell.
  Bytes config(512);
  for (size_t i = 0; i < config.size(); ++i)
    config[i] = static_cast<uint8_t>(i * 13);
  ASSERT_EQ(hive_file_set_value(h(), 0, kSystem,
                                "\\ControlSet001\\Services\\volguard\\Parameters\\",
                                "ProtectorConfig", kRegBinary, config.data(), 512),
            1);
  auto keys = check_hive("Windows/System32/config/SYSTEM",
                         {"\\ControlSet001\\Services\\volguard\\Parameters"});
  EXPECT_NE(keys["\\ControlSet001\\Services\\volguard\\Parameters"].find(
                hivetest::export_line("ProtectorConfig", kRegBinary, config)),
            std::string::npos);
  // A value that does not exist is not created and the file is not written.
  uint64_t writes = disk->writes;
  // The value sits one level deeper, under Parameters. The key named here exists but does not have
  // it, so the result is 0.
  EXPECT_EQ(hive_file_set_value(h(), 0, kSystem, "\\ControlSet002\\Services\\volguard\\",
                                "ProtectorConfig", kRegBinary, config.data(), 512),
            0);
  EXPECT_EQ(disk->writes, writes);
  // A null path means there is nothing to do: the call reports success without touching the other
  // arguments, which are all invalid here.
  EXPECT_EQ(hive_file_set_value(h(), 0xFFFFFFFF, nullptr, nullptr, nullptr, 0xFFFFFFFF, nullptr,
                                0xFFFFFFFF),
            1);
  // Reading back through the library.
  uint8_t buf[600];
  // On the way in len is the room in buf; on the way out it is the length of the value.
  uint32_t type = 0, len = sizeof buf;
  ASSERT_EQ(hive_file_get_value(h(), 0, kSystem, "\\ControlSet001\\Services\\volguard\\Parameters",
                                "ProtectorConfig", buf, &type, &len),
            1);
  EXPECT_EQ(len, 512u);
  EXPECT_EQ(std::memcmp(buf, config.data(), 512), 0);
  uint32_t subkeys = 0, values = 0;
  ASSERT_EQ(hive_file_key_counts(h(), 0, kSystem, "\\ControlSet001\\Services", &subkeys, &values),
            1);
  // The four are disk, volguard, Tcpip and DiffLedger.
  EXPECT_EQ(subkeys, 4u);
  ASSERT_EQ(hive_file_set_flag(h(), 0, kSystem, "\\ControlSet002\\Services\\volguard\\Parameters",
                               "Enabled", 1),
            1);
  // Both keys are listed, because the comparison is with the fixture and the first edit is still
  // in the file.
  keys = check_hive("Windows/System32/config/SYSTEM",
                    {"\\ControlSet001\\Services\\volguard\\Parameters",
                     "\\ControlSet002\\Services\\volguard\\Parameters"});
  // The flag is stored as text: the number 1 becomes the string "1" with its terminating zero, in
  // place of "0".
  EXPECT_NE(keys["\\ControlSet002\\Services\\volguard\\Parameters"].find(
                hivetest::export_line("Enabled", kRegSz, hivetest::wide("1"))),
            std::string::npos);
  EXPECT_EQ(volume_file_exists(h(), 0, "C:\\boot.ini"), 1);
  EXPECT_EQ(volume_file_exists(h(), 0, "C:\\nothere.ini"), 0);
  // Runs after the loads, edits and failed calls above, so a block kept by any of them would show
  // here.
  EXPECT_EQ(voltest::HostScope::live_blocks, 0);
}

TEST_F(HiveVolume, DirtyHiveIsReplayedBeforeTheEdit) {
  const char *path = "C:\\Dirty\\SYSTEM";
  uint32_t two = 2;
  // Start is already 2 in the fixture, so this call must write the replayed hive although its own
  // value brings no change.
  ASSERT_EQ(hive_file_set_value(h(), 0, path, "\\ControlSet001\\Services\\Tcpip", "Start",
                                kRegDword, &two, 4),
            1);
  Bytes after = cat("Dirty/SYSTEM");
  uint32_t a, b;
  std::memcpy(&a, after.data() + 4, 4);
  std::memcpy(&b, after.data() + 8, 4);
  // Equal sequence numbers mark the hive as complete again, so the log will not be replayed a
  // second time.
  EXPECT_EQ(a, b);
  auto keys = exported(after);
  // Both the log's change and the edit are there.
  EXPECT_NE(keys["\\Select"].find("\"Current\"=dword:00000007"), std::string::npos);
  EXPECT_NE(keys["\\ControlSet001\\Services\\Tcpip"].find("dword:00000002"), std::string::npos);
  EXPECT_TRUE(hivetest::hivexsh_clean(after));
}

TEST_F(HiveVolume, DirtyHiveWithoutLogsIsRefused) {
  // The traces are shared by the whole process; clearing them makes sure that a message found
  // below comes from this test.
  voltest::HostScope::traces.clear();
  uint32_t two = 2;
  EXPECT_EQ(hive_file_set_value(h(), 0, "C:\\Broken\\SYSTEM", "\\ControlSet001\\Services\\Tcpip",
                                "Start", kRegDword, &two, 4),
            0);
  EXPECT_EQ(hive_file_repair(h(), 0, "C:\\Broken\\SYSTEM"), 0);
  // Neither the refused edit nor the refused repair may leave a partial write, so the file is
  // compared byte for byte.
  EXPECT_EQ(cat("Broken/SYSTEM"), fx->files.at("Broken/SYSTEM"));
  bool logged = false;
  for (const auto &t : voltest::HostScope::traces)
    logged |= t.find("cannot be replayed") != std::string::npos;
  EXPECT_TRUE(logged);
  // Repair alone replays the log, with no value to set. The same call failed on the same hive
  // bytes above, where no log lay beside them.
  EXPECT_EQ(hive_file_repair(h(), 0, "C:\\Dirty\\SYSTEM"), 1);
  Bytes repaired = cat("Dirty/SYSTEM");
  EXPECT_NE(exported(repaired)["\\Select"].find("\"Current\"=dword:00000007"), std::string::npos);
}

TEST_F(HiveVolume, DamagedHiveIsRefusedUnchanged) {
  voltest::HostScope::traces.clear();
  const char *path = "C:\\Damaged\\SYSTEM";
  const char *params = "\\ControlSet001\\Services\\volguard\\Parameters";
  // The 15 bytes are the 14 characters and the terminating zero.
  EXPECT_EQ(hive_file_set_value(h(), 0, path, params, "Label", kRegSz, "a longer label", 15), 0);
  // Enabled itself is sound, and the damage is in Label beside it. The edit is refused all the
  // same, so the check reaches beyond the value being set.
  EXPECT_EQ(hive_file_set_flag(h(), 0, path, params, "Enabled", 1), 0);
  EXPECT_EQ(hive_file_repair(h(), 0, path), 0);
  EXPECT_EQ(cat("Damaged/SYSTEM"), fx->files.at("Damaged/SYSTEM"));
  bool logged = false;
  for (const auto &t : voltest::HostScope::traces)
    logged |= t.find("SYSTEM is damaged; the hive is left unchanged") != std::string::npos;
  EXPECT_TRUE(logged);
  // Reading is no edit: the undamaged values still read.
  uint8_t data[64];
  uint32_t type = 0, length = sizeof data;
  EXPECT_EQ(hive_file_get_value(h(), 0, path, "\\Select", "Current", data, &type, &length), 1);
}

TEST_F(HiveVolume, MountedDevicesMoveInBothForms) {
  const std::string rel = "Windows/System32/config/SYSTEM";
  const std::string key = "\\MountedDevices";
  const Bytes new_guid = hivetest::identity(0xE0);
  // C: and E: both carry the old identity, so a single call has to change two records.
  ASSERT_EQ(mounteddevices_replace_gpt(h(), 0, kSystem, 0, 0, hivetest::kGptOld, new_guid.data()),
            1);
  auto keys = check_hive(rel, {key});
  Bytes gpt = {'D', 'M', 'I', 'O', ':', 'I', 'D', ':'};
  gpt.insert(gpt.end(), new_guid.begin(), new_guid.end());
  Bytes old_gpt = {'D', 'M', 'I', 'O', ':', 'I', 'D', ':'};
  old_gpt.insert(old_gpt.end(), hivetest::kGptOld, hivetest::kGptOld + 16);
  for (const char *letter : {"\\DosDevices\\C:", "\\DosDevices\\E:"})
    EXPECT_NE(keys[key].find(hivetest::export_line(letter, kRegBinary, gpt)), std::string::npos)
        << letter;
  // H: names another partition; it, the volume-name record and the MBR records stay.
  Bytes other_gpt = old_gpt;
  // Index 23 is the last identity byte: 8 bytes of prefix, then byte 15 of the 16.
  other_gpt[23] ^= 0x01;
  EXPECT_NE(keys[key].find(hivetest::export_line("\\DosDevices\\H:", kRegBinary, other_gpt)),
            std::string::npos);
  // This record carries the same old identity as C:, so it is told apart by its name and not by
  // its data.
  EXPECT_NE(keys[key].find(hivetest::export_line(
                "\\??\\Volume{0a0b0c0d-0000-0000-0000-000000000001}", kRegBinary, old_gpt)),
            std::string::npos);

  uint32_t old_sig = hivetest::kMbrSig, new_sig = 0xCAFEF00D;
  // Signature and offset must both match for a record to move. D: matches both; F: has the same
  // signature at offset 5242880 and stays.
  ASSERT_EQ(mounteddevices_replace_mbr(h(), 0, kSystem, hivetest::kMbrOffset, 0x7E00000, &old_sig,
                                       &new_sig),
            1);
  keys = check_hive(rel, {key});
  Bytes mbr(12);
  // Builds the expected record: signature in bytes 0 to 3, offset in bytes 4 to 11.
  std::memcpy(mbr.data(), &new_sig, 4);
  uint64_t off = 0x7E00000;
  std::memcpy(mbr.data() + 4, &off, 8);
  EXPECT_NE(keys[key].find(hivetest::export_line("\\DosDevices\\D:", kRegBinary, mbr)),
            std::string::npos)
      << keys[key];
  // F: is another partition of the old disk: unchanged.
  EXPECT_EQ(keys[key].find(hivetest::export_line("\\DosDevices\\F:", kRegBinary, mbr)),
            std::string::npos);
  // The MBR call must leave alone what the GPT call wrote to this record earlier.
  EXPECT_NE(keys[key].find(hivetest::export_line("\\DosDevices\\C:", kRegBinary, gpt)),
            std::string::npos);

  ASSERT_EQ(mounteddevices_clear(h(), 0, kSystem), 1);
  keys = check_hive(rel, {key});
  // Clearing removes the values and keeps the key, which therefore exports with empty text.
  EXPECT_EQ(keys[key], "");
  ASSERT_EQ(mounteddevices_clear(h(), 0, kSystem), 1); // nothing left: still written, 1
  // A missing file is a failure, unlike a key that is already empty.
  EXPECT_EQ(mounteddevices_clear(h(), 0, "C:\\Windows\\System32\\config\\NOPE"), 0);
}

TEST_F(HiveVolume, DiffLedgerAndBootStat) {
  ASSERT_EQ(diffledger_clear_info(h(), 0, kSystem), 1);
  auto keys =
      check_hive("Windows/System32/config/SYSTEM", {"\\ControlSet001\\Services\\DiffLedger"});
  // The value keeps its 36 bytes and its type; the 0x5A filler becomes zeros.
  EXPECT_NE(keys["\\ControlSet001\\Services\\DiffLedger"].find(
                hivetest::export_line("BrevaneDriver_Info", kRegBinary, Bytes(36, 0))),
            std::string::npos);
  ASSERT_EQ(bootstat_reset(h(), 0, "C:\\Boot\\bootstat.dat"), 1);
  Bytes want(64, 0);
  // The reset file is zero apart from byte 11. Its length stays 64, as the comparison of whole
  // vectors also shows.
  want[11] = 1;
  EXPECT_EQ(cat("Boot/bootstat.dat"), want);
  EXPECT_EQ(bootstat_reset(h(), 0, "C:\\Boot\\none.dat"), 0);
  uint8_t *loaded = nullptr;
  // Returns the length in bytes and allocates the buffer. The caller owns it and gives it back
  // with ntfs_free.
  ASSERT_EQ(volume_load_file(h(), 0, "C:\\boot.ini", &loaded), kBootIni.size());
  EXPECT_EQ(std::string(reinterpret_cast<char *>(loaded), kBootIni.size()), kBootIni);
  ntfs_free(loaded);
}

TEST_F(HiveVolume, BootIniRenumbersOnlyTheFirstPathsNumber) {
  struct Case {
    int number;
    int result;
    std::string expect; // empty: unchanged
  } cases[] = {
      {1, 1, "partition(1)\\WINDOWS\r\n[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)"},
      {2, 1, ""},  // already named: not written
      {12, 0, ""}, // a longer number and no blank room at the end: refused, unchanged
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.number);
    // Gives each case an unedited volume; otherwise the second case would find the 1 written by
    // the first.
    SetUp();
    uint64_t writes = disk->writes;
    EXPECT_EQ(bootini_set_partition(h(), 0, "C:\\boot.ini", c.number), c.result);
    std::string after = text(cat("boot.ini"));
    // Checked first and fatally, because the edit has to fit into the file as it stands.
    ASSERT_EQ(after.size(), kBootIni.size());
    if (c.expect.empty()) {
      EXPECT_EQ(after, kBootIni);
      // Covers both unchanged cases: the number already there and the one without room. Writing
      // the same bytes again would also be caught.
      EXPECT_EQ(disk->writes, writes);
    } else {
      // The expected text runs from the default line into the first system line, so it is found
      // when both numbers were changed.
      EXPECT_NE(after.find(c.expect), std::string::npos) << after;
      EXPECT_NE(after.find("partition(3)\\WINDOWS=\"Other\""), std::string::npos);
      EXPECT_EQ(after.find("partition(2)"), std::string::npos);
    }
  }
  // With a null path there is nothing to do, and the call reports success as the hive functions
  // do.
  EXPECT_EQ(bootini_set_partition(nullptr, 0xFFFFFFFF, nullptr, -1), 1);
  // With blank room at the end a number of two digits is written whole, the rest kept.
  ASSERT_EQ(bootini_set_partition(h(), 0, "C:\\roomy.ini", 12), 1);
  std::string want = kBootIni;
  // The loop ends because "partition(12)" does not contain "partition(2)".
  for (size_t at = want.find("partition(2)"); at != std::string::npos;
       at = want.find("partition(2)"))
    want.replace(at, 12, "partition(12)");
  want += "\r\n"; // two bytes more text, two blank bytes fewer
  EXPECT_EQ(text(cat("roomy.ini")), want);
  // Back to one digit: the file keeps its size with a space at its end.
  ASSERT_EQ(bootini_set_partition(h(), 0, "C:\\roomy.ini", 4), 1);
  std::string back = text(cat("roomy.ini"));
  EXPECT_EQ(back.size(), kRoomyIni.size());
  EXPECT_NE(back.find("rdisk(0)partition(4)\\WINDOWS=\"Windows XP\""), std::string::npos);
  EXPECT_EQ(back.find("partition(12)"), std::string::npos);
}

// Element data as hivex exports it for the key of one object's element.
std::string element_line(const Bytes &data, uint32_t type = kRegBinary) {
  // The fixture gives an element key a single value, so this line with its line end is the key's
  // whole exported text and can be compared with ==, not searched for.
  return hivetest::export_line("Element", type, data) + "\n";
}
std::string elements_key(const std::string &guid, const char *type) {
  return "\\Objects\\" + guid + "\\Elements\\" + type;
}
// Both identifiers must stay equal to the ones bcd_reg writes. With a different one, the lookup in
// the exported map would yield empty text.
const std::string kRecovery = "{0ce4991b-e6b3-4b16-b23c-5e0d9250e5d9}";
const std::string kSdi = "{7619dcc8-fafe-11d9-b411-000476eba25f}";

TEST_F(HiveVolume, BcdChangeDeviceMovesMbrElements) {
  ASSERT_EQ(bcd_change_device(h(), 0, "C:\\Boot\\BCD", kOldSig, kOldOffset, kNewSig, kNewOffset),
            1);
  std::vector<std::string> changed = {
      elements_key(hivetest::kBootMgr, "11000001"), elements_key(kRecovery, "11000001"),
      elements_key(kRecovery, "21000001"), elements_key(kSdi, "31000003")};
  // Adds two elements for each of three loaders to the four above, ten keys in all. Loader 0
  // belongs here too, since its disk signature moves although its partition does not.
  for (int i = 0; i < 3; ++i)
    for (const char *t : {"11000001", "21000001"})
      changed.push_back(elements_key(hivetest::loader_guid(i), t));
  auto keys = check_hive("Boot/BCD", changed);
  // Built by the same helper as the fixture with new identities, so a changed byte elsewhere in
  // the element fails the comparison.
  Bytes moved = hivetest::device_element(mbr_part(kNewOffset), true, mbr_disk(kNewSig));
  EXPECT_EQ(keys[elements_key(hivetest::loader_guid(1), "11000001")], element_line(moved));
  // The first loader names another partition of the disk: only the signature moves.
  EXPECT_EQ(
      keys[elements_key(hivetest::loader_guid(0), "21000001")],
      element_line(hivetest::device_element(hivetest::identity(0xC0), true, mbr_disk(kNewSig))));
  // Nested form: the RAM disk's inner device moves, the outer bytes stay.
  EXPECT_EQ(keys[elements_key(kRecovery, "11000001")],
            element_line(hivetest::nested_element(mbr_part(kNewOffset), mbr_disk(kNewSig))));
  // Run again with the new signature already in place but an old offset left: it is fixed.
  ASSERT_EQ(bcd_change_device(h(), 0, "C:\\Boot\\BCD", kOldSig, kNewOffset, kNewSig, kOldOffset),
            1);
  // The offset went back to the old one while the signature stayed new, so elements already on the
  // new disk are still searched for the offset.
  keys = exported(cat("Boot/BCD"));
  EXPECT_EQ(keys[elements_key(hivetest::loader_guid(2), "21000001")],
            element_line(hivetest::device_element(mbr_part(kOldOffset), true, mbr_disk(kNewSig))));
  EXPECT_EQ(
      bcd_change_device(h(), 0xFFFFFFFF, nullptr, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF),
      1);
  // A path that does not exist gives 0, unlike the null path above, which gives 1.
  EXPECT_EQ(bcd_change_device(h(), 0, "C:\\Boot\\NOPE", kOldSig, kOldOffset, kNewSig, kNewOffset),
            0);
}

TEST_F(HiveVolume, BcdIdentityReplacementThroughoutTheStore) {
  const char *path = "C:\\EFI\\Microsoft\\Boot\\BCD";
  Bytes zero(16, 0);
  uint64_t writes = disk->writes;
  EXPECT_EQ(
      hive_replace_guid_pairs(h(), 0, path, zero.data(), zero.data(), zero.data(), zero.data()),
      0u);
  EXPECT_EQ(disk->writes, writes);
  // The result counts replaced identities, not elements, so an element naming both disk and
  // partition counts twice: 34 disks and 32 partitions make 66.
  Bytes old_disk = hivetest::identity(0x50), old_part = hivetest::identity(0x10);
  Bytes new_disk = hivetest::identity(0x90), new_part = hivetest::identity(0xA0);
  // 15 loaders x 2 elements, the boot manager, the SDI device and two nested elements name
  // the disk; all but the first loader's two elements name the partition.
  EXPECT_EQ(hive_replace_guid_pairs(h(), 0, path, old_disk.data(), old_part.data(), new_disk.data(),
                                    new_part.data()),
            (30u + 1 + 1 + 2) + (28u + 1 + 1 + 2));
  auto keys = exported(cat("EFI/Microsoft/Boot/BCD"));
  // Loader 14 is the last of the fifteen, so this also shows that the replacement reaches the end
  // of a long list.
  EXPECT_EQ(keys[elements_key(hivetest::loader_guid(14), "11000001")],
            element_line(hivetest::device_element(new_part, false, new_disk)));
  EXPECT_EQ(keys[elements_key(kRecovery, "21000001")],
            element_line(hivetest::nested_element(new_part, new_disk)));
  // An identity that occurs nowhere in the store gives a count of 0.
  Bytes nowhere = hivetest::identity(0x33);
  EXPECT_EQ(hive_replace_guid_pairs(h(), 0, path, nowhere.data(), nowhere.data(), new_disk.data(),
                                    new_part.data()),
            0u);
  Bytes after = cat("EFI/Microsoft/Boot/BCD");
  uint32_t sum;
  std::memcpy(&sum, after.data() + 0x1FC, 4);
  // The replacement changes bytes throughout the hive, and the base block checksum must still be
  // right afterwards.
  EXPECT_EQ(sum, hivetest::checksum_of(after));
}

TEST_F(HiveVolume, BcdDisplayDevicesAndDefaultOfALongList) {
  const char *path = "C:\\EFI\\Microsoft\\Boot\\BCD";
  std::vector<uint8_t> ids(16 * 32);
  // Fills one 16-byte partition identity per entry in display order and returns the number of
  // entries, here 15 of 32 slots.
  ASSERT_EQ(bcd_get_display_devices(h(), 0, path, ids.data(), 32), 15u);
  // Slot 0 belongs to loader 0, the one loader on another partition; slot 14 belongs to the last
  // loader, on the common partition.
  EXPECT_TRUE(std::equal(ids.begin(), ids.begin() + 16, hivetest::identity(0xC0).begin()));
  EXPECT_TRUE(
      std::equal(ids.begin() + 16 * 14, ids.begin() + 16 * 15, hivetest::identity(0x10).begin()));
  EXPECT_EQ(bcd_get_display_devices(h(), 0, path, ids.data(), 4), 4u); // capacity kept

  uint8_t *image = nullptr;
  uint64_t size = volume_load_file(h(), 0, path, &image);
  ASSERT_GT(size, 0u);
  uint8_t out[16];
  // The filler matches no identity used here, so an output that was not written would fail the
  // comparison.
  std::memset(out, 0xEE, 16);
  bcd_get_default_device(image, static_cast<uint32_t>(size), out);
  // The default is loader 1, which is on the common partition.
  EXPECT_TRUE(std::equal(out, out + 16, hivetest::identity(0x10).begin()));
  Bytes before(image, image + size);
  Bytes unknown = hivetest::identity(0x44);
  // No loader is on this partition, so the call returns 0 and must leave the image as it was.
  EXPECT_EQ(bcd_set_default_by_device(image, static_cast<uint32_t>(size), unknown.data()), 0);
  EXPECT_EQ(Bytes(image, image + size), before);
  Bytes first = hivetest::identity(0xC0);
  ASSERT_EQ(bcd_set_default_by_device(image, static_cast<uint32_t>(size), first.data()), 1);
  auto keys = exported(Bytes(image, image + size));
  // The form working on memory stores the GUID without a terminating zero, 76 bytes for 38
  // characters. The file form below stores 78 with the zero.
  EXPECT_EQ(keys[elements_key(hivetest::kBootMgr, "23000003")],
            element_line(hivetest::wide(hivetest::loader_guid(0), false), kRegSz));
  bcd_get_default_device(image, static_cast<uint32_t>(size), out);
  EXPECT_TRUE(std::equal(out, out + 16, first.begin()));
  ntfs_free(image);

  // The file forms: by identity and by start sector.
  ASSERT_EQ(bcd_set_default_by_guid_file(h(), 0, path, first.data()), 1);
  keys = exported(cat("EFI/Microsoft/Boot/BCD"));
  EXPECT_EQ(keys[elements_key(hivetest::kBootMgr, "23000003")],
            element_line(hivetest::wide(hivetest::loader_guid(0), true), kRegSz));
  uint8_t foreign[16];
  std::vector<uint8_t> listed = hivetest::identity(0xC0);
  // Looks for a displayed entry whose partition is not in the given list. The list holds loader
  // 0's identity, so the common partition of the other loaders is returned.
  ASSERT_EQ(bcd_find_foreign_display_device(h(), 0, path, listed.data(), 1, foreign), 1);
  EXPECT_TRUE(std::equal(foreign, foreign + 16, hivetest::identity(0x10).begin()));
  // The offset is given in sectors: 1048576 / 512 = 2048. Loader 0 has a different partition
  // identity, so the match is loader 1.
  ASSERT_EQ(bcd_set_default_by_offset_file(h(), 0, "C:\\Boot\\BCD", kOldOffset / 512), 1);
  keys = exported(cat("Boot/BCD"));
  EXPECT_EQ(keys[elements_key(hivetest::kBootMgr, "23000003")],
            element_line(hivetest::wide(hivetest::loader_guid(1), true), kRegSz));
  Bytes disk_guid = hivetest::identity(0x50);
  Bytes parts = hivetest::identity(0x10);
  // Makes room for two identities of 16 bytes, the second one all zeros.
  parts.resize(32, 0);
  EXPECT_EQ(bcd_has_device(h(), 0, 0, 0, disk_guid.data(), parts.data()), 1);
  Bytes other = hivetest::identity(0x51);
  // The partition still matches but the disk does not, so a device needs both to be found.
  EXPECT_EQ(bcd_has_device(h(), 0, 0, 0, other.data(), parts.data()), 0);
}

TEST_F(HiveVolume, BcdRepairSwitchesPathsAndDevices) {
  Bytes store = fx->files.at("EFI/Microsoft/Boot/BCD");
  Bytes old_disk = hivetest::identity(0x50), old_part = hivetest::identity(0x10);
  // The new identities are in MBR form, which is why the three cases below expect elements of MBR
  // style.
  Bytes new_disk = mbr_disk(kNewSig), new_part = mbr_part(kNewOffset);
  struct Case {
    int mode;
    int sdi_only;
    const char *loader; // winload path the loaders end with
    const char *memtest;
    bool part_moves;
  } cases[] = {
      {0, 0, "\\Windows\\system32\\winload.exe", "\\Boot\\memtest.exe", true},
      {0, 1, "\\Windows\\system32\\winload.exe", "\\Boot\\memtest.exe", false},
      {255, 0, "\\Windows\\system32\\winload.efi", "\\EFI\\Microsoft\\Boot\\memtest.efi", true}};
  for (const auto &c : cases) {
    // The trace number joins both settings: 0, 1 and 2550 for the three cases.
    SCOPED_TRACE(c.mode * 10 + c.sdi_only);
    // The repair works in place on memory, so each case takes a new copy of the store.
    Bytes image = store;
    ASSERT_EQ(bcd_repair_boot_entries(image.data(), static_cast<uint32_t>(image.size()),
                                      old_disk.data(), old_part.data(), new_disk.data(),
                                      new_part.data(), c.mode, c.sdi_only),
              1);
    auto keys = exported(image);
    EXPECT_TRUE(hivetest::hivexsh_clean(image));
    EXPECT_EQ(keys[elements_key(hivetest::loader_guid(3), "12000002")],
              element_line(hivetest::wide(c.loader), kRegSz));
    EXPECT_EQ(keys[elements_key(kSdi, "12000002")],
              element_line(hivetest::wide(c.memtest), kRegSz));
    // With sdi_only set, an ordinary loader keeps its old partition but still gets the new disk
    // and style.
    EXPECT_EQ(
        keys[elements_key(hivetest::loader_guid(3), "21000001")],
        element_line(hivetest::device_element(c.part_moves ? new_part : old_part, true, new_disk)));
    // The SDI device takes the new partition even when only SDI devices do.
    EXPECT_EQ(keys[elements_key(kSdi, "31000003")],
              element_line(hivetest::device_element(new_part, true, new_disk)));
    // The recovery entry counts with the SDI devices: its nested device takes the new partition in
    // all three cases, also where ordinary loaders keep theirs.
    EXPECT_EQ(keys[elements_key(kRecovery, "11000001")],
              element_line(hivetest::nested_element(new_part, new_disk)));
  }
  // A GPT target: style 0 and the .efi paths; a zero new identity changes nothing.
  Bytes image = store;
  Bytes gdisk = hivetest::identity(0x90), gpart = hivetest::identity(0xA0);
  ASSERT_EQ(bcd_repair_boot_entries(image.data(), static_cast<uint32_t>(image.size()),
                                    old_disk.data(), old_part.data(), gdisk.data(), gpart.data(), 2,
                                    0),
            1);
  auto keys = exported(image);
  // The store already has .efi paths and GPT style, so here the two identities are what changes in
  // the element.
  EXPECT_EQ(keys[elements_key(hivetest::loader_guid(5), "11000001")],
            element_line(hivetest::device_element(gpart, false, gdisk)));
  Bytes zero(16, 0);
  Bytes untouched = store;
  EXPECT_EQ(bcd_repair_boot_entries(untouched.data(), static_cast<uint32_t>(untouched.size()),
                                    old_disk.data(), old_part.data(), zero.data(), gpart.data(), 2,
                                    0),
            1);
  // The call returns 1 although nothing was changed, so its result does not tell whether the store
  // was edited.
  EXPECT_EQ(untouched, store);
}

} // namespace
