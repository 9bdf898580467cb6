// The start command's checks and questions as a table, and the validity test of a downloaded
// kit installer by its download record.
#include <fstream>

#include <gtest/gtest.h>

#include "rescueforge/app/boot_media_settings.h"
#include "rescueforge/app/main_page_model.h"
#include "rescueforge/app/start_build.h"
#include "rescueforge/app/tests/rf_test_machine.h"
#include "rescueforge/builder/kit_discovery.h"

namespace {

namespace fs = std::filesystem;

class RfStartTest : public rftest::RfMachineTest {
protected:
  void SetUp() override {
    UseMachine(R"({"time_scale": 0, "disks": [
        {"image": "mem.img", "model": "USB Flash", "serial": "M-1", "bus": "usb", "removable": true},
        {"image": "hdd.img", "model": "USB HDD", "serial": "H-1", "bus": "usb"}],
        "volumes": [{"letter": "C", "folder": "sys"}]})");
    fs::create_directories(dir_ / "sys/Windows/System32");
    for (auto [name, mib] : {std::pair<const char *, uint64_t>{"mem.img", 96}, {"hdd.img", 4096}}) {
      // resize_file works on an existing file, so an empty one is created first. The shift turns
      // MiB into bytes: 96 becomes 100663296.
      std::ofstream(dir_ / name, std::ios::binary).flush();
      fs::resize_file(dir_ / name, mib << 20);
    }
    auto key = plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                           "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->set_dword("CurrentMajorVersionNumber", 10));
    ASSERT_TRUE(key->set_dword("CurrentMinorVersionNumber", 0));
    CBootMediaSettings &s = GetBootMediaSettings();
    s.ResetDefaults();
    // Set after ResetDefaults, which would otherwise undo both values. The tests below count on
    // generation 109 as their starting point.
    s.EnableUsbHdd = 1;
    s.KitGeneration = 109;
    sheet_.Initialise(dir_.string());
    GetMainPage() = MainPageRecord{};
  }
  // A page with the two USB disks and the ISO entry, the existing-ISO method chosen.
  std::unique_ptr<RescueForgeModel> Page() {
    auto page = std::make_unique<RescueForgeModel>(sheet_);
    page->FillTargetList();
    page->SelectMethod(kMethodKit); // shows the ISO entry
    page->SelectMethod(kMethodExistingIso);
    page->isoEntryShown = false;
    // Added last, so the ISO entry has index 2 behind the two USB disks; the tables select it by
    // that number.
    page->targets.push_back(TargetItem{TargetItem::Kind::Iso, "ISOイメージファイル"});
    return page;
  }
  CMainSheet sheet_;
};

TEST_F(RfStartTest, RefusalsTable) {
  std::ofstream(dir_ / "image.iso") << std::string(4096, 'i');
  struct Row {
    const char *isoPath;   // the existing image
    int target;            // 0 memory, 1 hard disk, 2 ISO entry
    const char *savedPath; // the save dialog's answer
    const char *answer;    // to the data-loss question
    bool started;
    const char *asked;
  };
  const std::string iso = (dir_ / "image.iso").string();
  // Each row gets past the check that stopped an earlier one, so the order follows the checks. The
  // hard disk row is refused on size: 4096 MiB is about 4.29 GB, under the 5 GB in the message.
  // The row that starts must stay last, because the checks after the loop read the state it
  // leaves.
  const Row rows[] = {
      {"", 0, "", "yes", false, "作成済みイメージファイルが選択されていません"},
      {"/nowhere/missing.iso", 0, "", "yes", false, "ISOイメージファイルにアクセスできません"},
      {iso.c_str(), 2, "", "yes", false, "ISOイメージファイルが選択されませんでした"},
      {iso.c_str(), 1, "", "yes", false, "5 GB以上の容量が必要です"},
      {iso.c_str(), 0, "", "no", false, "データは全て消去されます"},
      {iso.c_str(), 0, "", "yes", true, "単一パーティションで起動用メディアを作成します"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.asked);
    // Drops the messages of the row before, so that Asked below can match only what this row
    // brought up.
    plat::clear_recorded();
    Answers(std::string(R"([{"match": "データは全て消去されます", "answer": ")") + row.answer +
            "\"}]");
    auto page = Page();
    page->existingIsoPath = row.isoPath;
    page->SelectTarget(row.target);
    StartBuildHooks hooks;
    hooks.chooseSaveIsoPath = [&] { return std::string(row.savedPath); };
    EXPECT_EQ(StartBuild(*page, hooks), row.started);
    EXPECT_TRUE(Asked(row.asked));
  }
  // Disk 0 is mem.img, the first disk in the machine description and the target of the last row.
  EXPECT_EQ(sheet_.usbDiskNumber, 0);
  EXPECT_EQ(sheet_.usbLayout, 1);
  EXPECT_EQ(sheet_.usbSerial, "M-1"); // the chosen disk's identity, checked before the write
  EXPECT_EQ(sheet_.usbSize, uint64_t{96} << 20);
  EXPECT_EQ(GetMainPage().existingIsoCopy, iso);
}

TEST_F(RfStartTest, InstalledKitOfAnotherGenerationIsAskedFor) {
  std::ofstream(dir_ / "RescueForge.ini") << "[WAIK]\nPE100_2004=https://example.invalid/a.exe\n";
  sheet_.kitInstalled = 1;
  // A process-wide value, put back to 0 at the end so that later tests don't see an installed kit
  // of generation 100.
  rescueforge::g_FoundKitGeneration = 100;
  for (const char *answer : {"no", "yes"}) {
    plat::clear_recorded();
    Answers(
        std::string(
            R"([{"match": "Windows ADK for Windows 10 がインストールされています", "answer": ")") +
        answer + "\"}]");
    // Accepting the installed kit changes this setting to 100, so each pass starts again from 109.
    // Declining has to leave 109 in place.
    GetBootMediaSettings().KitGeneration = 109;
    auto page = Page();
    page->SelectMethod(kMethodKit);
    // The index comes from the list as it stands after the method change, with the ISO entry taken
    // as the last one.
    page->SelectTarget(static_cast<int>(page->targets.size()) - 1);
    StartBuildHooks hooks;
    hooks.chooseSaveIsoPath = [&] { return (dir_ / "kit.iso").string(); };
    const bool yes = std::string(answer) == "yes";
    EXPECT_EQ(StartBuild(*page, hooks), yes);
    EXPECT_TRUE(Asked("Windows ADK for Windows 10 がインストールされています"));
    EXPECT_EQ(GetBootMediaSettings().KitGeneration, yes ? 100 : 109);
  }
  // Holds the outcome of the second pass, where the answer was yes.
  EXPECT_EQ(g_UseInstalledKit.load(), 1);
  rescueforge::g_FoundKitGeneration = 0;
}

TEST_F(RfStartTest, IsoNameWithoutAnyDotGetsTheExtension) {
  std::ofstream(dir_ / "image.iso") << std::string(4096, 'i');
  fs::create_directories(dir_ / "out.d");
  struct Row {
    std::string saved, used;
  };
  // The second path has its dot in a folder name, not in the file name. That dot counts too:
  // out.d/image is kept as it is, while plain becomes plain.iso.
  for (const Row &row :
       {Row{(dir_ / "plain").string(), ""}, Row{(dir_ / "out.d/image").string(), ""}}) {
    auto page = Page();
    page->existingIsoPath = (dir_ / "image.iso").string();
    page->SelectTarget(2);
    StartBuildHooks hooks;
    hooks.chooseSaveIsoPath = [&] { return row.saved; };
    ASSERT_TRUE(StartBuild(*page, hooks));
    EXPECT_EQ(GetMainPage().isoOutput, 1);
    // Looks at the whole path, as the expected rule does, so a dot in the test folder's own path
    // changes the expectation for both rows.
    const bool dot = row.saved.find('.') != std::string::npos;
    EXPECT_EQ(GetMainPage().kitRoot, dot ? row.saved : row.saved + ".iso");
  }
}

TEST_F(RfStartTest, DownloadedKitByItsRecord) {
  const fs::path folder = dir_ / "dl";
  fs::create_directories(folder);
  // An installer with version 10.1.19041.1 in its fixed version record.
  std::string installer(100, '\0');
  const uint8_t record[] = {0xBD, 0x04, 0xEF, 0xFE, 0, 0, 1, 0, 1, 0, 10, 0, 1, 0, 0x61, 0x4A};
  installer +=
      std::string(reinterpret_cast<const char *>(record), sizeof record) + std::string(60, '\0');
  std::ofstream(folder / "adksetup.exe", std::ios::binary) << installer;
  // Writes a record of the given length whose first eight bytes hold the installer's size, lowest
  // byte first. The installer is 100 + 16 + 60 = 176 bytes, so the first byte is 176 and the rest
  // are zero.
  auto writeRecord = [&](size_t bytes) {
    std::string log(bytes, '\0');
    const uint64_t size = installer.size();
    for (int i = 0; i < 8; ++i)
      log[static_cast<size_t>(i)] = static_cast<char>(size >> (8 * i));
    std::ofstream(folder / "download.log", std::ios::binary) << log;
  };
  const std::string exe = (folder / "adksetup.exe").string();
  CBootMediaSettings &s = GetBootMediaSettings();
  s.RequestVersionW10 = "10.1.19041.1";
  // One byte short and one byte long are both rejected although the stored size is right; the
  // length has to be exactly 1212.
  for (size_t bytes : {size_t{1211}, size_t{1213}}) {
    writeRecord(bytes);
    EXPECT_EQ(IsDownloadedKitValid(folder.string(), exe), 0) << bytes;
  }
  writeRecord(1212);
  EXPECT_EQ(IsDownloadedKitValid(folder.string(), exe), 1);
  // The record still matches, but the installer's version is no longer the requested one, which
  // gives the separate result 15 instead of 0.
  s.RequestVersionW10 = "10.1.22621.1";
  EXPECT_EQ(IsDownloadedKitValid(folder.string(), exe), 15);
  // With generation 50 the same version mismatch no longer matters and the installer is accepted.
  s.KitGeneration = 50;
  EXPECT_EQ(IsDownloadedKitValid(folder.string(), exe), 1);
  // The file grows to 177 bytes while the record still says 176.
  std::ofstream(folder / "adksetup.exe", std::ios::app) << "x"; // the size no longer matches
  EXPECT_EQ(IsDownloadedKitValid(folder.string(), exe), 0);
}

} // namespace
