// Firmware boot options of the copy on a test machine's efivars: the load option checked byte by
// byte against the UEFI layout by a reader of its own, boot numbers (BootOrder, existing options,
// upper-case names, the reservation file), and the cases where nothing may be written.
#include "duplora/copyrun/firmware_entries.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/base/option_settings.h"
#include "duplora/copyrun/tests/boot_fixture.h"
#include "duplora/diskmodel/copy_job_record.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "platform/bytes.h"
#include "platform/firmware.h"
#include "platform/registry.h"
#include "testing/machine_folder.h"

namespace {

namespace fs = std::filesystem;

const plat::Guid kGlobal = *plat::parse_guid("8BE4DF61-93CA-11d2-AA0D-00E098032B8C");
const plat::Guid kEsp = *plat::parse_guid("{0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9}");

using boottest::ParseLoadOption;
using boottest::U16;

std::vector<uint8_t> Order(std::initializer_list<uint16_t> numbers) {
  std::vector<uint8_t> bytes;
  for (uint16_t n : numbers) {
    bytes.push_back(static_cast<uint8_t>(n));
    bytes.push_back(static_cast<uint8_t>(n >> 8));
  }
  return bytes;
}

class FirmwareEntries : public ::testing::Test {
protected:
  void SetUp() override {
    scope_.emplace("fw_entries_" +
                       std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()),
                   std::vector<coretest::TestDisk>{}, 0.0);
    GetSettings()->SetFirmwareEnv = 1;
    if (const char *old = std::getenv("DUPLORA_BIN_DIR"))
      oldBin_ = old;
    // BootOrder.cfg lies beside the program: the machine folder stands in for its folder.
    setenv("DUPLORA_BIN_DIR", scope_->dir().c_str(), 1);
  }
  void TearDown() override {
    GetSettings()->SetFirmwareEnv = 0;
    if (oldBin_)
      setenv("DUPLORA_BIN_DIR", oldBin_->c_str(), 1);
    else
      unsetenv("DUPLORA_BIN_DIR");
    scope_.reset();
  }
  void Set(const std::string &name, const std::vector<uint8_t> &data) {
    ASSERT_TRUE(plat::firmware::set_variable(name, kGlobal, data).ok()) << name;
  }
  bool Has(const std::string &name) { return plat::firmware::get_variable(name, kGlobal).ok(); }
  fs::path Efivars() const { return scope_->dir() / "efivars"; }
  std::vector<std::string> VariableFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(Efivars(), ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  void UseBios() {
    auto current = plat::current_machine();
    ASSERT_TRUE(current.ok());
    plat::Machine m = **current;
    m.firmware = plat::Firmware::Bios;
    ASSERT_TRUE(fixture::write_machine_folder(scope_->dir(), m).ok());
    plat::reset_machine();
  }

  std::optional<coretest::MachineScope> scope_;
  std::optional<std::string> oldBin_;
};

TEST_F(FirmwareEntries, OptionNamesTheEspAndTheWindowsBootManager) {
  Set("BootOrder", Order({0, 1, 8}));
  ASSERT_EQ(CreateUefiBootEntry(2, 2048, 204800, &kEsp, "Duplora: Boot Device", 0), 1);
  // The first number that BootOrder does not list, from 8 on.
  ASSERT_TRUE(fs::exists(Efivars() / "Boot0009-8be4df61-93ca-11d2-aa0d-00e098032b8c"));
  uint32_t attributes = 0;
  auto data = plat::firmware::get_variable("Boot0009", kGlobal, &attributes);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(attributes, 7u); // non-volatile, boot-service and run-time access

  auto option = ParseLoadOption(*data);
  ASSERT_TRUE(option.has_value());
  EXPECT_EQ(option->attributes, 1u); // LOAD_OPTION_ACTIVE
  EXPECT_EQ(option->description, U16("Duplora: Boot Device"));
  ASSERT_EQ(option->nodes.size(), 3u);

  const auto &hd = option->nodes[0];
  EXPECT_EQ(hd.type, 4);    // media device path
  EXPECT_EQ(hd.subtype, 1); // hard drive
  ASSERT_EQ(hd.body.size(), 38u);
  EXPECT_EQ(plat::le32(hd.body.data()), 2u);           // partition number
  EXPECT_EQ(plat::le64(hd.body.data() + 4), 2048u);    // partition start LBA
  EXPECT_EQ(plat::le64(hd.body.data() + 12), 204800u); // partition size in sectors
  EXPECT_TRUE(std::equal(kEsp.bytes.begin(), kEsp.bytes.end(), hd.body.begin() + 20));
  EXPECT_EQ(hd.body[36], 2); // GPT
  EXPECT_EQ(hd.body[37], 2); // GUID signature

  const auto &file = option->nodes[1];
  EXPECT_EQ(file.type, 4);
  EXPECT_EQ(file.subtype, 4); // file path
  std::u16string path;
  for (size_t i = 0; i + 1 < file.body.size(); i += 2)
    path += static_cast<char16_t>(plat::le16(file.body.data() + i));
  EXPECT_EQ(path, U16("\\EFI\\Microsoft\\Boot\\bootmgfw.efi") + u'\0');

  EXPECT_EQ(option->nodes[2].type, 0x7F); // end of the whole device path
  EXPECT_EQ(option->nodes[2].subtype, 0xFF);
  EXPECT_TRUE(option->nodes[2].body.empty());
  EXPECT_EQ(option->pathLength, 42 + 4 + path.size() * 2 + 4);

  // The boot order itself is not changed.
  EXPECT_EQ(*plat::firmware::get_variable("BootOrder", kGlobal), Order({0, 1, 8}));
}

// Names take upper-case hex digits; a number an option already uses, listed or not and under
// either spelling, is never taken.
TEST_F(FirmwareEntries, NumbersSkipUsedOnesAndNamesAreUpperCase) {
  struct Case {
    std::vector<uint8_t> order;
    std::vector<std::string> existing;
    int number;
    const char *name;
  };
  const Case cases[] = {
      {Order({8, 9}), {}, 10, "Boot000A"},
      {Order({8, 9}), {"Boot000a"}, 11, "Boot000B"},
      {Order({0, 1}), {"Boot0008"}, 9, "Boot0009"},
  };
  for (const Case &c : cases) {
    const std::vector<std::string> old = plat::firmware::list_variables(kGlobal).value();
    for (const std::string &name : old)
      ASSERT_TRUE(plat::firmware::set_variable(name, kGlobal, {}).ok());
    Set("BootOrder", c.order);
    for (const std::string &name : c.existing)
      Set(name, {1, 2, 3});
    EXPECT_EQ(FindFreeBootNumber(), c.number);
    EXPECT_EQ(BootOptionName(c.number), c.name);
    ASSERT_EQ(CreateUefiBootEntry(1, 34, 100, &kEsp, "Duplora: Boot Device", 0), 1);
    EXPECT_TRUE(Has(c.name)) << c.name;
    for (const std::string &name : c.existing)
      EXPECT_EQ(*plat::firmware::get_variable(name, kGlobal), (std::vector<uint8_t>{1, 2, 3}));
  }
}

TEST_F(FirmwareEntries, BothSpellingsAreReadAndDeleted) {
  Set("Boot000c", {9});
  std::string name;
  EXPECT_EQ(ReadBootOption(12, &name), std::vector<uint8_t>{9});
  EXPECT_EQ(name, "Boot000c");
  Set("Boot000C", {8});
  EXPECT_EQ(ReadBootOption(12, &name), std::vector<uint8_t>{8});
  EXPECT_EQ(name, "Boot000C");
  EXPECT_EQ(ListBootOptionNumbers(), std::vector<int>{12});
  EXPECT_EQ(DeleteBootOption(12), 1);
  EXPECT_FALSE(Has("Boot000c"));
  EXPECT_FALSE(Has("Boot000C"));
  EXPECT_EQ(DeleteBootOption(12), 0);
}

TEST_F(FirmwareEntries, NothingIsWrittenWhenTheOptionIsOffOrTheFirmwareIsBios) {
  Set("BootOrder", Order({1}));
  const auto before = VariableFiles();
  GetSettings()->SetFirmwareEnv = 0;
  EXPECT_EQ(CreateUefiBootEntry(1, 34, 100, &kEsp, "Duplora: Boot Device", 0), 1);
  EXPECT_EQ(VariableFiles(), before);

  GetSettings()->SetFirmwareEnv = 1;
  EXPECT_EQ(CreateUefiBootEntry(1, 34, 100, &kEsp, nullptr, 0), 0);
  UseBios();
  EXPECT_EQ(CreateUefiBootEntry(1, 34, 100, &kEsp, "Duplora: Boot Device", 0), 0);
  EXPECT_EQ(VariableFiles(), before);
}

TEST_F(FirmwareEntries, FailuresAnswerFalse) {
  // No BootOrder: no free number can be told.
  EXPECT_EQ(FindFreeBootNumber(), -1);
  EXPECT_EQ(CreateUefiBootEntry(1, 34, 100, &kEsp, "Duplora: Boot Device", 0), 0);
  // The firmware refuses the write (the variable's file cannot be made).
  Set("BootOrder", Order({1}));
  fs::create_directories(Efivars() / "Boot0008-8be4df61-93ca-11d2-aa0d-00e098032b8c.new");
  EXPECT_EQ(CreateUefiBootEntry(1, 34, 100, &kEsp, "Duplora: Boot Device", 0), 0);
  EXPECT_FALSE(Has("Boot0008"));
  // A description too long for the 1,024-byte option.
  fs::remove(Efivars() / "Boot0008-8be4df61-93ca-11d2-aa0d-00e098032b8c.new");
  EXPECT_EQ(CreateUefiBootEntry(1, 34, 100, &kEsp, std::string(600, 'x').c_str(), 0), 0);
  EXPECT_FALSE(Has("Boot0008"));
}

TEST_F(FirmwareEntries, ReservedNumbersComeFromTheReservationFile) {
  Set("BootOrder", Order({8, 10}));
  const fs::path file = scope_->dir() / "BootOrder.cfg";
  // No file yet: twenty numbers are reserved, the first handed out.
  EXPECT_EQ(TakeReservedBootNumber(), 9);
  std::vector<uint8_t> bytes(43);
  {
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char *>(bytes.data()), 43);
    ASSERT_EQ(in.gcount(), 43);
  }
  EXPECT_EQ(bytes[0], 0x64);
  EXPECT_EQ(bytes[1], 20);
  EXPECT_EQ(bytes[2], 1);
  EXPECT_EQ(plat::le16(&bytes[3]), 9);
  EXPECT_EQ(plat::le16(&bytes[5]), 11);
  EXPECT_EQ(plat::le16(&bytes[41]), 29);
  EXPECT_EQ(TakeReservedBootNumber(), 11);

  // Used up (index 20): a fresh reservation.
  bytes[2] = 20;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), 43);
  }
  Set("BootOrder", Order({8, 9, 10}));
  EXPECT_EQ(TakeReservedBootNumber(), 11);
  std::ifstream in(file, std::ios::binary);
  in.read(reinterpret_cast<char *>(bytes.data()), 43);
  EXPECT_EQ(bytes[2], 1);
  EXPECT_EQ(plat::le16(&bytes[3]), 11);

  ASSERT_EQ(CreateUefiBootEntry(1, 34, 100, &kEsp, "Duplora: Boot Device", 1), 1);
  EXPECT_TRUE(Has("Boot000C"));
}

} // namespace

namespace {

TEST_F(FirmwareEntries, DiskDescriptionFromTheDiskEnumeration) {
  auto key = plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                         "SYSTEM\\CurrentControlSet\\Services\\Disk\\Enum");
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(
      key->set_string("0", "SCSI\\Disk&Ven_Zelk_Co&Prod_Fast_Disk&Rev_1.0\\4&1a2b&0&000000").ok());
  ASSERT_TRUE(key->set_string("1", "USBSTOR\\Disk\\Stick").ok());
  std::string text;
  EXPECT_EQ(BuildUefiDiskDescription(0, text), 22);
  EXPECT_EQ(text, "UEFI:Zelk Co Fast Disk");
  EXPECT_EQ(BuildUefiDiskDescription(1, text), 11);
  EXPECT_EQ(text, "UEFI:\\Stick");
  EXPECT_EQ(BuildUefiDiskDescription(2, text), 0);
}

// The pending job's EFI system partition gets a "Windows Boot Manager" option for its copy: the
// target record's place + 1, its start and length, its GUID with the last byte raised by one.
// A job without one (or whose copy is missing) writes nothing.
TEST_F(FirmwareEntries, TargetBootManagerEntryForThePendingJobsEsp) {
  Set("BootOrder", Order({0, 1}));
  std::memset(&g_PendingJob, 0, sizeof g_PendingJob);
  const auto fill = [](LogicDRIVE &r, int id, uint64_t start, const GuidBytes &type) {
    r.Id = id;
    r.StartSector = start;
    r.SectorCount = 204800;
    std::copy(type.begin(), type.end(), r.TypeGuid);
  };
  fill(g_PendingJob.Source[0], 1, 2048, kGuidBasicData);
  fill(g_PendingJob.Source[1], 2, 206848, kGuidEfiSystem);
  fill(g_PendingJob.Target[0], 3, 40, kGuidMsReserved);
  fill(g_PendingJob.Target[1], 1, 2048, kGuidBasicData);
  fill(g_PendingJob.Target[2], 2, 409600, kGuidEfiSystem);
  std::memcpy(g_PendingJob.Target[2].UniqueGuid, kEsp.bytes.data(), 16);
  g_PendingJob.Target[2].UniqueGuid[15] = 0xFF; // raised by one, it wraps to 0
  ASSERT_EQ(CreateTargetBootManagerEntry(), 1);
  auto data = plat::firmware::get_variable("Boot0008", kGlobal);
  ASSERT_TRUE(data.ok());
  auto option = ParseLoadOption(*data);
  ASSERT_TRUE(option.has_value());
  EXPECT_EQ(option->description, U16("Windows Boot Manager"));
  const auto &hd = option->nodes[0];
  ASSERT_EQ(hd.body.size(), 38u);
  EXPECT_EQ(plat::le32(hd.body.data()), 3u);
  EXPECT_EQ(plat::le64(hd.body.data() + 4), 409600u);
  EXPECT_EQ(plat::le64(hd.body.data() + 12), 204800u);
  std::array<uint8_t, 16> want = kEsp.bytes;
  want[15] = 0;
  EXPECT_TRUE(std::equal(want.begin(), want.end(), hd.body.begin() + 20));

  // No copy of the ESP in the target array; then no ESP at all before a record at 0.
  g_PendingJob.Target[2].Id = 9;
  EXPECT_EQ(CreateTargetBootManagerEntry(), 0);
  g_PendingJob.Target[2].Id = 2;
  g_PendingJob.Source[1].StartSector = 0;
  EXPECT_EQ(CreateTargetBootManagerEntry(), 0);
  EXPECT_FALSE(Has("Boot0009"));
  std::memset(&g_PendingJob, 0, sizeof g_PendingJob);
}

} // namespace
