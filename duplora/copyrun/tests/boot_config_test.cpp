// The copy's BCD stores on test machines: a same-style GPT copy through the target table writer's
// rewrite (both stores on the copied ESP, the firmware option in efivars), clone mode, a store
// that cannot be written, and the conversions MBR -> GPT and GPT -> MBR (store rewritten into a
// new file, the copied Windows' MountedDevices cleared). Every store is read back with
// hivexregedit --export: each device element must name the copy's partitions and none the
// source's.
#include "duplora/copyrun/boot_config.h"
#include "duplora/diskmodel/system_helpers.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/base/option_settings.h"
#include "duplora/copyengine/target_table.h"
#include "duplora/copyengine/tests/target_fixture.h"
#include "duplora/copyrun/firmware_entries.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/copyrun/tests/boot_fixture.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/volume_adapter.h"
#include "libs/volumelib/bcd_edit.h"
#include "platform/firmware.h"
#include "platform/guid.h"

namespace {

namespace fs = std::filesystem;
using boottest::Bytes;
using boottest::Device;
using boottest::StoreIds;

constexpr uint64_t kMiB = 1 << 20;
// FAT32 needs at least 33 MiB.
constexpr uint64_t kEspMiB = 36;
const plat::Guid kGlobal = *plat::parse_guid("8BE4DF61-93CA-11d2-AA0D-00E098032B8C");

Bytes Guid(const std::string &text) {
  const plat::Guid g = *plat::parse_guid(text);
  return Bytes(g.bytes.begin(), g.bytes.end());
}

const std::string kSourceDisk = "5A0D15C0-0000-4000-8000-000000000001";
const std::string kTargetDisk = "7A4E0000-0000-4000-8000-0000000000F1";
const std::string kSrcEsp = "11111111-0000-4000-8000-000000000001";
const std::string kSrcWin = "11111111-0000-4000-8000-000000000002";
const std::string kSrcRec = "11111111-0000-4000-8000-000000000003";
const std::string kTgtEsp = "22222222-0000-4000-8000-000000000001";
const std::string kTgtWin = "22222222-0000-4000-8000-000000000002";
const std::string kTgtRec = "22222222-0000-4000-8000-000000000003";
constexpr uint32_t kSourceSignature = 0x11223344;
constexpr uint32_t kTargetSignature = 0x55667788;

fixture::PartitionSpec Part(uint64_t mib, const char *type, std::string guid = {},
                            bool active = false) {
  fixture::PartitionSpec p;
  p.size_mib = mib;
  p.type = type;
  p.unique_guid = std::move(guid);
  p.active = active;
  return p;
}

fixture::DiskImageSpec Gpt(const std::string &disk, const std::string &esp, const std::string &win,
                           const std::string &rec) {
  fixture::DiskImageSpec s;
  s.style = fixture::TableStyle::Gpt;
  s.disk_guid = disk;
  s.partitions = {Part(kEspMiB, "ef00", esp), Part(24, "0700", win), Part(8, "2700", rec)};
  return s;
}

fixture::DiskImageSpec Mbr(uint32_t signature, const char *third) {
  fixture::DiskImageSpec s;
  s.style = fixture::TableStyle::Mbr;
  s.mbr_signature = signature;
  s.partitions = {Part(kEspMiB, "07", {}, true), Part(24, "07"), Part(8, third)};
  return s;
}

class BootConfig : public ::testing::Test {
protected:
  void TearDown() override {
    g_TargetIsGpt = 0;
    g_SourceIsGpt = 0;
    g_SourceWorkCount = 0;
    g_MultipleWindows = 0;
    g_CopyBootSetupFailed = 0;
    g_IgnoreIoErrors = 0;
    GetSettings()->SetFirmwareEnv = 0;
    GetSettings()->EnableClone = 0;
    SetTargetGptBcdRewrite(nullptr);
    disks_.reset();
  }

  // Both disks laid out; false (with why_) when a tool is missing.
  bool Build(const fixture::DiskImageSpec &source, const fixture::DiskImageSpec &target,
             std::vector<plat::Fault> targetFaults = {}) {
    for (const char *tool :
         {"sgdisk", "sfdisk", "mkntfs", "ntfscat", "mkfs.fat", "mcopy", "hivexregedit"})
      if (!fixture::have_tool(tool)) {
        why_ = std::string(tool) + " is not installed";
        skip_ = true;
        return false;
      }
    disks_.emplace(96 * kMiB, 96 * kMiB, 512, std::move(targetFaults));
    return disks_->Layout(0, source) && disks_->Layout(1, target);
  }

  // A hive made with hivexregedit from registry text.
  Bytes Hive(const std::string &name, const std::string &prefix, const std::string &reg) {
    Bytes h = hivetest::make_hive(name, prefix, reg, &why_, &skip_);
    return h;
  }
  Bytes Store(const StoreIds &ids) {
    return Hive("BCD", "HKEY_LOCAL_MACHINE\\BCD00000000", boottest::StoreReg(ids));
  }

  bool Fill(int disk, int index, fixture::FsKind kind,
            const std::vector<std::pair<std::string, Bytes>> &files, const char *label = "") {
    fixture::VolumeContent content;
    content.kind = kind;
    content.label = label;
    for (const auto &[path, bytes] : files)
      content.entries.push_back(fixture::file_entry(path, std::string(bytes.begin(), bytes.end())));
    auto st = fixture::make_volume(disks_->Image(disk), 512, disks_->placed[disk][index], content);
    if (!st) {
      why_ = st.error().text();
      skip_ = st.error().code == plat::kNotSupported;
      return false;
    }
    plat::reset_machine();
    return true;
  }

  // Loads both lists; the target's records take the ids of the source records at the same
  // places of `pairs` ({source partition, target partition} by position in the specs).
  void Load(const std::vector<std::pair<int, int>> &pairs) {
    disks_->Load();
    std::vector<LogicDRIVE> t(kMaxLogicDrives);
    std::memset(t.data(), 0, t.size() * sizeof(LogicDRIVE));
    GetDiskPartitions(1, t.data());
    for (auto &r : t)
      if (r.DiskByte != 0)
        r.DiskHandleRef = reinterpret_cast<uintptr_t>(disks_->targetHandle);
    for (const auto &[s, d] : pairs)
      t[At(t, 1, d)].Id = disks_->source[At(disks_->source, 0, s)].Id;
    disks_->target = t;
    g_SourceWorkCount = disks_->sourceCount;
  }
  // Index of the record of partition `n` (by position in the disk's spec) in a list.
  int At(const std::vector<LogicDRIVE> &list, int disk, int n) const {
    const uint64_t start = disks_->placed[disk][n].offset / 512;
    for (int i = 0; i < kMaxLogicDrives; ++i)
      if (list[i].StartSector == start)
        return i;
    ADD_FAILURE() << "no record at " << start;
    return 0;
  }
  LogicDRIVE &Src(int n) { return disks_->source[At(disks_->source, 0, n)]; }
  LogicDRIVE &Tgt(int n) { return disks_->target[At(disks_->target, 1, n)]; }
  uint64_t Offset(int disk, int n) const { return disks_->placed[disk][n].offset; }

  // The running Windows (C:) stands for the source's Windows partition.
  void MarkSourceWindows(int n) {
    Src(n).DriveLetter = 'C';
    Src(n).PartitionType = 7;
  }

  static std::map<std::string, Device> ExpectDevices(const Bytes &store, const Bytes &disk,
                                                     const std::vector<Bytes> &parts,
                                                     const std::vector<Bytes> &banned) {
    return boottest::ExpectDevices(store, disk, parts, banned);
  }
  static Device Of(const std::map<std::string, Device> &devices, const std::string &object,
                   const char *element) {
    return boottest::DeviceOf(devices, object, element);
  }

  // The copy's firmware option: the only Boot#### variable, naming the partition.
  void ExpectBootOption(const std::string &name, int number, const LogicDRIVE &esp) {
    auto data = plat::firmware::get_variable(name, kGlobal);
    ASSERT_TRUE(data.ok()) << name;
    auto option = boottest::ParseLoadOption(*data);
    ASSERT_TRUE(option.has_value());
    EXPECT_EQ(option->description, boottest::U16("Duplora: Boot Device"));
    ASSERT_EQ(option->nodes.size(), 3u);
    const auto &hd = option->nodes[0].body;
    ASSERT_EQ(hd.size(), 38u);
    EXPECT_EQ(plat::le32(hd.data()), static_cast<uint32_t>(number));
    EXPECT_EQ(plat::le64(hd.data() + 4), esp.StartSector);
    EXPECT_EQ(plat::le64(hd.data() + 12), esp.SectorCount);
    EXPECT_TRUE(std::equal(hd.begin() + 20, hd.begin() + 36, esp.UniqueGuid));
  }

  std::optional<targettest::TwoDisks> disks_;
  std::string why_;
  bool skip_ = false;
};

#define NEED(ok)                                                                                   \
  do {                                                                                             \
    if (!(ok) || !why_.empty()) {                                                                  \
      if (skip_)                                                                                   \
        GTEST_SKIP() << why_;                                                                      \
      FAIL() << why_;                                                                              \
    }                                                                                              \
  } while (0)

// ---- Same-style GPT copy ----------------------------------------------------------------------

class SameStyleGpt : public BootConfig {
protected:
  bool Prepare(std::vector<plat::Fault> faults = {}) {
    if (!Build(Gpt(kSourceDisk, kSrcEsp, kSrcWin, kSrcRec),
               Gpt(kTargetDisk, kTgtEsp, kTgtWin, kTgtRec), std::move(faults)))
      return false;
    store_ = Store({Guid(kSourceDisk), Guid(kSrcEsp), Guid(kSrcWin), Guid(kSrcRec), false});
    if (store_.empty())
      return false;
    // The copied ESP holds the source's stores as they were.
    const std::vector<std::pair<std::string, Bytes>> files = {{"EFI/Microsoft/Boot/BCD", store_},
                                                              {"EFI/NEC/Boot/BCD", store_}};
    if (!Fill(0, 0, fixture::FsKind::Fat32, files) || !Fill(1, 0, fixture::FsKind::Fat32, files))
      return false;
    Load({{0, 0}, {1, 1}, {2, 2}});
    MarkSourceWindows(1);
    g_SourceIsGpt = 1;
    g_TargetIsGpt = 1;
    GetSettings()->SetFirmwareEnv = 1;
    return plat::firmware::set_variable("BootOrder", kGlobal, std::vector<uint8_t>{0, 0, 1, 0})
        .ok();
  }
  Bytes TargetStore(const char *path) {
    auto bytes = boottest::VolumeFile(disks_->Image(1), disks_->placed[1][0], path, true);
    EXPECT_TRUE(bytes.has_value()) << path;
    return bytes.value_or(Bytes{});
  }
  Bytes store_;
};

TEST_F(SameStyleGpt, TableWriterRewritesBothStoresAndAddsTheFirmwareOption) {
  NEED(Prepare());
  const uint64_t sourceHash = boottest::FileHash(disks_->Image(0));
  InstallTargetGptBcdRewrite();
  ASSERT_EQ(CopyMBRTable(disks_->source.data(), disks_->target.data()), 1);
  EXPECT_EQ(g_CopyBootSetupFailed.load(), 0u);

  const std::vector<Bytes> copy = {Guid(kTgtEsp), Guid(kTgtWin), Guid(kTgtRec)};
  const std::vector<Bytes> source = {Guid(kSourceDisk), Guid(kSrcEsp), Guid(kSrcWin),
                                     Guid(kSrcRec)};
  for (const char *path : {"EFI/Microsoft/Boot/BCD", "EFI/NEC/Boot/BCD"}) {
    SCOPED_TRACE(path);
    const auto devices = ExpectDevices(TargetStore(path), Guid(kTargetDisk), copy, source);
    EXPECT_EQ(Of(devices, hivetest::kBootMgr, "11000001").part, Guid(kTgtEsp));
    EXPECT_EQ(Of(devices, boottest::kLoader, "11000001").part, Guid(kTgtWin));
    EXPECT_EQ(Of(devices, boottest::kLoader, "21000001").part, Guid(kTgtWin));
    EXPECT_EQ(Of(devices, boottest::kRecoveryLoader, "11000001").part, Guid(kTgtRec));
    EXPECT_EQ(Of(devices, boottest::kRamdiskOptions, "31000003").part, Guid(kTgtRec));
  }
  // The first number BootOrder does not list; the copy's ESP is its partition 1.
  ExpectBootOption("Boot0008", 1, Tgt(0));
  targettest::ExpectSgdiskClean(disks_->Image(1), 512);
  EXPECT_EQ(boottest::FileHash(disks_->Image(0)), sourceHash);
}

TEST_F(SameStyleGpt, CloneModeChangesNothing) {
  NEED(Prepare());
  GetSettings()->EnableClone = 1;
  const auto before = disks_->scope->ImageBytes(1, Offset(1, 0), kEspMiB * kMiB);
  EXPECT_EQ(RepairTargetGPTDiskBCD(disks_->source.data(), disks_->target.data()), 1);
  EXPECT_EQ(disks_->scope->ImageBytes(1, Offset(1, 0), kEspMiB * kMiB), before);
  EXPECT_EQ(plat::firmware::list_variables(kGlobal).value(), std::vector<std::string>{"BootOrder"});
}

TEST_F(SameStyleGpt, ACopyWithoutWindowsNeedsNoRewrite) {
  NEED(Prepare());
  Src(1).DriveLetter = 0;
  const auto before = disks_->scope->ImageBytes(1, Offset(1, 0), kEspMiB * kMiB);
  EXPECT_EQ(RewriteTargetGptBcd(disks_->source.data(), disks_->target.data()), 1);
  EXPECT_EQ(RepairTargetGPTDiskBCD(disks_->source.data(), disks_->target.data()), 0);
  EXPECT_EQ(disks_->scope->ImageBytes(1, Offset(1, 0), kEspMiB * kMiB), before);
  EXPECT_EQ(g_CopyBootSetupFailed.load(), 0u);
}

// The product's option is found again through the ESP entries of the machine's disks.
TEST_F(SameStyleGpt, TheProductsOptionIsFoundByItsEsp) {
  NEED(Prepare());
  uint8_t entry[128];
  EXPECT_EQ(ReadEspEntryOfDisk(1, entry), 0);
  EXPECT_TRUE(std::equal(entry + 16, entry + 32, Guid(kTgtEsp).begin()));
  EXPECT_EQ(ReadEspEntryOfDisk(5, entry), -1);
  plat::Guid esp;
  std::memcpy(esp.bytes.data(), Tgt(0).UniqueGuid, 16);
  ASSERT_EQ(CreateUefiBootEntry(1, Tgt(0).StartSector, Tgt(0).SectorCount, &esp,
                                "Duplora: Boot Device", 0),
            1);
  EXPECT_EQ(FindUefiBootEntry("Duplora", nullptr), -1) << "not listed in BootOrder";
  ASSERT_TRUE(
      plat::firmware::set_variable("BootOrder", kGlobal, std::vector<uint8_t>{0, 0, 8, 0}).ok());
  EXPECT_EQ(FindUefiBootEntry("Duplora", nullptr), 8);
  EXPECT_EQ(FindUefiBootEntry("Windows", nullptr), -1);
  const plat::Guid other = *plat::parse_guid(kSrcWin);
  EXPECT_EQ(FindUefiBootEntry("Duplora", &other), 8);

  // A primary header whose seal no longer holds leads to no entry.
  auto header = disks_->scope->ImageBytes(1, 512, 512);
  header[40] ^= 0x01; // the first usable LBA, under the header's CRC
  disks_->scope->PutImageBytes(1, 512, header);
  EXPECT_EQ(ReadEspEntryOfDisk(1, entry), -1);
}

// Fault row: the copied ESP refuses every write, so its store keeps naming the source.
TEST_F(SameStyleGpt, AStoreThatCannotBeWrittenFailsTheStep) {
  const uint64_t esp = 2048; // the first partition's sector
  NEED(Prepare({{plat::Fault::Op::Write, esp, esp + kEspMiB * 2048 - 1, 29}}));
  g_IgnoreIoErrors = 1;
  EXPECT_EQ(RewriteTargetGptBcd(disks_->source.data(), disks_->target.data()), 0);
  EXPECT_EQ(g_CopyBootSetupFailed.load(), 1u);
  EXPECT_FALSE(plat::firmware::get_variable("Boot0008", kGlobal).ok());
  EXPECT_GE(disks_->scope->CountLog("を更新できません。"), 1);
}

// ---- Conversions -------------------------------------------------------------------------------

// The copied Windows' MountedDevices key is empty; the hive is otherwise whole.
void ExpectMountedDevicesCleared(const std::optional<Bytes> &system) {
  ASSERT_TRUE(system.has_value());
  std::map<std::string, std::string> keys;
  std::string out;
  ASSERT_TRUE(hivetest::export_hive(*system, &keys, &out)) << out;
  ASSERT_TRUE(keys.count("\\MountedDevices")) << out;
  EXPECT_EQ(keys["\\MountedDevices"], "") << out;
  EXPECT_TRUE(keys.count("\\Select"));
}

TEST_F(BootConfig, ConversionToGptMovesTheStoreToTheNewPartitions) {
  NEED(Build(Mbr(kSourceSignature, "07"), Gpt(kTargetDisk, kTgtEsp, kTgtWin, kTgtRec)));
  // The source boots from its active partition, which also holds the recovery image.
  const Bytes store =
      Store({boottest::SignatureId(kSourceSignature), boottest::OffsetId(Offset(0, 0)),
             boottest::OffsetId(Offset(0, 1)), boottest::OffsetId(Offset(0, 0)), true});
  const Bytes system = Hive("SYSTEM", "HKEY_LOCAL_MACHINE\\SYSTEM", hivetest::system_reg());
  NEED(!store.empty() && !system.empty());
  NEED(Fill(0, 0, fixture::FsKind::Ntfs, {{"Boot/BCD", store}}));
  NEED(Fill(1, 1, fixture::FsKind::Ntfs, {{"Windows/System32/config/SYSTEM", system}}));
  Load({{1, 1}});
  MarkSourceWindows(1);
  g_SourceIsGpt = 0;
  g_TargetIsGpt = 1;
  GetSettings()->SetFirmwareEnv = 1;
  ASSERT_TRUE(plat::firmware::set_variable("BootOrder", kGlobal, std::vector<uint8_t>{1, 0}).ok());
  fs::create_directories(disks_->scope->dir() / "sysroot" / "out");
  const uint64_t sourceHash = boottest::FileHash(disks_->Image(0));

  ASSERT_EQ(
      BuildTargetBcd(disks_->source.data(), disks_->target.data(), "C:\\Boot\\BCD", "C:\\out\\BCD"),
      1);
  const Bytes written = hivetest::read_bytes(disks_->scope->dir() / "sysroot" / "out" / "BCD");
  const auto devices =
      ExpectDevices(written, Guid(kTargetDisk), {Guid(kTgtEsp), Guid(kTgtWin), Guid(kTgtRec)},
                    {boottest::SignatureId(kSourceSignature)});
  // The former boot partition's references go to the ESP, its recovery images to the recovery
  // partition.
  EXPECT_EQ(Of(devices, hivetest::kBootMgr, "11000001").part, Guid(kTgtEsp));
  EXPECT_EQ(Of(devices, boottest::kMemDiag, "11000001").part, Guid(kTgtEsp));
  EXPECT_EQ(Of(devices, boottest::kLoader, "11000001").part, Guid(kTgtWin));
  EXPECT_EQ(Of(devices, boottest::kLoader, "11000001").style, 0u); // GPT
  EXPECT_EQ(Of(devices, boottest::kRecoveryLoader, "11000001").part, Guid(kTgtRec));
  EXPECT_EQ(Of(devices, boottest::kRamdiskOptions, "31000003").part, Guid(kTgtRec));
  EXPECT_EQ(boottest::ObjectPath(written, boottest::kLoader), "\\Windows\\system32\\winload.efi");

  ExpectMountedDevicesCleared(boottest::VolumeFile(disks_->Image(1), disks_->placed[1][1],
                                                   "/Windows/System32/config/SYSTEM", false));
  ExpectBootOption("Boot0008", 1, Tgt(0));
  EXPECT_EQ(boottest::FileHash(disks_->Image(0)), sourceHash);
  EXPECT_EQ(g_CopyBootSetupFailed.load(), 0u);
}

class ToMbr : public BootConfig {
protected:
  bool Prepare() {
    if (!Build(Gpt(kSourceDisk, kSrcEsp, kSrcWin, kSrcRec), Mbr(kTargetSignature, "27")))
      return false;
    store_ = Store({Guid(kSourceDisk), Guid(kSrcEsp), Guid(kSrcWin), Guid(kSrcRec), false});
    const Bytes system = Hive("SYSTEM", "HKEY_LOCAL_MACHINE\\SYSTEM", hivetest::system_reg());
    if (store_.empty() || system.empty() ||
        !Fill(0, 0, fixture::FsKind::Fat32, {{"EFI/Microsoft/Boot/BCD", store_}}) ||
        !Fill(1, 1, fixture::FsKind::Ntfs, {{"Windows/System32/config/SYSTEM", system}}))
      return false;
    // The ESP's copy is the active partition.
    Load({{0, 0}, {1, 1}, {2, 2}});
    MarkSourceWindows(1);
    g_SourceIsGpt = 1;
    g_TargetIsGpt = 0;
    fs::create_directories(disks_->scope->dir() / "sysroot" / "out");
    return true;
  }
  Bytes Written() { return hivetest::read_bytes(disks_->scope->dir() / "sysroot" / "out" / "BCD"); }
  Bytes store_;
};

TEST_F(ToMbr, DevicesNameTheSignatureAndOffsetsOfTheCopy) {
  NEED(Prepare());
  const uint64_t sourceHash = boottest::FileHash(disks_->Image(0));
  ASSERT_EQ(BuildTargetBcd(disks_->source.data(), disks_->target.data(),
                           "0:\\EFI\\Microsoft\\Boot\\BCD", "C:\\out\\BCD"),
            1);
  const Bytes written = Written();
  const Bytes active = boottest::OffsetId(Offset(1, 0)), windows = boottest::OffsetId(Offset(1, 1)),
              recovery = boottest::OffsetId(Offset(1, 2));
  const auto devices =
      ExpectDevices(written, boottest::SignatureId(kTargetSignature), {active, windows, recovery},
                    {Guid(kSourceDisk), Guid(kSrcEsp), Guid(kSrcWin), Guid(kSrcRec)});
  EXPECT_EQ(Of(devices, hivetest::kBootMgr, "11000001").part, active);
  EXPECT_EQ(Of(devices, boottest::kMemDiag, "11000001").part, active);
  EXPECT_EQ(Of(devices, boottest::kLoader, "21000001").part, windows);
  EXPECT_EQ(Of(devices, boottest::kLoader, "21000001").style, 1ull << 32); // MBR
  EXPECT_EQ(Of(devices, boottest::kRecoveryLoader, "21000001").part, recovery);
  EXPECT_EQ(Of(devices, boottest::kRamdiskOptions, "31000003").part, recovery);
  EXPECT_EQ(boottest::ObjectPath(written, boottest::kLoader), "\\Windows\\system32\\winload.exe");
  EXPECT_EQ(boottest::ObjectPath(written, boottest::kMemDiag), "\\Boot\\memtest.exe");
  ExpectMountedDevicesCleared(boottest::VolumeFile(disks_->Image(1), disks_->placed[1][1],
                                                   "/Windows/System32/config/SYSTEM", false));
  EXPECT_EQ(boottest::FileHash(disks_->Image(0)), sourceHash);
}

// Without an active partition the store cannot be placed: the step fails and the file holds the
// source's store unchanged.
TEST_F(ToMbr, NoActivePartitionFailsAndWritesTheStoreUnchanged) {
  NEED(Prepare());
  for (auto &r : disks_->target)
    r.BootFlag = 0;
  EXPECT_EQ(BuildTargetBcd(disks_->source.data(), disks_->target.data(),
                           "0:\\EFI\\Microsoft\\Boot\\BCD", "C:\\out\\BCD"),
            0);
  EXPECT_EQ(Written(), store_);
  EXPECT_EQ(g_CopyBootSetupFailed.load(), 1u);
}

TEST_F(ToMbr, ATargetFileThatCannotBeCreatedFailsTheStep) {
  NEED(Prepare());
  EXPECT_EQ(BuildTargetBcd(disks_->source.data(), disks_->target.data(),
                           "0:\\EFI\\Microsoft\\Boot\\BCD", "Q:\\Boot\\BCD"),
            0);
  EXPECT_EQ(g_CopyBootSetupFailed.load(), 1u);
  EXPECT_GE(disks_->scope->CountLog("コピー先BCDファイルのオープンに失敗しました。"), 1);
}

// ---- Default entry ----------------------------------------------------------------------------

// What the default-entry test changes of the process, put back when it ends, failed or not: the
// Windows search option, the target style and the calling thread's volume-library context.
class DefaultEntryState {
public:
  DefaultEntryState()
      : searchWindows_(g_SearchWindows64), targetIsGpt_(g_TargetIsGpt),
        context_(volumelib_context()) {}
  ~DefaultEntryState() {
    g_SearchWindows64 = searchWindows_;
    g_TargetIsGpt = targetIsGpt_;
    volumelib_install(context_);
  }
  DefaultEntryState(const DefaultEntryState &) = delete;
  DefaultEntryState &operator=(const DefaultEntryState &) = delete;

private:
  int searchWindows_;
  int targetIsGpt_;
  VolumeLibContext *context_;
};

// A store whose default names a partition of the copy keeps it; one whose default names none
// gets the display entry on the copied Windows. The test makes all it needs: a machine whose C:
// holds a Windows installation (its SYSTEM hive file), the Windows search switched on and the
// main program's volume-library context, as the boot set-up that calls it has them.
TEST(FixBcdDefaultEntry, MovesOnlyADefaultThatNamesNoPartitionOfTheCopy) {
  DefaultEntryState restore;
  coretest::MachineScope machine("fix_bcd_default", {}, 0.0);
  const fs::path config = machine.dir() / "sysroot" / "Windows" / "System32" / "config";
  fs::create_directories(config);
  std::ofstream(config / "SYSTEM", std::ios::binary) << "regf";
  g_SearchWindows64 = 1;
  g_TargetIsGpt = 1;
  MainContextScope context;
  std::string why;
  bool skip = false;
  const Bytes part = hivetest::identity(0x40), other = hivetest::identity(0xC0);
  Bytes store = hivetest::make_hive(
      "BCD", "HKEY_LOCAL_MACHINE\\BCD00000000",
      hivetest::bcd_reg(2, part, false, hivetest::identity(0x10), ".efi"), &why, &skip);
  if (store.empty()) {
    if (skip)
      GTEST_SKIP() << why;
    FAIL() << why;
  }
  std::vector<LogicDRIVE> source(kMaxLogicDrives), target(kMaxLogicDrives);
  std::memset(source.data(), 0, source.size() * sizeof(LogicDRIVE));
  std::memset(target.data(), 0, target.size() * sizeof(LogicDRIVE));
  source[0].StartSector = target[0].StartSector = 2048;
  source[0].SectorCount = target[0].SectorCount = 4096;
  source[0].Id = target[0].Id = 1;
  source[0].DriveLetter = 'C';
  source[0].PartitionType = 7;
  ASSERT_EQ(FindWindowsPartition(source.data(), 0), 0) << "C: holds no Windows here";
  auto defaultDevice = [&](const Bytes &image) {
    Bytes copy = image, out(16, 0);
    bcd_get_default_device(copy.data(), static_cast<uint32_t>(copy.size()), out.data());
    return out;
  };
  ASSERT_EQ(defaultDevice(store), part);

  // The default (loader 1) already names the copied Windows: unchanged.
  std::memcpy(target[0].UniqueGuid, part.data(), 16);
  Bytes kept = store;
  FixBcdDefaultEntry(source.data(), target.data(), kept.data(), static_cast<uint32_t>(kept.size()));
  EXPECT_EQ(kept, store);

  // The copied Windows is the partition of loader 0: it becomes the default.
  std::memcpy(target[0].UniqueGuid, other.data(), 16);
  Bytes moved = store;
  FixBcdDefaultEntry(source.data(), target.data(), moved.data(),
                     static_cast<uint32_t>(moved.size()));
  EXPECT_EQ(defaultDevice(moved), other);
  std::map<std::string, std::string> keys;
  std::string out;
  EXPECT_TRUE(hivetest::export_hive(moved, &keys, &out)) << out;

  // Without the Windows search nothing is moved.
  g_SearchWindows64 = 0;
  Bytes unsearched = store;
  FixBcdDefaultEntry(source.data(), target.data(), unsearched.data(),
                     static_cast<uint32_t>(unsearched.size()));
  EXPECT_EQ(unsearched, store);
}

} // namespace
