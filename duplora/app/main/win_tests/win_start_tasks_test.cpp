// Tests of the Windows build's start-up tasks through the application model: the start-up
// entries removed, the hand-over file of a boot-time copy (a record of no successful run is
// deleted and the wizard opens; a command-line start leaves it; a finishing that fails shows
// message 147 and keeps it), the update checker's parameters, and the firmware's boot order
// with stale options of this product; "DELTASK" and the virtual disk driver's service.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/app/app_startup.h"
#include "duplora/app/tests/startup_fixture.h"
#include "duplora/app/win_start_tasks.h"
#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/diskpart_scripts.h"
#include "duplora/copyrun/boot_time_copy.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "platform/bytes.h"
#include "platform/device.h"
#include "platform/firmware.h"
#include "platform/fs.h"
#include "platform/guid.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;

class WinStart : public startuptest::StartupTest {
protected:
  WinStart() : StartupTest("win_start_") {}
  void SetUp() override {
    StartupTest::SetUp();
    ASSERT_EQ(g_IsWindowsPE, 0);
  }
  fs::path JobFile() const {
    return machine_.dir() / "sysroot" / "Windows" / "System32" / "Duplora.cfg";
  }
  void WriteJobFile(uint8_t state, uint8_t result, uint32_t targetSignature = 0) const {
    std::vector<uint8_t> record(15, 0);
    record[0] = state;
    record[1] = 0x80;
    record[2] = 0x81;
    plat::put_le32(record.data() + 10, targetSignature);
    record[14] = result;
    std::ofstream(JobFile(), std::ios::binary)
        .write(reinterpret_cast<const char *>(record.data()), 15);
  }
};

TEST_F(WinStart, StartUpEntriesAreRemoved) {
  auto run = plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                         "Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(run->set_string("Runplate", "x.exe").ok());
  ASSERT_TRUE(run->set_string("Duplora", "Duplora.exe SCHEDULE").ok());
  ASSERT_TRUE(run->set_string("Other", "keep.exe").ok());
  EXPECT_EQ(RunToStage({"OPERATION"}), CDuploraApp::Stage::OperationOnly);
  EXPECT_FALSE(run->get_string("Runplate").ok());
  EXPECT_FALSE(run->get_string("Duplora").ok());
  EXPECT_TRUE(run->get_string("Other").ok());
  EXPECT_EQ(CountLog("Sorvane/Duplora Ver.8.1.1 を開始します。"), 1);
}

// A record of a run that did not succeed is deleted and the wizard opens; a command-line start
// leaves the file alone.
TEST_F(WinStart, StaleHandOverFileIsDeleted) {
  WriteJobFile(3, 1);
  EXPECT_EQ(RunToStage({}), CDuploraApp::Stage::WizardRun);
  EXPECT_FALSE(fs::exists(JobFile()));
  EXPECT_EQ(shell_.calls.back(), "wizard");

  WriteJobFile(3, 1);
  EXPECT_EQ(RunToStage({"/COPY", "/S:0", "/D:1"}), CDuploraApp::Stage::CommandLineCopyRun);
  EXPECT_TRUE(fs::exists(JobFile()));
}

// A finished boot-time copy whose boot settings cannot be fixed (the target does not carry the
// signature the record names): the note, message 147, the file kept, no restart, and the program
// ends before the wizard.
TEST_F(WinStart, FailedFinishingKeepsTheFile) {
  WriteJobFile(2, 1, 0x12345678);
  EXPECT_EQ(RunToStage({}), CDuploraApp::Stage::BootCopyFinished);
  EXPECT_TRUE(fs::exists(JobFile()));
  // The font, then the finishing note before anything else is shown.
  ASSERT_GE(shell_.calls.size(), 2u);
  EXPECT_EQ(shell_.calls[0], "font");
  EXPECT_EQ(shell_.calls[1], "note:コピー後の最終処理を行っています。");
  EXPECT_EQ(std::count(shell_.calls.begin(), shell_.calls.end(), "wizard"), 0);
  ASSERT_FALSE(Asked().empty());
  EXPECT_EQ(Asked().back(), kBootCopyFailedText);
  std::ifstream power(machine_.dir() / "power.log");
  std::string line;
  EXPECT_FALSE(std::getline(power, line));
}

// A finished boot-time copy that is finished now (a blank target: nothing to move, the boot
// signature written back): message 148, the file deleted, a restart.
TEST_F(WinStart, FinishingRestarts) {
  WriteJobFile(2, 1);
  EXPECT_EQ(RunToStage({}), CDuploraApp::Stage::BootCopyFinished);
  EXPECT_FALSE(fs::exists(JobFile()));
  ASSERT_FALSE(Asked().empty());
  EXPECT_EQ(Asked().back(), kBootCopyFinishedText);
  const auto sector = machine_.ImageBytes(1, 510, 2);
  EXPECT_EQ(sector, (std::vector<uint8_t>{0x55, 0xAA}));
  std::ifstream power(machine_.dir() / "power.log");
  std::string line;
  ASSERT_TRUE(std::getline(power, line));
  EXPECT_NE(line.find("restart"), std::string::npos) << line;
}

TEST_F(WinStart, UpdateCheckParameters) {
  EXPECT_EQ(UpdateCheckParameters("8.1.1", false),
            "/p=Duplora /v=8.1.1 /o=0 /b=0 /s=no /c=yes /e=no");
  EXPECT_EQ(UpdateCheckParameters("8.1.1", true),
            "/p=Duplora /v=8.1.1 /o=0 /b=96 /s=no /c=yes /e=no");
}

// The firmware's boot order: a product option whose partition is gone is offered for deletion
// (answered Yes here), one whose partition is present and another product's are kept.
class BootOrder : public WinStart {
protected:
  static const plat::Guid &Global() {
    static const plat::Guid g = *plat::parse_guid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
    return g;
  }
  static std::vector<uint8_t> LoadOption(const std::string &description, uint8_t signatureByte) {
    std::vector<uint8_t> data(6, 0);
    plat::put_le32(data.data(), 1);
    const std::u16string text = plat::text::utf8_to_utf16(description);
    for (char16_t c : text) {
      data.push_back(static_cast<uint8_t>(c));
      data.push_back(static_cast<uint8_t>(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    std::vector<uint8_t> node(42, 0);
    node[0] = 4;
    node[1] = 1;
    plat::put_le16(node.data() + 2, 42);
    node[24] = signatureByte;
    std::vector<uint8_t> end = {0x7F, 0xFF, 4, 0};
    plat::put_le16(data.data() + 4, static_cast<uint16_t>(node.size() + end.size()));
    data.insert(data.end(), node.begin(), node.end());
    data.insert(data.end(), end.begin(), end.end());
    return data;
  }
  void SetVariable(const std::string &name, const std::vector<uint8_t> &data) {
    ASSERT_TRUE(plat::firmware::set_variable(name, Global(), data).ok()) << name;
  }
  std::vector<uint16_t> Order() {
    auto bytes = plat::firmware::get_variable("BootOrder", Global());
    std::vector<uint16_t> order;
    if (bytes)
      for (size_t i = 0; i + 1 < bytes->size(); i += 2)
        order.push_back(plat::le16(bytes->data() + i));
    return order;
  }
  void SetUp() override {
    WinStart::SetUp();
    if (!plat::firmware::available())
      GTEST_SKIP() << "the machine has no UEFI variables";
    GetSettings()->SetFirmwareEnv = 1;
    g_LogicDriveTable[0] = LogicDRIVE{};
    g_LogicDriveTable[0].DiskByte = 0x80;
    g_LogicDriveTable[0].UniqueGuid[0] = 0x11; // the present partition
  }
  void TearDown() override {
    GetSettings()->SetFirmwareEnv = 0;
    g_LogicDriveTable[0] = LogicDRIVE{};
  }
};

TEST_F(BootOrder, StaleOptionsLeaveTheOrder) {
  SetVariable("Boot0001", LoadOption("Duplora: Boot Device", 0x22)); // partition gone
  SetVariable("Boot0002", LoadOption("Duplora: Boot Device", 0x11)); // present
  SetVariable("Boot0003", LoadOption("Other OS", 0x33));             // another product's
  SetVariable("BootOrder", {1, 0, 2, 0, 3, 0});
  std::ofstream(machine_.dir() / "answers.json")
      << R"([{"match": "Duplora: Boot Device", "answer": "yes"}])";
  CheckUefiBootOrder();
  EXPECT_EQ(Order(), (std::vector<uint16_t>{2, 3}));
  EXPECT_FALSE(plat::firmware::get_variable("Boot0001", Global()).ok());
  EXPECT_EQ(Asked().size(), 1u);
  EXPECT_EQ(CountLog("ブート設定チェック: ブートオーダーの更新に成功しました。"), 1);

  // Unattended, nothing is deleted.
  SetVariable("Boot0001", LoadOption("Duplora: Boot Device", 0x22));
  SetVariable("BootOrder", {1, 0, 2, 0});
  CheckUefiBootOrder();
  EXPECT_EQ(Order(), (std::vector<uint16_t>{1, 2}));

  // Every option removed: the order is left as it was, with the skip line.
  std::ofstream(machine_.dir() / "answers.json")
      << R"([{"match": "[Duplora: Boot Device]", "answer": "yes"}])";
  SetVariable("BootOrder", {1, 0});
  CheckUefiBootOrder();
  EXPECT_EQ(Order(), (std::vector<uint16_t>{1}));
  EXPECT_EQ(CountLog("リスト更新をスキップしました。"), 1);

  // Without the option nothing is looked at.
  GetSettings()->SetFirmwareEnv = 0;
  SetVariable("Boot0001", LoadOption("Duplora: Boot Device", 0x22));
  const size_t asked = Asked().size();
  CheckUefiBootOrder();
  EXPECT_EQ(Asked().size(), asked);
}

// "DELTASK" deletes the visible, readable tasks named "Duplora_..." (case-sensitive) and ends;
// the start-up keeps the computer awake before it.
TEST_F(WinStart, DeltaskDeletesTheProductsTasks) {
  const fs::path tasks = machine_.dir() / "tasks";
  fs::create_directories(tasks);
  const std::string visible = "<Task version=\"1.2\"><Settings></Settings></Task>";
  const std::string hidden =
      "<Task version=\"1.2\"><Settings><Hidden>true</Hidden></Settings></Task>";
  for (const char *name : {"Duplora_Weekly", "Duplora_Daily", "duplora_lower", "Other"})
    std::ofstream(tasks / name) << visible;
  std::ofstream(tasks / "Duplora_Hidden") << hidden;
  std::ofstream(tasks / "Duplora_Broken") << "damaged";
  EXPECT_EQ(RunToStage({"DELTASK"}), CDuploraApp::Stage::TasksDeleted);
  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(tasks))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Duplora_Broken", "Duplora_Hidden", "Other",
                                            "duplora_lower"}));
  EXPECT_EQ(shell_.calls, std::vector<std::string>{"font"}); // and no window after it
  std::ifstream awake(machine_.dir() / "awake.log");
  std::string line;
  ASSERT_TRUE(std::getline(awake, line));
  EXPECT_EQ(line.rfind("keep-awake ", 0), 0u) << line;
}

// Installing the virtual disk driver's service.
class ZelkDiskWInstall : public WinStart {
protected:
  struct NullDriver : plat::device::Driver {
    std::optional<plat::device::Answer> control(const plat::device::Target &, uint32_t,
                                                std::span<const uint8_t>,
                                                std::span<uint8_t>) override {
      return std::nullopt;
    }
  };
  void TearDown() override { plat::device::unload_driver(kZelkDiskWService); }
  static plat::Result<plat::services::Config> Installed() {
    auto manager = plat::services::Manager::open(plat::services::kManagerConnect);
    if (!manager)
      return manager.error();
    auto service = manager->open_service(kZelkDiskWService, plat::services::kServiceQueryConfig);
    if (!service)
      return service.error();
    return service->query_config();
  }
};

TEST_F(ZelkDiskWInstall, MadeWithItsDefinition) {
  ASSERT_FALSE(Installed().ok());
  // Made, but its driver is not in the device stack: not started.
  EXPECT_EQ(InstallZelkDiskWService(), 0);
  auto config = Installed();
  ASSERT_TRUE(config.ok()) << config.error().text();
  std::string folder;
  GetProgramFolder(folder);
  EXPECT_EQ(config->type, plat::services::kKernelDriver);
  EXPECT_EQ(config->start_type, plat::services::kDemandStart);
  EXPECT_EQ(config->error_control, plat::services::kErrorNormal);
  EXPECT_EQ(config->image_path, folder + "ZelkDiskW.sys");
  EXPECT_EQ(config->load_order_group, "System Bus Extender");
  EXPECT_EQ(config->display_name, kZelkDiskWDisplayName);
  // It exists now: 1, left as it is.
  EXPECT_EQ(InstallZelkDiskWService(), 1);
}

TEST_F(ZelkDiskWInstall, MadeAndRunningWhenItsDriverIsLoaded) {
  plat::device::load_driver(kZelkDiskWService, std::make_shared<NullDriver>());
  EXPECT_EQ(InstallZelkDiskWService(), 1);
  EXPECT_TRUE(Installed().ok());
}

TEST_F(ZelkDiskWInstall, AnExistingServiceIsKept) {
  auto manager = plat::services::Manager::open(plat::services::kManagerAllAccess);
  ASSERT_TRUE(manager.ok());
  plat::services::Config other;
  other.type = plat::services::kKernelDriver;
  other.image_path = "/elsewhere/ZelkDiskW.sys";
  ASSERT_TRUE(manager->create_service(kZelkDiskWService, other).ok());
  EXPECT_EQ(InstallZelkDiskWService(), 1);
  EXPECT_EQ(Installed()->image_path, "/elsewhere/ZelkDiskW.sys");
}

} // namespace
