// Tests of the system helpers: byte-size texts, screen scaling, Windows generation, disk bus
// and ATA identity, MBR disk signatures, Windows installations among records, file tests.
#include "duplora/diskmodel/system_helpers.h"

#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/logic_records.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "platform/bytes.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "testing/disk_image.h"
#include "testing/file_digest.h"
#include "testing/gtest_helpers.h"
#include "testing/hive_writer.h"
#include "testing/machine_folder.h"
#include "testing/volumes.h"

namespace {

namespace fs = std::filesystem;

std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// The machine of MachineScope, described anew: its system folder as C:, the disks and extra
// folder letters given, and the Windows version.
void DescribeMachine(const coretest::MachineScope &scope, const std::vector<plat::DiskSpec> &disks,
                     const std::map<char, std::string> &folders = {},
                     const std::string &windows = "10.0.19045", int servicePack = 0) {
  plat::Machine m;
  m.time_scale = 0;
  m.windows_version = windows;
  m.service_pack = servicePack;
  m.disks = disks;
  plat::VolumeSpec c;
  c.letter = 'C';
  c.folder = scope.dir() / "sysroot";
  m.volumes.push_back(c);
  for (const auto &[letter, folder] : folders) {
    plat::VolumeSpec v;
    v.letter = letter;
    v.folder = scope.dir() / folder;
    fs::create_directories(v.folder);
    m.volumes.push_back(v);
  }
  auto written = fixture::write_machine_folder(scope.dir(), m);
  ASSERT_TRUE(written.ok()) << written.error().text();
  plat::reset_machine();
  ForgetSystemHelperCache();
}

void Touch(const fs::path &file, const std::string &content = "x") {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// A SOFTWARE hive whose CurrentVersion key holds the given values.
plat::Status SoftwareHive(const fs::path &file, const std::string &version,
                          bool withProductName = true) {
  fs::create_directories(file.parent_path());
  std::string reg = "Windows Registry Editor Version 5.00\r\n\r\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n"
                    "\"CurrentVersion\"=\"" +
                    version + "\"\r\n";
  if (withProductName)
    reg += "\"ProductName\"=\"Windows Test\"\r\n";
  return fixture::make_hive(file, "HKEY_LOCAL_MACHINE\\SOFTWARE", reg);
}

LogicDRIVE Record(char letter, uint8_t type = 7, uint64_t start = 2048) {
  LogicDRIVE d{};
  d.DriveLetter = static_cast<uint8_t>(letter);
  d.PartitionType = type;
  d.StartSector = start;
  d.SectorCount = 2048;
  d.DiskByte = 0x80;
  return d;
}

// A 50-entry array holding the records, the rest empty.
std::vector<LogicDRIVE> Records(std::initializer_list<LogicDRIVE> list) {
  std::vector<LogicDRIVE> out(kMaxLogicDrives, LogicDRIVE{});
  std::copy(list.begin(), list.end(), out.begin());
  return out;
}

} // namespace

TEST(SystemHelpers, FormatByteSizeTexts) {
  constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
  const struct {
    uint64_t bytes;
    const char *text;
  } cases[] = {
      {0, "0 MB"},
      {MiB - 1, "0 MB"},
      {1000 * MiB, "1000 MB"},
      {1001 * MiB - 1, "1000 MB"},
      {1001 * MiB, "0.977 GB"},
      {1023 * MiB, "0.999 GB"},
      {GiB, "1.000 GB"},
      {GiB + MiB, "1.000 GB"},
      {GiB + GiB / 2, "1.500 GB"},
      {2 * GiB - 1, "1.999 GB"},
      {2048 * GiB, "2048.000 GB"},
  };
  for (const auto &c : cases) {
    std::string out = "old";
    FormatByteSize(out, c.bytes);
    EXPECT_EQ(out, c.text) << c.bytes;
  }
}

TEST(SystemHelpers, GuidToStringIsTheRegistryForm) {
  plat::Guid g;
  const uint8_t bytes[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                             0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  std::memcpy(g.bytes.data(), bytes, 16);
  std::string out;
  GuidToString(out, g);
  EXPECT_EQ(out, "{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}");
}

TEST(SystemHelpers, ScaleByDpiKeepsTheFirstScale) {
  static uint32_t dpi = 96;
  SetScreenDpiQuery([]() -> uint32_t { return dpi; });
  const struct {
    uint32_t dpi;
    int pixels, scaled;
  } cases[] = {{96, 16, 16}, {120, 16, 20}, {144, 16, 24}, {192, 7, 14}, {144, 7, 10}};
  for (const auto &c : cases) {
    ForgetSystemHelperCache();
    dpi = c.dpi;
    EXPECT_EQ(ScaleByDpi(c.pixels), c.scaled) << c.dpi;
    EXPECT_DOUBLE_EQ(GetDpiScale(), c.dpi / 96.0);
  }
  // The screen changes: ScaleByDpi keeps its first scale, GetDpiScale measures anew.
  ForgetSystemHelperCache();
  dpi = 144;
  EXPECT_EQ(ScaleByDpi(16), 24);
  dpi = 96;
  EXPECT_EQ(ScaleByDpi(16), 24);
  EXPECT_DOUBLE_EQ(GetDpiScale(), 1.0);

  SetScreenDpiQuery(nullptr);
  ForgetSystemHelperCache();
  EXPECT_EQ(ScaleByDpi(16), 16);
  EXPECT_DOUBLE_EQ(GetDpiScale(), 1.0);
}

TEST(SystemHelpers, WindowsGenerationFromTheMachine) {
  coretest::MachineScope scope("syshelp_" + TestName());
  const struct {
    const char *version;
    int generation;
    uint8_t jobCode;
  } cases[] = {{"5.0", 1, 1},      {"5.1.2600", 2, 2}, {"5.2", 2, 2},      {"6.0.6002", 3, 3},
               {"6.1.7601", 4, 3}, {"6.2", 5, 4},      {"6.3.9600", 6, 3}, {"10.0.19045", 6, 3}};
  for (const auto &c : cases) {
    DescribeMachine(scope, {}, {}, c.version);
    EXPECT_EQ(GetWindowsVersionClass(), c.generation) << c.version;
    EXPECT_EQ(GetJobWindowsCode(), c.jobCode) << c.version;
  }
  // Worked out once: a changed machine is not seen until the cache is forgotten.
  DescribeMachine(scope, {}, {}, "6.1");
  EXPECT_EQ(GetWindowsVersionClass(), 4);
  auto written = fixture::write_machine_folder(scope.dir(), [&] {
    plat::Machine m;
    m.windows_version = "6.3";
    return m;
  }());
  ASSERT_TRUE(written.ok());
  plat::reset_machine();
  EXPECT_EQ(GetWindowsVersionClass(), 4);
  ForgetSystemHelperCache();
  EXPECT_EQ(GetWindowsVersionClass(), 6);
}

TEST(SystemHelpers, VersionOrLaterComparesMajorMinorServicePack) {
  coretest::MachineScope scope("syshelp_" + TestName());
  DescribeMachine(scope, {}, {}, "6.1.7601", 1);
  const struct {
    uint16_t major, minor, sp;
    int expected;
  } cases[] = {{6, 1, 1, 1}, {6, 1, 0, 1}, {6, 1, 2, 0}, {6, 0, 9, 1},
               {5, 9, 9, 1}, {6, 2, 0, 0}, {7, 0, 0, 0}, {10, 0, 0, 0}};
  for (const auto &c : cases)
    EXPECT_EQ(IsWindowsVersionOrLater(c.major, c.minor, c.sp), c.expected)
        << c.major << "." << c.minor << " sp" << c.sp;
}

// Bus, product text, removable flag and the Serial ATA test of disks with and without ATA
// identity data.
TEST(SystemHelpers, DiskBusAndAtaIdentity) {
  coretest::MachineScope scope("syshelp_" + TestName());
  auto disk = [&](int n, plat::BusType bus, const std::string &model,
                  std::optional<uint16_t> word76) {
    fs::path image = scope.dir() / ("id" + std::to_string(n) + ".img");
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, 1 << 20);
    plat::DiskSpec s = fixture::machine_disk(image, model, "SN", bus);
    if (word76) {
      s.ata_identify.assign(512, 0);
      s.ata_identify[152] = static_cast<uint8_t>(*word76);
      s.ata_identify[153] = static_cast<uint8_t>(*word76 >> 8);
      // Model text in words 27-46, as the drive sends it: the first character of each pair
      // in the high byte.
      const char text[] = "BADC";
      std::memcpy(s.ata_identify.data() + 54, text, 4);
    }
    return s;
  };
  std::vector<plat::DiskSpec> disks = {disk(0, plat::BusType::Sata, "SATA SSD", 0x0106),
                                       disk(1, plat::BusType::Usb, "USB Stick", std::nullopt),
                                       disk(2, plat::BusType::Ata, "Old PATA", 0x0000),
                                       disk(3, plat::BusType::Raid, "RAID Port", 0xFFFF)};
  disks[1].removable = true;
  DescribeMachine(scope, disks);

  const struct {
    int disk;
    int usb, removable, sata;
    const char *product;
  } cases[] = {{0, 0, 0, 1, "SATA SSD"},
               {1, 1, 1, 0, "USB Stick"},
               {2, 0, 0, 0, "Old PATA"},
               {3, 0, 0, 0, "RAID Port"},
               {256, 0, 0, 1, nullptr}};
  for (const auto &c : cases) {
    std::string product = "untouched";
    int removable = 7;
    EXPECT_EQ(IsUsbDisk(c.disk, product, &removable), c.usb) << c.disk;
    if (c.product) {
      EXPECT_EQ(product, c.product);
      EXPECT_EQ(removable, c.removable) << c.disk;
    } else {
      // Disk 256 does not exist: the outputs stay as they were.
      EXPECT_EQ(product, "untouched");
      EXPECT_EQ(removable, 7);
    }
    // The Serial ATA test takes the low 8 bits of the number, so 256 is disk 0.
    EXPECT_EQ(IsSerialAtaDisk(c.disk), c.sata) << c.disk;
  }
  EXPECT_EQ(IsSerialAtaDisk(9), 0);

  DiskHandle h = OpenDiskDevice(0);
  ASSERT_NE(h, nullptr);
  uint8_t identify[512];
  ASSERT_EQ(IdentifyAtaDevice(h, identify), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(identify) + 54, 4), "ABCD");
  EXPECT_EQ(plat::le16(identify + 152), 0x0601); // bytes exchanged
  ClosePhysicalDrive(h);
  h = OpenDiskDevice(1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(IdentifyAtaDevice(h, identify), 0);
  ClosePhysicalDrive(h);
  EXPECT_EQ(IdentifyAtaDevice(nullptr, identify), 0);
  EXPECT_EQ(OpenDiskDevice(4), nullptr);
  EXPECT_EQ(OpenDiskDevice(-1), nullptr);
}

class DiskSignatureTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
    coretest::TestDisk small, large;
    large.sectorSize = 4096;
    scope_.emplace("syshelp_" + TestName(), std::vector<coretest::TestDisk>{small, large});
  }
  void TearDown() override {
    SetSectorTransferHook({});
    scope_.reset();
    std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
  }

  // An MBR with one partition and the given signature on disk n.
  void WriteMbr(int n, uint32_t signature) {
    fixture::DiskImageSpec spec;
    spec.style = fixture::TableStyle::Mbr;
    spec.size_mib = 8;
    spec.sector_size = n == 1 ? 4096 : 512;
    spec.mbr_signature = signature;
    fixture::PartitionSpec part;
    part.size_mib = 4;
    part.type = "07";
    spec.partitions.push_back(part);
    auto made = fixture::make_disk_image(scope_->Image(n), spec);
    ASSERT_TRUE(made.ok()) << made.error().text();
    if (signature == 0)
      scope_->PutImageBytes(n, 440, {0, 0, 0, 0});
  }
  // The disk's label-id as sfdisk reads it.
  std::string SfdiskLabelId(int n) {
    auto r = fixture::run_tool({"sfdisk", "--dump", scope_->Image(n).string()});
    std::smatch m;
    return std::regex_search(r.output, m, std::regex("label-id: (0x[0-9a-f]+)")) ? m[1].str() : "";
  }
  // Counts the writes that reach the disks.
  int *CountWrites() {
    static int writes;
    writes = 0;
    SetSectorTransferHook([](bool write, const void *, uint64_t, uint64_t) -> uint32_t {
      if (write)
        ++writes;
      return 0;
    });
    return &writes;
  }

  std::optional<coretest::MachineScope> scope_;
};

TEST_F(DiskSignatureTest, MissingSignatureIsWrittenAndRecorded) {
  WriteMbr(0, 0);
  g_LogicDiskTable[0].DiskByte = 0x80;
  g_LogicDiskTable[0].BytesPerSector = 512;
  const std::vector<uint8_t> before = scope_->ImageBytes(0, 0, 512);
  ASSERT_EQ(SfdiskLabelId(0), "0x00000000");

  ASSERT_EQ(EnsureDiskSignature(0), 1);
  const std::vector<uint8_t> after = scope_->ImageBytes(0, 0, 512);
  const uint32_t signature = plat::le32(after.data() + 440);
  EXPECT_NE(signature, 0u);
  // Only the signature changed; the table and the boot mark stay.
  std::vector<uint8_t> expected = before;
  std::memcpy(expected.data() + 440, after.data() + 440, 4);
  EXPECT_EQ(after, expected);
  char id[16];
  std::snprintf(id, sizeof id, "0x%08x", signature);
  EXPECT_EQ(SfdiskLabelId(0), id);
  EXPECT_EQ(std::memcmp(g_LogicDiskTable[0].Sector0, after.data(), 512), 0);

  // Already set: nothing is written and the signature stays.
  int *writes = CountWrites();
  EXPECT_EQ(EnsureDiskSignature(0), 1);
  EXPECT_EQ(*writes, 0);
  EXPECT_EQ(plat::le32(scope_->ImageBytes(0, 440, 4).data()), signature);
}

TEST_F(DiskSignatureTest, SectorSizeFromTheDiskWhenTheTableHasNone) {
  WriteMbr(1, 0);
  ASSERT_EQ(EnsureDiskSignature(1), 1);
  EXPECT_NE(plat::le32(scope_->ImageBytes(1, 440, 4).data()), 0u);
  EXPECT_EQ(scope_->ImageBytes(1, 510, 2), (std::vector<uint8_t>{0x55, 0xAA}));
  // The table had no record of the disk: none is made up.
  EXPECT_EQ(static_cast<int>(g_LogicDiskTable[1].DiskByte), 0);
  EXPECT_EQ(g_LogicDiskTable[1].Sector0[510], 0);
}

TEST_F(DiskSignatureTest, FailuresWriteNothingAndAnswerFalse) {
  WriteMbr(0, 0);
  g_LogicDiskTable[0].DiskByte = 0x80;
  g_LogicDiskTable[0].BytesPerSector = 512;
  const std::vector<uint8_t> before = scope_->ImageBytes(0, 0, 512);

  // An unreadable sector 0 is never replaced by a made-up one.
  static int writes;
  writes = 0;
  SetSectorTransferHook([](bool write, const void *, uint64_t, uint64_t) -> uint32_t {
    if (write)
      ++writes;
    return write ? 0u : uint32_t{plat::kCrc};
  });
  EXPECT_EQ(EnsureDiskSignature(0), 0);
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(scope_->ImageBytes(0, 0, 512), before);

  // A failed write is reported and leaves the record as it was.
  SetSectorTransferHook([](bool write, const void *, uint64_t, uint64_t) -> uint32_t {
    return write ? uint32_t{plat::kWriteFault} : 0u;
  });
  EXPECT_EQ(EnsureDiskSignature(0), 0);
  EXPECT_EQ(scope_->ImageBytes(0, 0, 512), before);
  EXPECT_EQ(g_LogicDiskTable[0].Sector0[510], 0);

  SetSectorTransferHook({});
  EXPECT_EQ(EnsureDiskSignature(64), 0);
  EXPECT_EQ(EnsureDiskSignature(-1), 0);
  EXPECT_EQ(EnsureDiskSignature(5), 0); // no such disk
}

// Lettered folders stand for partitions: C: the running Windows (6.1), D: a Windows 7,
// E: only SysWOW64, F: an XP, G: a SYSTEM hive without a readable SOFTWARE hive, H: empty.
class WindowsInstallsTest : public ::testing::Test {
protected:
  void SetUp() override {
    scope_.emplace("syshelp_" + TestName());
    const fs::path dir = scope_->dir();
    DescribeMachine(*scope_, {}, {{'D', "d"}, {'E', "e"}, {'F', "f"}, {'G', "g"}, {'H', "h"}},
                    "6.1.7601");
    Touch(dir / "sysroot" / "Windows" / "System32" / "config" / "SYSTEM");
    Touch(dir / "d" / "Windows" / "System32" / "config" / "SYSTEM");
    DUPLORA_ASSERT_FIXTURE(
        SoftwareHive(dir / "d" / "Windows" / "System32" / "config" / "SOFTWARE", "6.1"));
    fs::create_directories(dir / "e" / "Windows" / "SysWOW64");
    Touch(dir / "f" / "WINDOWS" / "system32" / "config" / "system");
    DUPLORA_ASSERT_FIXTURE(
        SoftwareHive(dir / "f" / "WINDOWS" / "system32" / "config" / "software", "5.1"));
    Touch(dir / "g" / "Windows" / "System32" / "config" / "SYSTEM");
    g_SearchWindows64 = 1;
  }
  void TearDown() override {
    g_SearchWindows64 = 1;
    scope_.reset();
  }
  std::optional<coretest::MachineScope> scope_;
};

TEST_F(WindowsInstallsTest, FindWindowsPartition) {
  auto list = Records({Record('H'), Record('D', 0), Record('E'), Record('D'), Record('C')});
  EXPECT_EQ(FindWindowsPartition(list.data(), 0), 3); // D without a type byte is skipped
  EXPECT_EQ(FindWindowsPartition(list.data(), 1), 2); // SysWOW64 alone qualifies
  // A record with start sector 0 ends the array.
  auto cut = Records({Record('H'), Record('X', 7, 0), Record('D')});
  EXPECT_EQ(FindWindowsPartition(cut.data(), 1), -1);
  // The running Windows' drive needs no hive file.
  auto running = Records({Record('c')});
  EXPECT_EQ(FindWindowsPartition(running.data(), 0), 0);
  EXPECT_EQ(FindWindowsPartition(nullptr, 1), -1);
  g_SearchWindows64 = 0;
  EXPECT_EQ(FindWindowsPartition(list.data(), 1), -1);
}

TEST_F(WindowsInstallsTest, HasMultipleWindowsInstalls) {
  const struct {
    std::vector<LogicDRIVE> list;
    int expected;
  } cases[] = {
      {Records({Record('C'), Record('H')}), 0},
      {Records({Record('C'), Record('D')}), 1},
      {Records({Record('E'), Record('F')}), 0},
      {Records({Record('D'), Record('H'), Record('F')}), 1},
      {Records({Record('C'), Record('X', 7, 0), Record('D')}), 0},
      {Records({Record(0), Record('D')}), 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(HasMultipleWindowsInstalls(cases[i].list.data()), cases[i].expected) << i;
  EXPECT_EQ(HasMultipleWindowsInstalls(nullptr), 0);
}

TEST_F(WindowsInstallsTest, ClassifyWindowsInstalls) {
  const struct {
    std::vector<LogicDRIVE> list;
    int win7, older;
  } cases[] = {
      {Records({Record('D')}), 1, 0},
      {Records({Record('F')}), 0, 1}, // an XP counts as older
      {Records({Record('G'), Record('H'), Record('E')}), 0, 0},
      {Records({Record('C')}), 1, 0}, // the running system, from the machine
      {Records({Record('F'), Record('D', 0)}), 0, 1},
      {Records({Record('F'), Record('D')}), 1, 1},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    int win7 = 9, older = 9;
    ASSERT_EQ(ClassifyWindowsInstalls(cases[i].list.data(), &win7, &older), 1);
    EXPECT_EQ(win7, cases[i].win7) << i;
    EXPECT_EQ(older, cases[i].older) << i;
  }
  int x = 0;
  auto list = Records({Record('D')});
  EXPECT_EQ(ClassifyWindowsInstalls(list.data(), nullptr, &x), 0);
  EXPECT_EQ(ClassifyWindowsInstalls(list.data(), &x, nullptr), 0);
  // Every hive read was unloaded again, and the hive file is still a sound hive.
  EXPECT_FALSE(plat::registry::Key::open(plat::registry::Root::LocalMachine, "1111").ok());
  auto exported = fixture::run_tool(
      {"hivexregedit", "--export",
       (scope_->dir() / "d" / "Windows" / "System32" / "config" / "SOFTWARE").string(), "\\"});
  EXPECT_EQ(exported.status, 0) << exported.output;
  EXPECT_NE(exported.output.find("\"CurrentVersion\"=hex(1):36,00,2e,00,31,00,00,00"),
            std::string::npos)
      << exported.output;
}

TEST_F(WindowsInstallsTest, VersionOfAnotherInstallation) {
  const fs::path hive = scope_->dir() / "h" / "SOFTWARE";
  const struct {
    const char *version;
    bool productName;
    int expected;
  } cases[] = {{"6.0", true, 3}, {"6.1", true, 4}, {"6.2", true, 5}, {"6.3", true, 6},
               {"5.1", true, 2}, {"5.0", true, 1}, {"x", true, 6},   {"6.1", false, -1}};
  for (const auto &c : cases) {
    DUPLORA_ASSERT_FIXTURE(SoftwareHive(hive, c.version, c.productName));
    EXPECT_EQ(GetWindowsVersionOfDrive("H:\\SOFTWARE"), c.expected) << c.version;
  }
  EXPECT_EQ(GetWindowsVersionOfDrive("H:\\missing"), -1);
  EXPECT_EQ(GetWindowsVersionOfDrive(""), -1);
  // On the running Windows' drive the machine answers; no file is read.
  EXPECT_EQ(GetWindowsVersionOfDrive("c:\\nothing\\here"), 4);
}

TEST(SystemHelpers, FileAndPathTests) {
  coretest::MachineScope scope("syshelp_" + TestName());
  DescribeMachine(scope, {}, {{'D', "d"}});
  Touch(scope.dir() / "d" / "a.txt");
  Touch(scope.dir() / "d" / "b.log");
  fs::create_directories(scope.dir() / "d" / "Sub");
  fs::create_directories(scope.dir() / "d" / "sub2");
  // Links: one to a file of the drive, one to a host file outside it (which the drive lacks).
  Touch(scope.dir() / "outside.txt");
  fs::create_symlink("a.txt", scope.dir() / "d" / "in.lnk");
  fs::create_symlink(scope.dir() / "outside.txt", scope.dir() / "d" / "out.lnk");
  const std::string host = (scope.dir() / "d").string();
  const struct {
    std::string path;
    int file, path_;
  } cases[] = {
      {"D:\\a.txt", 1, 1}, {"D:\\A.TXT", 1, 1},     {"D:\\sub", 0, 1},       {"D:\\sub\\", 0, 1},
      {"D:\\none", 0, 0},  {"D:\\none\\", 0, 0},    {"D:\\", 0, 1},          {"Q:\\a.txt", 0, 0},
      {"D:\\*.TXT", 1, 0}, {"D:\\?.log", 1, 0},     {"D:\\s*", 0, 0},        {"D:\\*", 1, 0},
      {"D:\\z*", 0, 0},    {host + "/a.txt", 1, 1}, {host + "/*.log", 1, 0}, {"D:\\in.lnk", 1, 1},
      {"D:\\in*", 1, 0},   {"D:\\out.lnk", 0, 0},   {"D:\\out*", 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(FileExists(c.path), c.file) << c.path;
    EXPECT_EQ(PathExists(c.path), c.path_) << c.path;
  }
}

TEST(SystemHelpers, FormatProgressCallbackOutput) {
  const uint32_t percent = 42;
  const uint8_t failed = 0, done = 1;
  const FormatTextOutput text{1, "Volume label\n"};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(FormatProgressCallback(kFormatProgress, 0, &percent), 1);
  EXPECT_EQ(FormatProgressCallback(kFormatDone, 0, &done), 1);
  EXPECT_EQ(FormatProgressCallback(kFormatDone, 0, &failed), 1);
  EXPECT_EQ(FormatProgressCallback(kFormatOutput, 0, &text), 1);
  EXPECT_EQ(FormatProgressCallback(5, 0, &percent), 1);
  EXPECT_EQ(FormatProgressCallback(kFormatProgress, 0, nullptr), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "42 percent completed.\rFormatEx was unable to complete successfully.\n\nVolume "
            "label\n");
}

// Without a letter the search reads the volumes themselves: disk 0 holds a FAT32 volume at
// 1 MiB with Windows\System32\config\SYSTEM and one at 50 MiB with other files; disk 1 is
// blank. A record of a planned target is read where the disk model's record of its id lies.
TEST(WindowsByContent, FindWindowsPartitionReadsVolumesWithoutLetters) {
  for (const char *tool : {"mkfs.fat", "mcopy"})
    if (!fixture::have_tool(tool))
      GTEST_SKIP() << tool << " is not installed";
  coretest::TestDisk disk;
  disk.bytes = 100 << 20;
  coretest::MachineScope scope("syshelp_by_content", {disk, disk});
  const uint64_t windowsAt = 2048, dataAt = 102400, length = 40 << 20;
  fixture::VolumeContent windows;
  windows.kind = fixture::FsKind::Fat32;
  windows.label = "WIN";
  windows.entries = {fixture::file_entry("Windows\\System32\\config\\SYSTEM", "regf hive")};
  fixture::VolumeContent data = windows;
  data.label = "DATA";
  data.entries = {fixture::file_entry("Windows\\System32\\config\\notes.txt", "data")};
  ASSERT_TRUE(
      fixture::make_volume(scope.Image(0), 512, {1, windowsAt * 512, length}, windows).ok());
  ASSERT_TRUE(fixture::make_volume(scope.Image(0), 512, {2, dataAt * 512, length}, data).ok());
  const std::string before = fixture::sha256_file(scope.Image(0));

  const LogicDRIVE onWindows = Record(0, 0x0C, windowsAt), onData = Record(0, 0x0C, dataAt);
  LogicDRIVE untyped = onWindows;
  untyped.PartitionType = 0;
  // The model's record 5 is the Windows volume; a planned record on disk 1 names it by id.
  std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
  g_LogicDriveTable[4] = onWindows;
  g_LogicDriveTable[4].Id = 5;
  LogicDRIVE planned = onWindows;
  planned.DiskByte = 0x81;
  planned.StartSector = 4096;
  planned.Id = 5;
  LogicDRIVE unnamed = planned;
  unnamed.Id = 0;
  const struct {
    const char *name;
    std::vector<LogicDRIVE> list;
    int expected;
  } cases[] = {
      {"the Windows volume after a data volume", Records({onData, onWindows}), 1},
      {"only a data volume", Records({onData}), -1},
      {"no type byte", Records({untyped}), -1},
      {"a planned record read at its source", Records({onData, planned}), 1},
      {"a planned record without an id reads the blank target", Records({unnamed}), -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(FindWindowsPartition(c.list.data(), 0), c.expected) << c.name;
  std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
  // The volumes were only read.
  EXPECT_EQ(fixture::sha256_file(scope.Image(0)), before);
}

// Windows installations without letters are counted and classed by their hives, read in place:
// disk 0 holds letterless FAT32 volumes with a Windows 7 (SOFTWARE "6.1"), an XP ("5.1") and
// plain data; a lettered folder D: holds a Windows 7 as in the tests above.
TEST(WindowsByContent, InstallsWithoutLettersAreCountedAndClassed) {
  for (const char *tool : {"mkfs.fat", "mcopy", "hivexregedit"})
    if (!fixture::have_tool(tool))
      GTEST_SKIP() << tool << " is not installed";
  coretest::TestDisk disk;
  disk.bytes = 160 << 20;
  // Disk 1 cannot be read where its partition starts: the look is quiet, nothing is asked.
  coretest::TestDisk unreadable;
  unreadable.bytes = 8 << 20;
  unreadable.faults = {{plat::Fault::Op::Read, 0, 16383, plat::kCrc}};
  coretest::MachineScope scope("syshelp_installs_by_content", {disk, unreadable});
  const uint64_t sevenAt = 2048, xpAt = 88064, dataAt = 174080, length = 40 << 20;
  auto windows = [&](const std::string &version) {
    const fs::path file = scope.dir() / ("software_" + version);
    EXPECT_TRUE(SoftwareHive(file, version).ok());
    std::ifstream in(file, std::ios::binary);
    fixture::VolumeContent v;
    v.kind = fixture::FsKind::Fat32;
    v.entries = {fixture::file_entry("Windows\\System32\\config\\SYSTEM", "regf hive"),
                 fixture::file_entry("Windows\\System32\\config\\SOFTWARE",
                                     std::string(std::istreambuf_iterator<char>(in), {}))};
    return v;
  };
  fixture::VolumeContent data;
  data.kind = fixture::FsKind::Fat32;
  data.entries = {fixture::file_entry("notes.txt", "data")};
  ASSERT_TRUE(
      fixture::make_volume(scope.Image(0), 512, {1, sevenAt * 512, length}, windows("6.1")).ok());
  ASSERT_TRUE(
      fixture::make_volume(scope.Image(0), 512, {2, xpAt * 512, length}, windows("5.1")).ok());
  ASSERT_TRUE(fixture::make_volume(scope.Image(0), 512, {3, dataAt * 512, length}, data).ok());
  auto faulty = fixture::machine_disk(scope.Image(1), "Disk", "SN-1", plat::BusType::Sata, 512);
  faulty.faults = unreadable.faults;
  DescribeMachine(
      scope,
      {fixture::machine_disk(scope.Image(0), "Disk", "SN-0", plat::BusType::Sata, 512), faulty},
      {{'D', "d"}});
  Touch(scope.dir() / "d" / "Windows" / "System32" / "config" / "SYSTEM");
  ASSERT_TRUE(
      SoftwareHive(scope.dir() / "d" / "Windows" / "System32" / "config" / "SOFTWARE", "6.1").ok());
  const std::string before = fixture::sha256_file(scope.Image(0));

  const LogicDRIVE seven = Record(0, 0x0C, sevenAt), xp = Record(0, 0x0C, xpAt),
                   plain = Record(0, 0x0C, dataAt), lettered = Record('D');
  LogicDRIVE unread = Record(0, 0x07, 2048);
  unread.DiskByte = 0x81;
  const struct {
    const char *name;
    std::vector<LogicDRIVE> list;
    int multiple, win7, older;
  } cases[] = {
      {"one letterless Windows", Records({plain, seven}), 0, 1, 0},
      {"two letterless Windows", Records({seven, plain, xp}), 1, 1, 1},
      {"a letterless and a lettered Windows", Records({xp, lettered}), 1, 1, 1},
      {"a letterless XP alone", Records({xp}), 0, 0, 1},
      {"data only", Records({plain}), 0, 0, 0},
      {"an unreadable partition", Records({unread, seven}), 0, 1, 0},
  };
  plat::clear_recorded();
  const int ignoreBefore = g_IgnoreIoErrors.load();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HasMultipleWindowsInstalls(c.list.data()), c.multiple);
    int win7 = 9, older = 9;
    ASSERT_EQ(ClassifyWindowsInstalls(c.list.data(), &win7, &older), 1);
    EXPECT_EQ(win7, c.win7);
    EXPECT_EQ(older, c.older);
  }
  // Looking at the volumes asked nothing and left the copy's answer to I/O errors as it was.
  EXPECT_TRUE(plat::recorded().empty());
  EXPECT_EQ(g_IgnoreIoErrors.load(), ignoreBefore);
  // The volumes were only read, and no hive was left loaded.
  EXPECT_EQ(fixture::sha256_file(scope.Image(0)), before);
  EXPECT_FALSE(plat::registry::Key::open(plat::registry::Root::LocalMachine, "1111").ok());
}
