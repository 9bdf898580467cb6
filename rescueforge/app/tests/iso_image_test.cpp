// ISO images with BIOS and UEFI El Torito entries, checked with xorriso and isoinfo; an
// unreadable boot file refuses the image.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "rescueforge/app/iso_image_maker.h"
#include "rescueforge/app/iso_reader.h"
#include "rescueforge/app/tests/rf_media.h"
#include "testing/disk_image.h"

namespace {

namespace fs = std::filesystem;

// Packs a small media folder into ISO images with CIsoImageMaker and has outside tools judge the
// result: xorriso reports the boot entries, mdir lists the FAT image cut out of the ISO, and
// isoinfo lists names and reads a file back. Each test gets from SetUp its own folder, with the
// tree to pack in media and the boot files in fwfiles. The boot images are set on the maker first
// and MakeIso follows, since MakeIso takes only the folder and the output path. IsBootableIsoFile
// is then checked against such images and against files that are none.
class RfIsoTest : public ::testing::Test {
protected:
  // A skip here also keeps the test body from running, so no test goes on with an unset dir_.
  // mcopy is looked for on behalf of mtools, which brings mdir too.
  void SetUp() override {
    if (!fixture::have_tool("xorriso") || !fixture::have_tool("isoinfo") ||
        !fixture::have_tool("mcopy"))
      GTEST_SKIP() << "xorriso, isoinfo and mtools are needed";
    // The running test's name is part of the folder name, so tests run side by side do not
    // overwrite each other's images.
    dir_ = fixture::fresh_dir(std::string("rf_iso_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(rftest::MakeMediaFolder(dir_ / "media"));
    ASSERT_TRUE(rftest::MakeBootFiles(dir_ / "fwfiles"));
  }
  // The exit status is not looked at: a failed xorriso run shows up as a missing line in the
  // caller's search, which prints this text.
  std::string Report(const fs::path &iso) {
    return fixture::run_tool({"xorriso", "-indev", iso.string(), "-report_el_torito", "plain"})
        .output;
  }
  fs::path dir_;
};

TEST_F(RfIsoTest, BiosAndUefiEntriesAreWrittenAsSuch) {
  CIsoImageMaker maker;
  ASSERT_EQ(maker.SetBiosAndUefiBootImages((dir_ / "fwfiles/etfsboot.com").string(),
                                           (dir_ / "fwfiles/efisys.bin").string(), "P10X64"),
            1);
  const fs::path iso = dir_ / "out.iso";
  ASSERT_EQ(maker.MakeIso((dir_ / "media").string(), iso.string()), 1) << maker.error();
  EXPECT_FALSE(fs::exists(dir_ / "out.iso.part"));

  const std::string report = Report(iso);
  // The searched text is matched blank for blank. After the entry's number and platform, y marks
  // it bootable and none means no disk emulation.
  EXPECT_NE(report.find("El Torito boot img :   1  BIOS  y   none"), std::string::npos) << report;
  EXPECT_NE(report.find("El Torito boot img :   2  UEFI  y   none"), std::string::npos) << report;
  // The UEFI image is the FAT image with the loader: cut it out at its LBA and list it.
  long lba = -1, blocks = -1;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    // A find result of 0 means that the line begins with this text. The LBA is the last column, so
    // what follows the last blank is the number.
    if (line.find("El Torito boot img :   2  UEFI") == 0)
      lba = std::stol(line.substr(line.find_last_of(' ') + 1));
    if (line.find("El Torito img blks :   2") == 0)
      blocks = std::stol(line.substr(line.find_last_of(' ') + 1));
  }
  // Both numbers start at -1, so a report without the line fails here and dd is never given a
  // negative skip.
  ASSERT_GT(lba, 0) << report;
  ASSERT_EQ(blocks, 720) << report; // the whole 1.44 MB image is loaded
  const fs::path efi = dir_ / "efi_from_iso.img";
  // With bs set to the 2048-byte ISO block, skip and count use the LBA's own unit: an LBA of 100
  // would start the copy at byte 204800, and 720 blocks are 1474560 bytes.
  ASSERT_EQ(fixture::run_tool({"dd", "if=" + iso.string(), "of=" + efi.string(), "bs=2048",
                               "skip=" + std::to_string(lba), "count=" + std::to_string(720)})
                .status,
            0);
  const auto dir = fixture::run_tool({"mdir", "-i", efi.string(), "-b", "::/EFI/BOOT"});
  EXPECT_NE(dir.output.find("BOOTX64.EFI"), std::string::npos) << dir.output;

  const auto listing = fixture::run_tool({"isoinfo", "-l", "-i", iso.string()});
  ASSERT_EQ(listing.status, 0) << listing.output;
  for (const char *name :
       {"bootmgr", "boot.sdi", "bootx64.efi", "boot.wim", "Directory listing of /sources/"})
    EXPECT_NE(listing.output.find(name), std::string::npos) << name << "\n" << listing.output;
  // The boot files and the catalog are in the image but in no directory.
  EXPECT_EQ(listing.output.find("RF_"), std::string::npos) << listing.output;
}

TEST_F(RfIsoTest, OneEntryImages) {
  // Both rows expect entry 1: a lone UEFI image moves up to the place the BIOS one has in a pair.
  // The absent text is the other platform's and catches an entry nobody set.
  struct Row {
    bool bios;
    const char *expected;
    const char *absent;
  };
  for (const Row row :
       {Row{true, "1  BIOS  y   none", "UEFI  y"}, Row{false, "1  UEFI  y   none", "BIOS  y"}}) {
    // A new maker for each row, so the BIOS image of the first cannot end up in the UEFI-only
    // image of the second.
    CIsoImageMaker maker;
    const int set = row.bios
                        ? maker.SetBiosBootImage((dir_ / "fwfiles/etfsboot.com").string(), "ONE")
                        : maker.SetUefiBootImage((dir_ / "fwfiles/efisys.bin").string(), "ONE");
    ASSERT_EQ(set, 1);
    const fs::path iso = dir_ / (row.bios ? "bios.iso" : "uefi.iso");
    ASSERT_EQ(maker.MakeIso((dir_ / "media").string(), iso.string()), 1) << maker.error();
    const std::string report = Report(iso);
    EXPECT_NE(report.find(row.expected), std::string::npos) << report;
    EXPECT_EQ(report.find(row.absent), std::string::npos) << report;
  }
}

TEST_F(RfIsoTest, UnreadableBootFileFailsBeforeAnyImage) {
  CIsoImageMaker maker;
  // The BIOS file is readable and only the UEFI one is missing: one bad file is enough to refuse
  // the pair, and the reason stays readable through error().
  EXPECT_EQ(maker.SetBiosAndUefiBootImages((dir_ / "fwfiles/etfsboot.com").string(),
                                           (dir_ / "fwfiles/missing.bin").string(), "X"),
            0);
  EXPECT_EQ(maker.error(), "can not open the File Handle");
  EXPECT_EQ(maker.MakeIso("", (dir_ / "x.iso").string()), 0);
  EXPECT_FALSE(fs::exists(dir_ / "x.iso"));
}

} // namespace

namespace {

TEST_F(RfIsoTest, BootabilityIsReadFromTheImageItself) {
  CIsoImageMaker maker;
  ASSERT_EQ(maker.SetBiosBootImage((dir_ / "fwfiles/etfsboot.com").string(), "B"), 1);
  ASSERT_EQ(maker.MakeIso((dir_ / "media").string(), (dir_ / "boot.iso").string()), 1);
  EXPECT_EQ(IsBootableIsoFile((dir_ / "boot.iso").string()), 1);
  // Only the media folder changes; the maker still has the boot image set above. So a BIOS boot
  // image alone does not make the answer 1: the image's files count as well, and without bootmgr
  // it is 0.
  fs::remove(dir_ / "media/bootmgr");
  ASSERT_EQ(maker.MakeIso((dir_ / "media").string(), (dir_ / "noboot.iso").string()), 1);
  EXPECT_EQ(IsBootableIsoFile((dir_ / "noboot.iso").string()), 0);
  // The temporary stream is closed at the end of the statement, so the text is on disk before it
  // is read. At 12 bytes the file ends long before byte 32768, where an ISO 9660 image has its
  // first volume descriptor.
  std::ofstream(dir_ / "text.iso") << "not an image";
  EXPECT_EQ(IsBootableIsoFile((dir_ / "text.iso").string()), 0);
  EXPECT_EQ(IsBootableIsoFile((dir_ / "missing.iso").string()), 0);
}

} // namespace

namespace {

// The boot loaders look files up by their own names: case, hyphens and dots are kept in the
// image's primary tree, and a name longer than its 31 characters stays whole in the Joliet tree.
TEST_F(RfIsoTest, FilesKeepTheirOwnNames) {
  // 49 characters: too long for the primary tree's 31, yet within the 64 that Joliet allows.
  const std::string long_name = "a-file-name-longer-than-thirty-one-characters.txt";
  fs::create_directories(dir_ / "media/ja-JP");
  std::ofstream(dir_ / "media/ja-JP/bootmgr.efi.mui") << "mui";
  std::ofstream(dir_ / "media" / long_name) << "long";
  CIsoImageMaker maker;
  ASSERT_EQ(maker.SetBiosBootImage((dir_ / "fwfiles/etfsboot.com").string(), "NAMES"), 1);
  const fs::path iso = dir_ / "names.iso";
  ASSERT_EQ(maker.MakeIso((dir_ / "media").string(), iso.string()), 1) << maker.error();

  // Without -J isoinfo walks the primary tree, and -f prints one full path a line. The line end in
  // each searched text pins the end of the name: "/bootmgr\n" is not satisfied by bootmgr.efi.mui,
  // nor by a name with a version such as ";1" behind it.
  const auto primary = fixture::run_tool({"isoinfo", "-f", "-i", iso.string()});
  ASSERT_EQ(primary.status, 0) << primary.output;
  EXPECT_NE(primary.output.find("/ja-JP/bootmgr.efi.mui\n"), std::string::npos) << primary.output;
  EXPECT_NE(primary.output.find("/bootmgr\n"), std::string::npos) << primary.output;
  const auto joliet = fixture::run_tool({"isoinfo", "-J", "-f", "-i", iso.string()});
  ASSERT_EQ(joliet.status, 0) << joliet.output;
  EXPECT_NE(joliet.output.find("/" + long_name + "\n"), std::string::npos) << joliet.output;
  EXPECT_NE(joliet.output.find("/ja-JP/bootmgr.efi.mui\n"), std::string::npos) << joliet.output;
  EXPECT_NE(joliet.output.find("/bootmgr\n"), std::string::npos) << joliet.output;
  // What the file holds is read back under its own name.
  const auto read =
      fixture::run_tool({"isoinfo", "-J", "-i", iso.string(), "-x", "/ja-JP/bootmgr.efi.mui"});
  EXPECT_EQ(read.output, "mui");
}

} // namespace
