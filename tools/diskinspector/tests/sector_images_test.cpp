// Sector image export, MBR image save and restore, MBR erase: files, questions, disk contents.
#include <gtest/gtest.h>

#include <set>

#include "di_test_util.h"
#include "tools/diskinspector/sector_images.h"

namespace {

namespace fs = std::filesystem;
using ditest::Answers;
using ditest::file_bytes;
using plat::Answer;
using sktest::part;
using sktest::read_bytes;
using sktest::TestMachine;

// Returns a set because directory order is unspecified. Comparing whole sets also catches a file
// that should not have been written.
std::set<std::string> files_in(const fs::path &dir) {
  std::set<std::string> names;
  for (const auto &e : fs::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

// 13 * 256 is a multiple of 256, so without the i >> 8 term the bytes would repeat every 256. With
// it, neighbouring sectors differ and a sector copied from the wrong place shows up. The seed
// tells two patterns apart.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
  return v;
}

TEST(ExportSectorImages, GptDiskFilesAndContents) {
  TestMachine m("di_export_gpt");
  m.add_blank(1 << 20);
  fixture::DiskImageSpec gpt;
  gpt.size_mib = 8;
  gpt.partitions = {part(1, "0700"), part(1, "0700")};
  const int d1 = m.add_image(gpt);
  ASSERT_EQ(d1, 1);
  // The contents below are written at fixed sectors, so the layout is checked first: the second
  // partition must start at sector 4096.
  ASSERT_EQ(m.placed(d1)[1].offset, 4096u * 512);
  // Only the first partition gets a drive letter. Its file is named after the letter, while the
  // other one falls back to its start sector, 4096.
  m.volume('C', d1, 1);
  sktest::write_bytes(m.image(d1), 2048 * 512, pattern(512, 1));
  sktest::write_bytes(m.image(d1), 4096 * 512, pattern(512, 2));
  m.activate();
  const fs::path out = m.dir() / "SectorInfo";
  fs::create_directory(out);

  Answers answers;
  const DiskSurvey s = SurveyDisks();
  // Six files: the blank disk gives only its sector 0, and the GPT disk gives sector 0, two table
  // copies and two partition boot sectors.
  EXPECT_EQ(ExportSectorImages(s, ExportTargetFromPath((out / "Disk.img").string()), false), 6);
  EXPECT_TRUE(answers.texts().empty()) << "the unattended export never shows a message";
  EXPECT_EQ(files_in(out), (std::set<std::string>{"Disk0_MBR.img", "Disk1_MBR.img",
                                                  "Disk1_GPTHeader1.img", "Disk1_GPTHeader2.img",
                                                  "Disk1_CdriveBPB.img", "Disk1_4096_BPB.img"}));
  const uint64_t size = 8ull << 20;
  EXPECT_EQ(file_bytes(out / "Disk1_MBR.img"), read_bytes(m.image(d1), 0, 512));
  // 33 sectors are the GPT header and the 32 sectors of its entry array, 128 entries of 128 bytes.
  EXPECT_EQ(file_bytes(out / "Disk1_GPTHeader1.img"), read_bytes(m.image(d1), 512, 33 * 512));
  const auto backup = file_bytes(out / "Disk1_GPTHeader2.img");
  // The backup copy fills the last 33 sectors of the disk in the opposite order, entries first and
  // header last. Its signature is therefore looked for in the final 512 bytes of the file.
  EXPECT_EQ(backup, read_bytes(m.image(d1), size - 33 * 512, 33 * 512));
  EXPECT_EQ(std::string(backup.end() - 512, backup.end() - 504), "EFI PART");
  EXPECT_EQ(file_bytes(out / "Disk1_CdriveBPB.img"), pattern(512, 1));
  EXPECT_EQ(file_bytes(out / "Disk1_4096_BPB.img"), pattern(512, 2));

  // A base that ends in digits runs into the disk number; the interactive form says so.
  const fs::path second = m.dir() / "second";
  fs::create_directory(second);
  EXPECT_EQ(ExportSectorImages(s, ExportTargetFromPath((second / "img1.img").string()), true), 6);
  EXPECT_TRUE(fs::exists(second / "img10_MBR.img"));
  EXPECT_TRUE(fs::exists(second / "img11_GPTHeader1.img"));
  // One message in total, from the interactive call only, since the same recorder was already
  // active during the unattended one.
  EXPECT_EQ(answers.texts(), std::vector<std::string>{"セクターの情報を出力しました。"});

  // The folder must exist: nothing is created.
  EXPECT_EQ(
      ExportSectorImages(s, ExportTargetFromPath((m.dir() / "none" / "D.img").string()), false), 0);
  EXPECT_FALSE(fs::exists(m.dir() / "none"));
}

TEST(ExportSectorImages, MbrEntriesEndAtTheFirstEmptySlot) {
  TestMachine m("di_export_mbr");
  const int d0 = m.add_image(sktest::mbr_with_logicals());
  m.activate();
  const fs::path out = m.dir() / "out";
  fs::create_directory(out);
  ExportSectorImages(SurveyDisks(), ExportTargetFromPath((out / "X.img").string()), false);
  const auto &p = m.placed(d0);
  // The third placed entry is the extended partition. Its first sector is saved under the EPBR
  // name instead of BPB.
  const std::string ext = std::to_string(p[2].offset / 512);
  // The set is exact: the logical drives inside the extended partition get no files of their own.
  EXPECT_EQ(files_in(out), (std::set<std::string>{
                               "X0_MBR.img", "X0_" + std::to_string(p[0].offset / 512) + "_BPB.img",
                               "X0_" + std::to_string(p[1].offset / 512) + "_BPB.img",
                               "X0_" + ext + "_EPBR.img"}));
  EXPECT_EQ(file_bytes(out / ("X0_" + ext + "_EPBR.img")),
            read_bytes(m.image(d0), p[2].offset, 512));
}

TEST(ExportTargetFromPath, FolderAndBase) {
  struct Case {
    const char *path, *folder, *base;
  };
  // The folder keeps its trailing separator, and both kinds of slash are accepted. Only the last
  // extension is cut, so "Disk.v1.img" leaves "Disk.v1". A name without an extension gives an
  // empty base, not the name itself.
  const Case cases[] = {{"C:\\Logs\\SectorInfo\\Disk.img", "C:\\Logs\\SectorInfo\\", "Disk"},
                        {"/tmp/x/Disk.v1.img", "/tmp/x/", "Disk.v1"},
                        {"C:\\Logs\\noext", "C:\\Logs\\", ""},
                        {"plain.img", "", "plain"}};
  for (const Case &c : cases) {
    const ExportTarget t = ExportTargetFromPath(c.path);
    EXPECT_EQ(t.folder, c.folder) << c.path;
    EXPECT_EQ(t.base, c.base) << c.path;
  }
}

// A machine with an MBR disk whose first 63 sectors hold known bytes, and a second disk that
// nothing may touch.
class MbrCommands : public ::testing::Test {
protected:
  // Only adds the disks. Activation is a separate step, so that a test can first plant write
  // faults or choose the system disk.
  void SetUp() override {
    d0 = m.add_image(sktest::mbr_with_logicals());
    d1 = m.add_image(sktest::mbr_with_logicals());
    ASSERT_EQ(d1, 1);
  }
  // Call this once the machine is set up and before any command: it takes the survey the commands
  // work from and a copy of the second disk's first 1 MiB, which ExpectOtherDiskUntouched compares
  // against.
  void Activate() {
    m.activate();
    survey = SurveyDisks();
    ASSERT_EQ(survey.disks.size(), 2u);
    other = read_bytes(m.image(d1), 0, 1 << 20);
  }
  // An image file of 63 sectors whose boot code, signature area and tail are recognisable.
  fs::path MakeImage(bool bootSignature) {
    std::vector<uint8_t> img = pattern(63 * 512, 0x40);
    // Bytes 510 and 511 are the boot signature 55 AA. They are set in both cases, so that the
    // result does not hang on what the pattern puts there.
    img[510] = bootSignature ? 0x55 : 0;
    img[511] = bootSignature ? 0xAA : 0;
    const fs::path path = m.dir() / "mbr.img";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(img.data()),
               static_cast<std::streamsize>(img.size()));
    return path;
  }
  void ExpectOtherDiskUntouched() { EXPECT_EQ(read_bytes(m.image(d1), 0, 1 << 20), other); }

  TestMachine m{"di_mbr"};
  int d0 = -1, d1 = -1;
  DiskSurvey survey;
  std::vector<uint8_t> other;
};

TEST_F(MbrCommands, SaveWritesTheFirst63Sectors) {
  Activate();
  Answers answers;
  const fs::path out = m.dir() / "saved.img";
  ASSERT_TRUE(SaveMbrImage(survey.disks[0], out.string()));
  EXPECT_EQ(file_bytes(out), read_bytes(m.image(d0), 0, 63 * 512));
  EXPECT_EQ(answers.texts(),
            std::vector<std::string>{"ディスク 0 のマスターブートレコードの内容を\n" +
                                     out.string() + "\nのイメージファイルに保存しました。"});
  // The folder does not exist, so the save must report failure instead of creating it.
  EXPECT_FALSE(SaveMbrImage(survey.disks[0], (m.dir() / "no" / "x.img").string()));
}

TEST_F(MbrCommands, RestoreKeepingTheDisksTable) {
  Activate();
  const auto before = read_bytes(m.image(d0), 0, 512);
  const fs::path img = MakeImage(true);
  const auto image = file_bytes(img);
  // The first two answers confirm the restore, the third declines overwriting the partition table.
  Answers answers({Answer::Yes, Answer::Yes, Answer::No});
  ASSERT_TRUE(RestoreMbrImage(survey.disks[0], img.string()));
  const auto after = read_bytes(m.image(d0), 0, 63 * 512);
  // The sector is put together from two sources: bytes 0 to 439 come from the image, 440 to 509
  // stay from the disk (the disk signature, two more bytes and four entries of 16 bytes), and 510
  // onwards come from the image again, through sector 62.
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + 440, image.begin())) << "boot code";
  EXPECT_TRUE(std::equal(after.begin() + 440, after.begin() + 510, before.begin() + 440))
      << "signature and partition entries stay";
  EXPECT_TRUE(std::equal(after.begin() + 510, after.end(), image.begin() + 510));
  // An independent tool confirms that the kept entries still form a valid table.
  auto verify = fixture::run_tool({"sfdisk", "--verify", m.image(d0).string()});
  EXPECT_EQ(verify.status, 0) << verify.output;
  // Three questions and the closing message.
  ASSERT_EQ(answers.texts().size(), 4u);
  EXPECT_EQ(answers.texts()[2], "パーティションテーブルを上書きしますか？");
  EXPECT_EQ(answers.texts()[3], "マスターブートレコードを書き換えました。");
  ExpectOtherDiskUntouched();
}

TEST_F(MbrCommands, RestoreRefusalsLeaveTheDiskAlone) {
  // Each case stops the restore at a different point, and the exact list of texts proves that
  // nothing was asked beyond it. The wrong-length case has a valid signature, so only its size of
  // 512 bytes can be the reason.
  struct Case {
    const char *name;
    std::vector<Answer> answers;
    bool signature;
    size_t truncateTo; // 0: keep the image's length
    std::vector<std::string> texts;
  };
  const std::string path = (m.dir() / "mbr.img").string();
  const Case cases[] = {
      {"bad signature refused",
       {Answer::No},
       false,
       0,
       {"MBRのイメージファイル内のブートシグニチャが不正です。\n\nこのMBRのイメージファイルを使用し"
        "ま"
        "すか？"}},
      {"wrong length", {}, true, 512, {"不正なMBRのイメージファイルです。"}},
      {"second question refused",
       {Answer::Yes, Answer::No},
       true,
       0,
       {path + "\nのイメージファイルから、\nディスク 0 のマスターブートレコードを復元しますか？",
        "本当によろしいですか？"}},
  };
  Activate();
  const auto before = read_bytes(m.image(d0), 0, 63 * 512);
  // The image is written afresh for each case, because the truncation in one would otherwise carry
  // over to the next.
  for (const Case &c : cases) {
    const fs::path img = MakeImage(c.signature);
    if (c.truncateTo)
      fs::resize_file(img, c.truncateTo);
    Answers answers(c.answers);
    EXPECT_FALSE(RestoreMbrImage(survey.disks[0], img.string())) << c.name;
    EXPECT_EQ(answers.texts(), c.texts) << c.name;
    EXPECT_EQ(read_bytes(m.image(d0), 0, 63 * 512), before) << c.name;
  }
  Answers answers;
  EXPECT_FALSE(RestoreMbrImage(survey.disks[0], (m.dir() / "missing.img").string()));
  EXPECT_EQ(answers.texts(), std::vector<std::string>{(m.dir() / "missing.img").string() +
                                                      "\nをオープンできませんでした。"});
}

// Keeping the table on a GPT disk keeps its header and entries: only sector 0 is written.
// An image of zeros, as saved from an unreadable disk, is refused.
TEST_F(MbrCommands, RestoreOntoAGptDiskKeepsItsTableAndRefusesAnEmptyImage) {
  TestMachine g("di_mbr_gpt");
  g.add_image(sktest::windows_gpt());
  g.activate();
  const DiskSurvey s = SurveyDisks();
  // Makes sure the survey recognised the disk as GPT, since the restore below depends on that
  // style.
  ASSERT_EQ(s.disks[0].partitionStyle, 3);
  const auto before = read_bytes(g.image(0), 0, 63 * 512);
  const fs::path zeros = g.dir() / "zeros.img";
  // The file has the right length, 63 * 512 bytes, so it is refused for its content. Unlike an
  // image that merely lacks the boot signature, it is turned down without a question.
  std::ofstream(zeros, std::ios::binary) << std::string(63 * 512, '\0');
  {
    Answers answers;
    EXPECT_FALSE(RestoreMbrImage(s.disks[0], zeros.string()));
    EXPECT_EQ(answers.texts(), std::vector<std::string>{"不正なMBRのイメージファイルです。"});
    EXPECT_EQ(read_bytes(g.image(0), 0, 63 * 512), before);
  }
  const fs::path img = MakeImage(true);
  const auto image = file_bytes(img);
  Answers answers({Answer::Yes, Answer::Yes, Answer::No});
  ASSERT_TRUE(RestoreMbrImage(s.disks[0], img.string()));
  const auto after = read_bytes(g.image(0), 0, 63 * 512);
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + 440, image.begin())) << "boot code";
  // On a GPT disk, sectors 1 to 62 hold the header and entries, so the image's tail must not be
  // written as it is on an MBR disk. The comparison therefore runs from byte 440 to the end of the
  // 63 sectors.
  EXPECT_TRUE(std::equal(after.begin() + 440, after.end(), before.begin() + 440))
      << "protective entry, GPT header and entries stay";
  auto verify = fixture::run_tool({"sgdisk", "-v", g.image(0).string()});
  EXPECT_NE(verify.output.find("No problems found"), std::string::npos) << verify.output;
}

TEST_F(MbrCommands, RestoreOfA512ImageOntoA4096Disk) {
  TestMachine big("di_mbr_4k");
  big.add_image(sktest::mbr_with_logicals(4096));
  big.activate();
  const DiskSurvey s = SurveyDisks();
  // The image is 63 * 512 = 32256 bytes, while 63 sectors of this disk would be 258048. The length
  // check has to use the disk's own sector size, and it refuses before any question.
  const fs::path img = MakeImage(true);
  Answers answers;
  EXPECT_FALSE(RestoreMbrImage(s.disks[0], img.string()));
  EXPECT_EQ(answers.texts(), std::vector<std::string>{"不正なMBRのイメージファイルです。"});
}

TEST_F(MbrCommands, RestoreWithTheImagesTableAndAFailedWrite) {
  // Sector 30 lies in the middle of the 63 sectors to be written, so the restore fails although
  // sector 0 itself accepts writes.
  m.disk(d0).faults.push_back({plat::Fault::Op::Write, 30, 30, plat::kWriteFault});
  Activate();
  const fs::path img = MakeImage(true);
  // The third Yes takes the partition table from the image as well.
  Answers answers({Answer::Yes, Answer::Yes, Answer::Yes});
  EXPECT_FALSE(RestoreMbrImage(survey.disks[0], img.string()));
  EXPECT_EQ(answers.texts().back(), "マスターブートレコードの書き換えに失敗しました。");
  ExpectOtherDiskUntouched();
}

TEST_F(MbrCommands, Erase) {
  // Write protection on sector 0 of the second disk, the only sector an erase writes, serves the
  // failure case at the end.
  m.disk(d1).faults.push_back({plat::Fault::Op::Write, 0, 0, plat::kWriteProtect});
  Activate();
  const auto before = read_bytes(m.image(d0), 0, 1 << 20);
  {
    Answers answers({Answer::Yes, Answer::No});
    // The erase asks twice, and declining the second question must leave the disk as it was.
    EXPECT_FALSE(EraseMbr(survey.disks[0]));
    EXPECT_EQ(answers.texts().size(), 2u);
    EXPECT_EQ(read_bytes(m.image(d0), 0, 1 << 20), before);
  }
  {
    Answers answers({Answer::Yes, Answer::Yes});
    EXPECT_TRUE(EraseMbr(survey.disks[0]));
    EXPECT_EQ(
        answers.texts().back(),
        "ディスク0のマスターブートレコードを消去しました。\nコンピューターを再起動してください。");
    auto after = read_bytes(m.image(d0), 0, 1 << 20);
    EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 512),
              std::vector<uint8_t>(512, 0));
    // Only sector 0 is cleared. The rest of the first 1 MiB, which holds the start of the first
    // partition's gap, stays as it was.
    EXPECT_TRUE(std::equal(after.begin() + 512, after.end(), before.begin() + 512));
    ExpectOtherDiskUntouched();
  }
  {
    Answers answers({Answer::Yes, Answer::Yes});
    EXPECT_FALSE(EraseMbr(survey.disks[1])) << "a failed write is a failure";
    EXPECT_EQ(answers.texts().back(),
              "エラーが発生したため、マスターブートレコードが消去できませんでした。");
    ExpectOtherDiskUntouched();
  }
}

// The disk the running system lives on keeps its first sectors: both writers refuse it before
// any question, whatever the answers would have been.
TEST_F(MbrCommands, TheRunningSystemsDiskIsRefused) {
  // Set before activation, so that the survey is taken with the system disk already known.
  m.machine().system_disk = d0;
  Activate();
  const fs::path img = MakeImage(true);
  const auto before = read_bytes(m.image(d0), 0, 1 << 20);
  // More than enough Yes answers for both commands, so a writer that asked before checking for the
  // system disk would go on and change the sectors compared below.
  Answers answers({Answer::Yes, Answer::Yes, Answer::Yes, Answer::Yes});
  EXPECT_FALSE(RestoreMbrImage(survey.disks[0], img.string()));
  EXPECT_FALSE(EraseMbr(survey.disks[0]));
  ASSERT_EQ(answers.texts().size(), 2u) << "one refusal each, no question";
  for (const auto &text : answers.texts())
    EXPECT_FALSE(text.empty());
  EXPECT_EQ(read_bytes(m.image(d0), 0, 1 << 20), before);
  ExpectOtherDiskUntouched();
}

} // namespace
