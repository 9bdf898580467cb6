// End-to-end runs of the main program's builds that must write nothing: a copy refused for its
// target (the running system's disk, a disk with a volume the host mounted, a blank source onto
// another disk) leaves every disk image byte for byte as it was, not even a disk signature
// written; the Windows PE build refuses a command-line copy before its countdown.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/app/main/tests/main_test_machine.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "duplora/diskmodel/protect_queries.h"
#include "duplora/diskmodel/volume_probes.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/registry.h"
#include "testing/disk_image.h"
#include "testing/host_mount.h"

namespace {

namespace fs = std::filesystem;

using maintest::TestMachine;

// Disk 0 the source (letterless volumes), disk 1 a target of `targetMib` (blank, or with one
// partition the host can mount), disk 2 the running system as C:.
maintest::MachineSpec GateMachine(const std::string &name, uint64_t targetMib,
                                  bool targetPartition) {
  maintest::MachineSpec spec = maintest::MachineSpec::Of("main_gate_" + name, e2e::GptSource());
  spec.targetMib = targetMib;
  spec.targetPartition = targetPartition;
  return spec;
}

// Copies refused for their disks: a failure code, the reason in the log, and no disk changed.
TEST(MainGate, RefusedCopiesWriteNoDisk) {
  TestMachine m(GateMachine("refused", 160, false));
  E2E_NEED(m);
  struct Case {
    std::vector<std::string> args;
    const char *text;
  } cases[] = {
      // A blank source refused as too small for nothing, while the target is the source's disk.
      {{"/COPY", "/S:1", "/D:0"}, nullptr},
      {{"/COPY", "/S:0", "/D:2"}, "起動中の Windows を含んでいる"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    const auto before = m.Digests();
    std::string output;
    EXPECT_EQ(m.Run("DuploraWin", c.args, &output), 1u) << output << m.Texts();
    if (c.text) {
      EXPECT_NE(m.Texts().find(c.text), std::string::npos) << m.Texts();
    }
    EXPECT_EQ(m.Digests(), before) << "a refused copy wrote a disk";
  }
}

// A target whose volume the host mounted (not the suite) is refused before its erase, with the
// mount named; neither disk changes.
TEST(MainGate, HostMountedTargetIsRefused) {
  TestMachine m(GateMachine("host_mounted", 160, true));
  E2E_NEED(m);
  auto mount = fixture::HostMount::make(m.Image(1), 1 << 20, 16 << 20,
                                        fixture::fresh_dir("main_gate_media") / "usb stick");
  if (!mount)
    GTEST_SKIP() << "no host mount here: " << mount.error().text();
  const auto before = m.Digests();
  std::string output;
  EXPECT_EQ(m.Run("DuploraWin", {"/COPY", "/S:0", "/D:1"}, &output), 1u) << output << m.Texts();
  EXPECT_NE(m.Texts().find((*mount)->point().string()), std::string::npos)
      << "the refusal names the mount: " << m.Texts();
  // Said where a command-line user sees it, not only in the log.
  EXPECT_NE(output.find((*mount)->point().string()), std::string::npos) << output;
  EXPECT_EQ(m.Texts().find("コピーに成功しました。"), std::string::npos);
  EXPECT_EQ(m.Digests(), before) << "a refused copy wrote a disk";
}

// A range of the source that the host mounted read-write (its users may write it while the copy
// reads) refuses the copy before anything is erased, with the mount named.
TEST(MainGate, HostWritableMountOfTheSourceIsRefused) {
  TestMachine m(GateMachine("source_host_mounted", 160, false));
  E2E_NEED(m);
  const auto &msr = e2e::GptSource().placed[1];
  auto mount =
      fixture::HostMount::make(m.Image(0), msr.offset, msr.length,
                               fixture::fresh_dir("main_gate_source_media") / "in use", true);
  if (!mount)
    GTEST_SKIP() << "no host mount here: " << mount.error().text();
  const std::string target = m.Digests().at("disk1.img");
  std::string output;
  EXPECT_EQ(m.Run("DuploraWin", {"/COPY", "/S:0", "/D:1"}, &output), 1u) << output << m.Texts();
  const std::string texts = m.Texts();
  EXPECT_NE(texts.find("書き込み可能にマウントされているため"), std::string::npos) << texts;
  EXPECT_NE(texts.find((*mount)->point().string()), std::string::npos) << texts;
  EXPECT_NE(output.find("書き込み可能にマウントされているため"), std::string::npos) << output;
  EXPECT_EQ(texts.find("コピー先ディスクの消去処理を開始します。"), std::string::npos) << texts;
  EXPECT_EQ(m.Digests().at("disk1.img"), target) << "the target was written";
}

// A letterless volume of the source (the Windows volume, known by its "Volume{GUID}" name) that
// the suite mounted read-write before the copy: the copy takes the writable mount down before
// anything is written, naming it, and copies a source that stays as it was.
TEST(MainGate, SuitesWritableLetterlessSourceMountIsTakenDown) {
  TestMachine m(GateMachine("letterless_source_mount", 160, false));
  E2E_NEED(m);
  if (!plat::fs::mounting_available())
    GTEST_SKIP() << "no mounts on this machine";
  auto volume = plat::letters::volume_at(0, e2e::GptSource().placed[2].offset);
  ASSERT_TRUE(volume.ok());
  ASSERT_EQ(volume->letter, 0);
  std::string guid = plat::letters::volume_guid_path(*volume);
  guid = guid.substr(guid.find("Volume{"), guid.size() - guid.find("Volume{") - 1);
  auto root = plat::fs::host_path("\\\\?\\" + guid + "\\", plat::fs::Access::Write);
  ASSERT_TRUE(root.ok()) << root.error().text();
  const fs::path point = *root;
  ASSERT_TRUE(plat::fs::is_mount_point(point));
  std::string output;
  EXPECT_EQ(m.Run("DuploraWin", {"/COPY", "/S:0", "/D:1"}, &output, {}, true), 0u)
      << output << m.Texts();
  const std::string texts = m.Texts();
  const size_t taken = texts.find(guid + " の書き込み可能なマウントを解除しました。");
  EXPECT_NE(taken, std::string::npos) << texts;
  EXPECT_LT(taken, texts.find("コピー先ディスクの消去処理を開始します。")) << texts;
  EXPECT_FALSE(plat::fs::is_mount_point(point)) << "the writable mount stayed";
  plat::fs::unmount_all();
  m.ExpectSourceUnchanged();
  maintest::ExpectCopied(m, e2e::GptSource(), false);
}

// The Windows build protects a lettered source volume before it erases the target: when the
// protection cannot start (no filter installed on this machine), the copy ends as not done with
// both disks as they were.
TEST(MainGate, ProtectionThatCannotStartLeavesTheTargetUntouched) {
  maintest::MachineSpec spec = GateMachine("protection_fails", 160, false);
  spec.sourceLetters = {0, 0, 'E', 0}; // the source's Windows volume lettered, beside the system C:
  TestMachine m(spec);
  E2E_NEED(m);
  const auto before = m.Digests();
  std::string output;
  EXPECT_EQ(m.Run("DuploraWin", {"/COPY", "/S:0", "/D:1"}, &output), 1u) << output << m.Texts();
  const std::string texts = m.Texts();
  EXPECT_NE(texts.find("E ドライブの保護を開始できないため"), std::string::npos) << texts;
  EXPECT_EQ(texts.find("コピー先ディスクの消去処理を開始します。"), std::string::npos) << texts;
  EXPECT_EQ(texts.find("コピーに成功しました。"), std::string::npos);
  EXPECT_EQ(m.Digests(), before) << "the target was written before the source was protected";
}

// A GPT source of two lettered NTFS volumes: E: nearly empty, F: holding a large file, so that
// F:'s protection needs far more index memory than E:'s.
const e2e::SourceDisk &TwoVolumeSource() {
  static e2e::SourceDisk disk = [] {
    e2e::SourceDisk s;
    s.name = "gate_two_volumes";
    s.style = fixture::TableStyle::Gpt;
    s.sizeMib = 200;
    s.parts = {e2e::Part(24, "0700", e2e::Content::Ntfs, 'E', "SMALL",
                         {fixture::file_entry("a.txt", "small volume\r\n")}),
               e2e::Part(160, "0700", e2e::Content::Ntfs, 'F', "LARGE",
                         {fixture::file_entry("big.bin", std::string(96u << 20, 'x'))})};
    e2e::BuildSourceDisk(s);
    return s;
  }();
  return disk;
}

// The index memory a volume's protection needs: the estimate of its used-cluster bitmap.
uint64_t IndexBytes(char letter) {
  std::unique_ptr<uint8_t[]> bitmap;
  uint64_t length = 0;
  if (!BuildUsedClusterBitmap(letter, &bitmap, &length))
    return 0;
  return EstimateProtectIndexBytes(bitmap.get(), length);
}

// The Windows build protects the lettered source volumes it copies one at a time: only E:'s
// protection can start before the target's erase, F:'s starts in the run after E: was copied.
// Before the erase the copy checks that F:'s could start as well; when it could not (the
// snapshot method lacks the memory for F:'s index), the copy ends as not done, F: named, no
// protection left running and every disk as it was. With the memory, both are protected in
// turn and the copy is whole.
TEST(MainGate, EveryProtectionIsKnownToStartBeforeTheErase) {
  for (bool memoryForF : {false, true}) {
    SCOPED_TRACE(memoryForF ? "both can start" : "F: cannot start");
    maintest::MachineSpec spec = maintest::MachineSpec::Of(
        std::string("main_gate_two_protections_") + (memoryForF ? "start" : "short"),
        TwoVolumeSource());
    spec.targetMib = 256;
    spec.sourceLetters = {'E', 'F'};
    spec.snapshotFilter = true;
    TestMachine m(spec);
    E2E_NEED(m);
    const uint64_t e = IndexBytes('E'), f = IndexBytes('F');
    plat::fs::unmount_all();
    ASSERT_GT(e, 0u);
    ASSERT_GT(f, 2 * e) << "F: needs no more index memory than E:";
    if (!memoryForF) {
      ASSERT_TRUE(m.SetAvailableMemory((e + f) / 2));
    }
    const auto before = m.Digests();
    std::string output;
    const uint32_t code = m.Run("DuploraWin", {"/COPY", "/S:0", "/D:1"}, &output);
    const std::string texts = m.Texts();
    if (memoryForF) {
      EXPECT_EQ(code, 0u) << output << texts;
      for (char letter : {'E', 'F'})
        EXPECT_NE(texts.find(std::string("StartZelkShadowService: ") + letter +
                             " ドライブが保護されました。"),
                  std::string::npos)
            << letter << ": was not protected: " << texts;
      m.ExpectSourceUnchanged();
      maintest::ExpectCopied(m, TwoVolumeSource(), true);
      continue;
    }
    EXPECT_EQ(code, 1u) << output << texts;
    EXPECT_NE(texts.find("コピー元 F ドライブの保護を開始できないため"), std::string::npos)
        << texts;
    EXPECT_EQ(texts.find("ドライブが保護されました。"), std::string::npos)
        << "a protection started before the refusal: " << texts;
    EXPECT_EQ(texts.find("コピー先ディスクの消去処理を開始します。"), std::string::npos) << texts;
    EXPECT_EQ(texts.find("コピーに成功しました。"), std::string::npos);
    EXPECT_EQ(m.Digests(), before) << "a disk was written before F:'s protection was known";
  }
}

// A log folder on a volume of the source (E:, the source's Windows) takes none of the lines of a
// command-line copy, not even those written before the command line was read: the source stays
// as it was.
TEST(MainGate, LogFolderOnTheSourceTakesNoLine) {
  maintest::MachineSpec spec = GateMachine("log_on_source", 160, false);
  spec.sourceLetters = {0, 0, 'E', 0};
  TestMachine m(spec);
  E2E_NEED(m);
  auto key = plat::registry::Key::create(plat::registry::Root::LocalMachine, kDuploraKey);
  ASSERT_TRUE(key && key->set_string("Log_Path", "E:\\Logs").ok());
  const auto before = m.Digests();
  std::string output;
  EXPECT_EQ(m.Run("DuploraWin", {"/COPY", "/S:0", "/D:1"}, &output), 1u) << output;
  EXPECT_EQ(m.Digests(), before) << "a line of the log was written onto the source";
}

// The Windows PE build's refusal of a command line is known at once: it comes before the
// countdown, whose end would start the copy.
TEST(MainGate, PeBuildRefusesBeforeTheCountdown) {
  TestMachine m(GateMachine("pe_refusal", 160, false));
  E2E_NEED(m);
  const auto before = m.Digests();
  std::string output;
  EXPECT_EQ(m.Run("Duplora", {"/COPY", "/S:0", "/D:1"}, &output), 1u) << output;
  const std::string texts = m.Texts();
  EXPECT_NE(texts.find("Windows PE ではコマンドラインを使用できません。"), std::string::npos)
      << texts;
  EXPECT_EQ(texts.find("コマンドラインによるコピーを開始します..."), std::string::npos)
      << "the countdown ran to its end first: " << texts;
  EXPECT_EQ(m.Digests(), before);
}

} // namespace
