// Tests of the exports on a test machine whose recorders are image files: listing, media
// queries, burns read back by xorriso and isoinfo, erasing, the tray, cancelling, and the
// numbered texts of every failure path.
#include "libs/opticalwriter/opticalwriter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/opticalwriter/libburn_recorders.h"
#include "platform/machine.h"
#include "testing/disk_image.h"
#include "testing/file_contents.h"

namespace fs = std::filesystem;

namespace {

// Builds a folder per test with a genisoimage-made source image and a machine.json, points
// DUPLORA_MACHINE at it and starts the library, so that a burn lands in an ordinary file. Small
// helpers turn the buffer-and-length exports into strings, and outside tools read the burned
// images independently of the library. The callbacks append to shared globals, which tests read
// once the burn or erase call has returned. The variable is set and the machine reset before
// Imapi_Init; the two tests without the fixture repeat this themselves, because they expect the
// start to fail.
void WriteFile(const fs::path &p, const std::string &data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The i / 977 term keeps sectors from being alike, so swapped or repeated sectors show up in a
// comparison. With seed 1, the sector at byte 0 starts with 7 and the one at byte 2048 with 9,
// because 2048 * 131 is 0 modulo 256 and 2048 / 977 is 2.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xFF);
  return s;
}

// The string is cut by the reported length, not by the terminator. A failed call also gives an
// empty string, so a test expecting "" accepts both cases.
std::string ErrorMessage() {
  char buf[520];
  int len = 0;
  if (!Imapi_GetErrorMessage(buf, sizeof buf, &len))
    return {};
  return std::string(buf, static_cast<size_t>(len));
}

std::string DeviceName(int index) {
  char buf[520];
  int len = -1;
  if (!Imapi_GetDeviceName(index, buf, sizeof buf, &len))
    return "<none>";
  EXPECT_EQ(static_cast<size_t>(len), std::strlen(buf));
  return buf;
}

fixture::ToolRun Tool(const std::vector<std::string> &argv) { return fixture::run_tool(argv); }

// Progress seen by the callbacks (they run on the burning thread, which is the test's own).
std::mutex g_mu;
// Reports in order of arrival, which the forward-only checks depend on. The info is stored by
// value and stays valid after the callback returns.
std::vector<std::pair<int, BurnStatusInfo>> g_burn;
// Elapsed and total time of each erase report, in order of arrival.
std::vector<std::pair<int32_t, int32_t>> g_erase;
// Stays -1 until the cancel callback has asked, which tells "never asked" apart from a refusal, 0.
int g_cancelAnswer = -1;

void OnBurn(int action, BurnStatusInfo info) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_burn.emplace_back(action, info);
}
void OnErase(int32_t elapsed, int32_t total) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_erase.emplace_back(elapsed, total);
}
// Asks for the cancel from another thread while the burn is validating the medium.
void CancelWhileValidating(int action, BurnStatusInfo) {
  // The join holds the burn inside its own callback until the cancel is answered. Imapi_CancelBurn
  // must therefore answer without waiting for the burn, or both threads would hang.
  if (action == BURN_ACTION_VALIDATING_MEDIA)
    std::thread([] { g_cancelAnswer = Imapi_CancelBurn(u'E'); }).join();
}

// A machine with four recorders: E writable and blank, F with an empty tray, G holding a
// pressed (read-only) disc, H whose image folder is missing so it cannot be set up.
class FileRecorderTest : public ::testing::Test {
protected:
  // A failed ASSERT here keeps the test body from running, so the tests can rely on the tools, the
  // source image and a started library.
  void SetUp() override {
    ASSERT_TRUE(fixture::have_tool("genisoimage") && fixture::have_tool("xorriso") &&
                fixture::have_tool("isoinfo") && fixture::have_tool("blkid"))
        << "genisoimage, xorriso, isoinfo and blkid are needed";
    // The test's name is part of the folder name, so tests do not share disc images.
    dir_ = fixture::fresh_dir(std::string("ow_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    WriteFile(dir_ / "src" / "boot.txt", "boot files\n");
    // 70000 bytes are 34 full sectors and 368 bytes, so the file also covers a partly filled last
    // sector.
    WriteFile(dir_ / "src" / "kernel.bin", Pattern(70000, 1));
    srcIso_ = dir_ / "BOOT.ISO";
    auto made = Tool({"genisoimage", "-quiet", "-J", "-V", "SRCVOL", "-o", srcIso_.string(),
                      (dir_ / "src").string()});
    ASSERT_EQ(made.status, 0) << made.output;
    // The pressed disc has real content, which lets a test prove that refused writes leave it
    // unchanged.
    fs::copy_file(srcIso_, dir_ / "pressed.iso");
    // E's product ends in a space, and the listing test expects it trimmed: "DVDRW X1 (E:)" has a
    // single space before the bracket. The folder "missing" is never created, which is what keeps
    // H from being set up.
    WriteFile(dir_ / "machine.json", R"({
      "recorders": [
        {"image": "disc-e.iso", "letter": "E", "vendor": "DUPLORA", "product": "DVDRW X1 ",
         "revision": "1.00"},
        {"image": "disc-f.iso", "letter": "F", "product": "EMPTY TRAY", "medium": false},
        {"image": "pressed.iso", "letter": "G", "product": "ROM DRIVE", "read_only": true},
        {"image": "missing/disc-h.iso", "letter": "H", "product": "GONE"}
      ]})");
    ::setenv("DUPLORA_MACHINE", dir_.c_str(), 1);
    // Comes after the variable is set and before Imapi_Init, so the start meets this test's folder
    // and not the previous one's.
    plat::reset_machine();
    ASSERT_EQ(Imapi_Init(), 1) << ErrorMessage();
    disc_ = dir_ / "disc-e.iso";
    // The fixture object is new for each test but these globals are not, so earlier reports are
    // dropped here.
    std::lock_guard<std::mutex> lock(g_mu);
    g_burn.clear();
    g_erase.clear();
  }

  // GoogleTest runs this even when SetUp stopped at a failed ASSERT, so Imapi_unInit can be called
  // without a successful start. Clearing the callbacks keeps one test's callback out of the next
  // test's burns.
  void TearDown() override {
    Imapi_BurnStatusCallBack(nullptr);
    Imapi_EraseStatusCallBack(nullptr);
    Imapi_unInit();
  }

  // isoinfo's description of an image ("Volume id: ..." lines).
  std::string Describe(const fs::path &image) {
    auto r = Tool({"isoinfo", "-d", "-i", image.string()});
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }

  // The volume label as blkid reads it (the Joliet one when there is one).
  std::string Label(const fs::path &image) {
    // The -p option probes the file itself and bypasses blkid's cache, which matters because the
    // same path is burned several times.
    auto r = Tool({"blkid", "-p", "-o", "value", "-s", "LABEL", image.string()});
    EXPECT_EQ(r.status, 0) << r.output;
    std::string s = r.output;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
      s.pop_back();
    return s;
  }

  // A file of the image as xorriso extracts it.
  std::string Extract(const fs::path &image, const std::string &isoPath) {
    fs::path out = dir_ / "extracted.bin";
    // The output name is reused, so a leftover from an earlier call could otherwise pass for the
    // result of a failed extraction.
    fs::remove(out);
    // xorriso copies files out of an image to disk only with -osirrox on.
    auto r = Tool(
        {"xorriso", "-indev", image.string(), "-osirrox", "on", "-extract", isoPath, out.string()});
    EXPECT_EQ(r.status, 0) << r.output;
    return fixture::file_contents(out);
  }

  // The test's folder, the ready-made source image, and the image file that stands for the disc in
  // recorder E.
  fs::path dir_, srcIso_, disc_;
};

TEST_F(FileRecorderTest, ListsTheMachinesRecorders) {
  int count = 0;
  ASSERT_EQ(Imapi_GetDeviceCount(&count), 1);
  // H is counted although it could not be set up, so a valid index below the count may still have
  // no name.
  EXPECT_EQ(count, 4);
  EXPECT_EQ(DeviceName(0), "DVDRW X1 (E:)");
  EXPECT_EQ(DeviceName(1), "EMPTY TRAY (F:)");
  EXPECT_EQ(DeviceName(2), "ROM DRIVE (G:)");
  EXPECT_EQ(DeviceName(3), "<none>") << "its image folder is missing: not set up";
  // Letters compare exactly and a miss leaves the last error alone.
  int blank = 0;
  // The empty tray sets a known last error first; without it, a lookup miss that changed the error
  // would go unnoticed.
  ASSERT_EQ(Imapi_GetMediaIsBlank(u'F', &blank), 0);
  int code = Imapi_GetErrorCode();
  EXPECT_EQ(Imapi_GetMediaIsBlank(u'e', &blank), 0);
  // H exists in the machine but was not set up, so it is a miss just like the lower-case letter.
  EXPECT_EQ(Imapi_GetMediaIsBlank(u'H', &blank), 0);
  EXPECT_EQ(Imapi_GetErrorCode(), code);
  char small[8];
  int len = 0;
  // Eight bytes cannot hold the name, so the call fails, yet it still reports the length: "DVDRW
  // X1 (E:)" is 13 characters, terminator not counted.
  EXPECT_EQ(Imapi_GetDeviceName(0, small, sizeof small, &len), 0);
  EXPECT_EQ(len, 13);
}

TEST_F(FileRecorderTest, BlankWritableDiscAnswersItsQueries) {
  int blank = -1, writable = -1;
  ASSERT_EQ(Imapi_GetMediaIsBlank(u'E', &blank), 1);
  EXPECT_EQ(blank, 1);
  ASSERT_EQ(Imapi_GetIsWritable(u'E', &writable), 1);
  EXPECT_EQ(writable, 1);
  uint64_t freeBytes = 0, totalBytes = 0;
  ASSERT_EQ(Imapi_GetDiskInfo(u'E', &freeBytes, &totalBytes, &blank), 1);
  // Capacity is given in bytes, at 2048 per sector; a blank disc has all of it free.
  EXPECT_EQ(totalBytes, uint64_t(opticalwriter::kFileDiscSectors) * 2048);
  EXPECT_EQ(freeBytes, totalBytes);
  char buf[520];
  int len = 0;
  ASSERT_EQ(Imapi_GetAllSupperType(u'E', buf, sizeof buf, &len), 1);
  EXPECT_STREQ(buf, "CD-R, CD-RW, DVD+R, DVD+RW, DVD-R, DVD-RW");
}

TEST_F(FileRecorderTest, EmptyTrayFailsEveryMediumOperationWithItsText) {
  // The number in brackets tells which operation failed: 14 for queries, 16 for burns, 21 for
  // erases. The code after it gives the cause and is the same for all three here.
  const std::string text14 = "デバイスの準備ができませんでした(14) - Error:0xc0aa0202";
  int blank = -1, writable = -1;
  EXPECT_EQ(Imapi_GetMediaIsBlank(u'F', &blank), 0);
  EXPECT_EQ(Imapi_GetErrorCode(), OPTICAL_E_NO_MEDIUM);
  EXPECT_EQ(ErrorMessage(), text14);
  EXPECT_EQ(Imapi_GetIsWritable(u'F', &writable), 0);
  // A failed query still overwrites the caller's -1 with 0, so the answer reads as "not writable".
  EXPECT_EQ(writable, 0);
  EXPECT_EQ(ErrorMessage(), text14);
  uint64_t freeBytes = 0, totalBytes = 0;
  EXPECT_EQ(Imapi_GetDiskInfo(u'F', &freeBytes, &totalBytes, &blank), 0);
  // On failure both sizes become the largest value, which cannot be mistaken for a full disc with
  // 0 bytes free.
  EXPECT_EQ(freeBytes, UINT64_MAX);
  EXPECT_EQ(totalBytes, UINT64_MAX);
  EXPECT_EQ(ErrorMessage(), text14);

  EXPECT_EQ(Imapi_Burn(u'F', srcIso_.c_str()), 0);
  EXPECT_EQ(Imapi_GetErrorCode(), OPTICAL_E_NO_MEDIUM);
  EXPECT_EQ(ErrorMessage(), "デバイスの準備ができませんでした(16) - Error:0xc0aa0202");
  EXPECT_EQ(Imapi_DiscBlanker(u'F', 0), 0);
  EXPECT_EQ(ErrorMessage(), "デバイスの準備ができませんでした(21) - Error:0xc0aa0202");
  EXPECT_FALSE(fs::exists(dir_ / "disc-f.iso")) << "nothing may reach an empty tray";
}

// What a read-back opens: the recorder's image file, while a disc is in. An empty tray and an
// ejected disc answer none; a buffer too small gets the length it needs.
TEST_F(FileRecorderTest, DevicePathNamesTheImageWhileADiscIsIn) {
  char path[520];
  int len = -1;
  ASSERT_EQ(Imapi_GetDevicePath(u'E', path, sizeof path, &len), 1);
  EXPECT_EQ(fs::path(path), disc_);
  EXPECT_EQ(static_cast<size_t>(len), disc_.string().size());
  ASSERT_EQ(Imapi_GetDevicePath(u'G', path, sizeof path, &len), 1);
  EXPECT_EQ(fs::path(path), dir_ / "pressed.iso");
  char small[8];
  // The call fails but still sets the length, so a caller can allocate that many bytes plus one
  // for the terminator and ask again.
  EXPECT_EQ(Imapi_GetDevicePath(u'E', small, sizeof small, &len), 0);
  EXPECT_EQ(static_cast<size_t>(len), disc_.string().size());

  EXPECT_EQ(Imapi_GetDevicePath(u'F', path, sizeof path, &len), 0);
  EXPECT_EQ(Imapi_GetErrorCode(), OPTICAL_E_NO_MEDIUM);
  // A non-zero second argument opens the tray and 0 closes it. Closing brings the same disc back,
  // so its path is answered again below.
  ASSERT_EQ(Imapi_MoveMedium(u'E', 1), 1);
  EXPECT_EQ(Imapi_GetDevicePath(u'E', path, sizeof path, &len), 0);
  EXPECT_EQ(Imapi_GetErrorCode(), OPTICAL_E_NO_MEDIUM);
  ASSERT_EQ(Imapi_MoveMedium(u'E', 0), 1);
  EXPECT_EQ(Imapi_GetDevicePath(u'E', path, sizeof path, &len), 1);
  // No recorder has the letter Z, so this is a lookup miss and not an empty tray.
  EXPECT_EQ(Imapi_GetDevicePath(u'Z', path, sizeof path, &len), 0);
}

TEST_F(FileRecorderTest, PressedDiscRefusesWritesAndErases) {
  const std::string before = fixture::file_contents(dir_ / "pressed.iso");
  int blank = -1, writable = -1;
  ASSERT_EQ(Imapi_GetMediaIsBlank(u'G', &blank), 1);
  EXPECT_EQ(blank, 0);
  ASSERT_EQ(Imapi_GetIsWritable(u'G', &writable), 1);
  EXPECT_EQ(writable, 0);
  // Free space starts at 1 so that the expected 0 must have been written by the call.
  uint64_t freeBytes = 1, totalBytes = 0;
  // The blank flag is optional: null is accepted and the sizes are still filled in.
  ASSERT_EQ(Imapi_GetDiskInfo(u'G', &freeBytes, &totalBytes, nullptr), 1);
  EXPECT_EQ(freeBytes, 0u);
  EXPECT_EQ(totalBytes, before.size());

  const std::string file = (dir_ / "src" / "boot.txt").string();
  const char *paths[] = {file.c_str()};
  EXPECT_EQ(Imapi_BurnEx(u'G', paths, 1), 0);
  EXPECT_EQ(Imapi_GetErrorCode(), OPTICAL_E_WRITE_PROTECTED);
  // The numbers 16 and 21 are those of the empty tray; only the code differs, ending in 0209 for
  // write protection.
  EXPECT_EQ(ErrorMessage(), "デバイスの準備ができませんでした(16) - Error:0xc0aa0209");
  EXPECT_EQ(Imapi_DiscBlanker(u'G', 1), 0);
  EXPECT_EQ(ErrorMessage(), "デバイスの準備ができませんでした(21) - Error:0xc0aa0209");
  EXPECT_EQ(fixture::file_contents(dir_ / "pressed.iso"), before);
}

TEST_F(FileRecorderTest, BurnsAnIsoFileUnchangedWithProgress) {
  // A longer image first, so the ISO burn must also drop what that one left behind.
  WriteFile(dir_ / "big.bin", Pattern(3 << 20, 2));
  ASSERT_EQ(Imapi_Burn(u'E', (dir_ / "big.bin").c_str()), 1) << ErrorMessage();
  // Checks the premise: if the first image were not longer, a burn that failed to cut the old tail
  // would still pass the comparison below.
  ASSERT_GT(fs::file_size(disc_), fs::file_size(srcIso_));

  Imapi_BurnStatusCallBack(OnBurn);
  g_burn.clear();
  ASSERT_EQ(Imapi_Burn(u'E', srcIso_.c_str()), 1) << ErrorMessage();
  // Compares the whole files, so stale bytes after the end of the new image would fail too.
  EXPECT_EQ(fixture::file_contents(disc_), fixture::file_contents(srcIso_));
  EXPECT_NE(Describe(disc_).find("Volume id: SRCVOL"), std::string::npos);
  EXPECT_EQ(Extract(disc_, "/kernel.bin"), Pattern(70000, 1));

  // Progress: starts by validating the medium, the written count never goes back, writing
  // reaches every sector, and the last report is "completed".
  ASSERT_GE(g_burn.size(), 4u);
  EXPECT_EQ(g_burn.front().first, BURN_ACTION_VALIDATING_MEDIA);
  EXPECT_EQ(g_burn.back().first, BURN_ACTION_COMPLETED);
  const int32_t sectors = static_cast<int32_t>(fs::file_size(srcIso_) / 2048);
  int32_t done = -1, percent = -1;
  int lastAction = -1;
  for (const auto &[action, info] : g_burn) {
    // Relies on the action constants being numbered in the order of the burn's phases; repeats are
    // allowed.
    EXPECT_GE(action, lastAction) << "actions run forward";
    lastAction = action;
    if (action != BURN_ACTION_WRITING_DATA)
      continue;
    EXPECT_EQ(info.sectorCount, sectors);
    // The difference is a count of sectors: for a 200-sector image starting at 0, the last report
    // has lastWrittenLba 200, not 199.
    int32_t written = info.lastWrittenLba - info.startLba;
    EXPECT_GE(written, done);
    EXPECT_LE(written, sectors);
    // Data is read before it is written, so the read position may lead but not trail.
    EXPECT_GE(info.lastReadLba, info.lastWrittenLba);
    done = written;
    // Integer division rounds down, so 199 of 200 sectors gives 99. Only a report with every
    // sector written reaches 100, and without any writing report the value stays -1.
    percent = written * 100 / info.sectorCount;
  }
  EXPECT_EQ(percent, 100);

  int blank = -1, writable = -1;
  ASSERT_EQ(Imapi_GetMediaIsBlank(u'E', &blank), 1);
  EXPECT_EQ(blank, 0);
  ASSERT_EQ(Imapi_GetIsWritable(u'E', &writable), 1);
  EXPECT_EQ(writable, 1) << "a written DVD-RW stays writable";
}

TEST_F(FileRecorderTest, BurnsListedFilesAsIsoWithJolietNames) {
  fs::path d = dir_ / "files";
  WriteFile(d / "report.final.txt", "final report\n");
  WriteFile(d / "Data-Big.bin", Pattern(300000, 3));
  fs::create_directories(d / "subfolder");
  std::vector<std::string> list = {(d / "report.final.txt").string(), (d / "Data-Big.bin").string(),
                                   (d / "subfolder").string(), (d / "missing.txt").string()};
  std::vector<const char *> paths;
  for (const auto &p : list)
    paths.push_back(p.c_str());
  // The folder and the missing file in the list are skipped and do not fail the burn. With no
  // label stored, the first file names the volume by the text before its first dot:
  // "report.final.txt" gives "report".
  ASSERT_EQ(Imapi_BurnEx(u'E', paths.data(), static_cast<int>(paths.size())), 1) << ErrorMessage();
  // ISO 9660 keeps upper-case identifiers; the Joliet label keeps the name as it is.
  EXPECT_NE(Describe(disc_).find("Volume id: REPORT\n"), std::string::npos) << Describe(disc_);
  EXPECT_EQ(Label(disc_), "report");
  auto listing = Tool({"isoinfo", "-J", "-l", "-i", disc_.string()});
  ASSERT_EQ(listing.status, 0);
  EXPECT_NE(listing.output.find("report.final.txt"), std::string::npos) << listing.output;
  EXPECT_NE(listing.output.find("Data-Big.bin"), std::string::npos);
  EXPECT_EQ(listing.output.find("subfolder"), std::string::npos) << "folders are not added";
  EXPECT_EQ(Extract(disc_, "/Data-Big.bin"), Pattern(300000, 3));
  EXPECT_EQ(Extract(disc_, "/report.final.txt"), "final report\n");

  // A stored label names the volume instead.
  Imapi_SetVolumeLabel("RESCUE_2024");
  char buf[64];
  int len = 0;
  ASSERT_EQ(Imapi_GetVolumeLabel(buf, sizeof buf, &len), 1);
  EXPECT_STREQ(buf, "RESCUE_2024");
  // Burns only report.final.txt, which would give "report" again if the stored label were not
  // used.
  ASSERT_EQ(Imapi_BurnEx(u'E', paths.data(), 1), 1) << ErrorMessage();
  EXPECT_NE(Describe(disc_).find("Volume id: RESCUE_2024\n"), std::string::npos);
  EXPECT_EQ(Label(disc_), "RESCUE_2024");
}

TEST_F(FileRecorderTest, FolderAloneBurnsAnEmptyImage) {
  fs::create_directories(dir_ / "rescue.kit");
  // A folder is not added to the image, yet the burn succeeds; the folder still names the volume,
  // again up to the first dot.
  ASSERT_EQ(Imapi_Burn(u'E', (dir_ / "rescue.kit").c_str()), 1) << ErrorMessage();
  EXPECT_EQ(Label(disc_), "rescue");
  auto listing = Tool({"isoinfo", "-f", "-i", disc_.string()});
  ASSERT_EQ(listing.status, 0);
  EXPECT_EQ(listing.output, "") << "an empty root";
}

TEST_F(FileRecorderTest, TwoFilesOfOneNameFailWithText22AndWriteNothing) {
  WriteFile(dir_ / "a" / "x.txt", "one");
  WriteFile(dir_ / "b" / "x.txt", "two");
  std::string a = (dir_ / "a" / "x.txt").string(), b = (dir_ / "b" / "x.txt").string();
  const char *paths[] = {a.c_str(), b.c_str()};
  // The paths differ, but every file goes into the root of the image under its base name, so both
  // would become x.txt.
  EXPECT_EQ(Imapi_BurnEx(u'E', paths, 2), 0);
  // This text quotes the base name and carries no error code; the code is available only from
  // Imapi_GetErrorCode.
  EXPECT_EQ(ErrorMessage(), "[ x.txt ]\nをISOファイルに追加できませんでした(22)");
  EXPECT_LT(Imapi_GetErrorCode(), 0);
  // A missing image file and an empty one both count as nothing written.
  EXPECT_FALSE(fs::exists(disc_) && fs::file_size(disc_) > 0);
}

TEST_F(FileRecorderTest, EraseReportsProgressEjectsAndEmptiesTheDisc) {
  WriteFile(dir_ / "big.bin", Pattern(5 << 20, 4));
  ASSERT_EQ(Imapi_Burn(u'E', (dir_ / "big.bin").c_str()), 1) << ErrorMessage();
  Imapi_EraseStatusCallBack(OnErase);
  // Covers a non-zero and a zero argument. The second pass meets a disc that is already blank and
  // must still report progress and eject it.
  for (int full : {2, 0}) {
    g_erase.clear();
    ASSERT_EQ(Imapi_DiscBlanker(u'E', full), 1) << ErrorMessage();
    EXPECT_EQ(fs::file_size(disc_), 0u);
    ASSERT_GE(g_erase.size(), 2u);
    int32_t elapsed = 0;
    for (const auto &[e, total] : g_erase) {
      EXPECT_GE(e, elapsed);
      EXPECT_LE(e, total);
      // A total of at least 1 lets a callback divide by it to get a percentage.
      EXPECT_GE(total, 1);
      elapsed = e;
    }
    EXPECT_EQ(g_erase.back().first, g_erase.back().second) << "the last report is 100%";

    // The erase ejected the disc: until the tray closes, there is no medium.
    int blank = -1;
    EXPECT_EQ(Imapi_GetMediaIsBlank(u'E', &blank), 0);
    EXPECT_EQ(Imapi_GetErrorCode(), OPTICAL_E_NO_MEDIUM);
    // The tray must be closed again before the blank check and before the next pass, since an
    // ejected disc counts as no medium.
    ASSERT_EQ(Imapi_MoveMedium(u'E', 0), 1);
    ASSERT_EQ(Imapi_GetMediaIsBlank(u'E', &blank), 1);
    EXPECT_EQ(blank, 1);
  }
  // The value 5 opens the tray just as 1 does in the device path test.
  ASSERT_EQ(Imapi_MoveMedium(u'E', 5), 1);
  EXPECT_EQ(Imapi_Burn(u'E', srcIso_.c_str()), 0) << "an open tray holds no disc";
  ASSERT_EQ(Imapi_MoveMedium(u'E', 0), 1);
}

TEST_F(FileRecorderTest, CancelStopsABurnAndIsRefusedWhenIdle) {
  EXPECT_EQ(Imapi_CancelBurn(u'E'), 0);
  EXPECT_EQ(Imapi_GetErrorCode(), OPTICAL_E_WRITE_NOT_IN_PROGRESS);
  // A refused cancel sets the error code but leaves no text.
  EXPECT_EQ(ErrorMessage(), "");

  g_cancelAnswer = -1;
  Imapi_BurnStatusCallBack(CancelWhileValidating);
  EXPECT_EQ(Imapi_Burn(u'E', srcIso_.c_str()), 0);
  EXPECT_EQ(g_cancelAnswer, 1);
  EXPECT_EQ(Imapi_GetErrorCode(), OPTICAL_E_CANCELLED);
  // A cancelled burn is reported like a failed one, with text 16; only the code tells them apart.
  EXPECT_EQ(ErrorMessage(), "デバイスの準備ができませんでした(16) - Error:0xc0aa0002");
  int blank = -1;
  ASSERT_EQ(Imapi_GetMediaIsBlank(u'E', &blank), 1);
  // The cancel arrived during validation, before any data was written, so the disc is still blank.
  EXPECT_EQ(blank, 1);
  // The cancel applied to that burn only.
  Imapi_BurnStatusCallBack(nullptr);
  EXPECT_EQ(Imapi_Burn(u'E', srcIso_.c_str()), 1) << ErrorMessage();
}

// Does not use the fixture, whose SetUp requires the start to succeed.
TEST(FileRecorderMachine, MachineWithoutRecordersFailsInitWithText27) {
  fs::path dir = fixture::fresh_dir("ow_no_recorders");
  WriteFile(dir / "machine.json", "{}");
  ::setenv("DUPLORA_MACHINE", dir.c_str(), 1);
  plat::reset_machine();
  EXPECT_EQ(Imapi_Init(), 0);
  // Having no drive is not a system error: the code stays 0 and only the text explains the
  // failure.
  EXPECT_EQ(Imapi_GetErrorCode(), 0);
  EXPECT_EQ(ErrorMessage(), "書き込み可能なドライブが接続されていません(27)");
  // Starts at 5 so that the expected 0 must come from the call.
  int count = 5;
  EXPECT_EQ(Imapi_GetDeviceCount(&count), 1) << "the list itself can be read";
  EXPECT_EQ(count, 0);
}

TEST(FileRecorderMachine, BrokenMachineFailsInitWithText25) {
  fs::path dir = fixture::fresh_dir("ow_broken_machine");
  // The recorder entry has a letter but no image.
  WriteFile(dir / "machine.json", R"({"recorders": [{"letter": "E"}]})");
  ::setenv("DUPLORA_MACHINE", dir.c_str(), 1);
  plat::reset_machine();
  EXPECT_EQ(Imapi_Init(), 0);
  std::string text = ErrorMessage();
  // Searching backwards from position 0 matches only at the start of the text, so the last four
  // digits of the code are left open.
  EXPECT_EQ(text.rfind("デバイスの準備ができませんでした(25) - Error:0x8007", 0), 0u) << text;
  int count = 0;
  EXPECT_EQ(Imapi_GetDeviceCount(&count), 0);
  // An unreadable list gives -1, unlike the machine without recorders, whose list reads as 0.
  EXPECT_EQ(count, -1);
}

} // namespace
