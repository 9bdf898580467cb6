// End-to-end NTFS copies to another size and with files left out, run by the copy run on test
// machines: a GPT Windows disk onto a smaller disk (the Windows volume shrunk, with and without
// exclusions), the same volume grown in the slow mode, an MBR disk shrunk, and a write error in
// the shrunk volume's $MFT area. Source volumes are made by mkntfs and ntfs-3g; every copy is
// checked by sgdisk or sfdisk, ntfsresize -i -f, ntfsfix -n and a read-back of every file, stream,
// link count, DOS name, object id and reparse point through ntfs-3g.
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "duplora/base/option_settings.h"
#include "duplora/copyengine/exclude_config.h"
#include "duplora/copyengine/layout_fitting.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "duplora/copyrun/target_erase.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/logic_records.h"
#include "duplora/diskmodel/system_helpers.h"
#include "duplora/diskmodel/tests/partition_fixture.h"
#include "platform/bytes.h"
#include "testing/ntfs_rich_volume.h"

namespace {

using namespace e2e;
using Names = fixture::RichNtfsNames;
using Digest = std::map<std::string, std::string>;

// A source disk whose Windows volume is a rich NTFS volume, with its digest.
struct RichSource {
  SourceDisk disk;
  size_t windows = 0; // index of the Windows partition
  Digest digest;
  std::string why;
  bool skip = false;
};

void Fail(RichSource &s, const plat::Error &e) {
  s.why = e.text();
  s.skip = e.code == plat::kNotSupported;
}

// Builds the disk as the rig builds its sources, the rich spec going to partition `windows`,
// and digests the Windows volume.
void Build(RichSource &s, const std::string &name, const fixture::RichNtfsSpec &rich) {
  SourceDisk &d = s.disk;
  d.name = "ntfs_" + name;
  d.parts[s.windows].rich = std::make_shared<fixture::RichNtfsSpec>(rich);
  BuildSourceDisk(d);
  if (!d.why.empty()) {
    s.why = d.why;
    s.skip = d.skip;
    return;
  }
  const fs::path volume = d.image.parent_path() / "windows.vol";
  if (auto st = fixture::extract_partition(d.image, d.placed[s.windows], volume); !st)
    return Fail(s, st.error());
  auto digest = fixture::ntfs_tree_digest(volume);
  if (!digest)
    return Fail(s, digest.error());
  s.digest = digest.value();
}

// ESP, MSR, recovery, and the Windows volume (C:, last, with the full rich set) of a GPT disk.
const RichSource &GptSource() {
  static RichSource s;
  static bool built = false;
  if (built)
    return s;
  built = true;
  std::string why;
  const auto windows = Trees("windows", &why), esp = Trees("esp", &why);
  if (!why.empty()) {
    s.why = why;
    return s;
  }
  s.disk.style = fixture::TableStyle::Gpt;
  s.disk.sizeMib = 180;
  s.disk.parts = {
      Part(40, "ef00", Content::Fat32, 0, "SYSTEM", esp),
      Part(16, "0c01", Content::Pattern, 0, "MSR"),
      Part(24, "2700", Content::Ntfs, 0, "RECOVERY",
           {fixture::sized_file("Recovery\\WindowsRE\\Winre.wim", 1 << 20, 21)}),
      Part(96, "0700", Content::Ntfs, 'C', "WINDOWS", windows),
  };
  s.windows = 3;
  fixture::RichNtfsSpec rich;
  rich.full = true;
  rich.many_names = 1500;
  Build(s, "gpt", rich);
  return s;
}

// An active letterless boot partition and the Windows volume (C:, the small rich set) of an
// MBR disk.
const RichSource &MbrSource() {
  static RichSource s;
  static bool built = false;
  if (built)
    return s;
  built = true;
  std::string why;
  const auto windows = Trees("windows", &why);
  if (!why.empty()) {
    s.why = why;
    return s;
  }
  std::string bcd;
  for (const auto &e : windows)
    if (fixture::slash_path(e.path) == "EFI/Microsoft/Boot/BCD")
      bcd = fixture::entry_bytes(e);
  s.disk.style = fixture::TableStyle::Mbr;
  s.disk.sizeMib = 100;
  PartPlan boot = Part(
      24, "07", Content::Ntfs, 0, "SYSTEMRES",
      {fixture::file_entry("Boot\\BCD", bcd), fixture::sized_file("bootmgr", 400 * 1024 + 5, 31)});
  boot.spec.active = true;
  s.disk.parts = {boot, Part(64, "07", Content::Ntfs, 'C', "WINDOWS", windows)};
  s.windows = 1;
  fixture::RichNtfsSpec rich;
  rich.full = false;
  rich.many_names = 300;
  Build(s, "mbr", rich);
  return s;
}

// Files the copy's boot set-up rewrites on purpose.
bool RewrittenByBootSetUp(const std::string &path) {
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  return lower == "efi/microsoft/boot/bcd" || lower == "boot/bcd" ||
         lower == "windows/system32/config/system";
}

bool Under(const std::string &path, const std::string &top) {
  return path == top || path.rfind(top + "/", 0) == 0;
}

// Exclusions of the run, put back afterwards.
class Exclusions {
public:
  explicit Exclusions(const std::vector<std::string> &paths) {
    GetExcludeConfig()->ClearExcludePathList();
    GetExcludeConfig()->AppendExcludePathList(paths);
    GetExcludeConfig()->ExclusionEnabled = paths.empty() ? 0 : 1;
  }
  ~Exclusions() {
    GetExcludeConfig()->ClearExcludePathList();
    GetExcludeConfig()->ExclusionEnabled = 0;
  }
};

struct Expectation {
  std::vector<std::string> excluded; // paths of the Windows volume that must be gone
  std::map<std::string, int> links;  // link counts the copy must show
  bool resized = true;               // the Windows volume went through the resize copy
};

// The completed run, the untouched source, the table, every partition and the Windows volume.
void ExpectGoodCopy(const CopyMachine &m, const RichSource &rs, const CopyRunResult &result,
                    const Expectation &want) {
  const SourceDisk &source = rs.disk;
  EXPECT_EQ(result.outcome, CopyOutcome::Completed) << m.LogText();
  EXPECT_EQ(m.CountLog("コピーに成功しました。"), 1);
  EXPECT_EQ(Sha256File(m.SourceImage()), source.sha) << "the source disk was written";
  EXPECT_EQ(m.CountLog("NTFSパーティションのリサイズコピーが完了しました。"), want.resized ? 1 : 0);
  const fs::path target = m.TargetImage();
  if (source.style == fixture::TableStyle::Gpt)
    parttest::ExpectSgdiskClean(target);
  else
    parttest::ExpectSfdiskClean(target);
  const auto ranges = parttest::SfdiskRanges(target);
  ASSERT_EQ(m.planned().size(), source.parts.size());
  for (const PlannedPart &planned : m.planned()) {
    const PartPlan &part = source.parts[planned.sourcePart];
    const fixture::PlacedPartition &from = source.placed[planned.sourcePart];
    SCOPED_TRACE(part.label);
    EXPECT_NE(
        std::find(ranges.begin(), ranges.end(), std::make_pair(planned.start, planned.length)),
        ranges.end());
    const uint64_t offset = planned.start * 512, length = planned.length * 512;
    if (part.content == Content::Pattern) {
      EXPECT_EQ(ReadBytes(target, offset, from.length) ==
                    ReadBytes(source.image, from.offset, from.length),
                true);
      continue;
    }
    EXPECT_EQ(CheckVolume(target, offset, length, part.content), "");
    const auto boot = ReadBytes(target, offset, 512);
    ASSERT_EQ(boot.size(), 512u);
    EXPECT_EQ(plat::le32(boot.data() + 28), planned.start);
    if (planned.sourcePart != rs.windows) {
      std::string why;
      auto copied = VolumeFiles(target, offset, length, part, &why);
      auto original = VolumeFiles(source.image, from.offset, from.length, part, &why);
      ASSERT_TRUE(copied && original) << why;
      for (const auto &[path, bytes] : *original) {
        if (!RewrittenByBootSetUp(path)) {
          EXPECT_EQ(Sha256((*copied)[path]), Sha256(bytes)) << path;
        }
      }
      continue;
    }
    // The Windows volume: its size is its partition's, both boot sectors agree.
    EXPECT_EQ(plat::le64(boot.data() + 0x28), planned.length - 1);
    const uint64_t bytes = NtfsVolumeBytes(target, offset, length);
    EXPECT_LE(bytes, length);
    EXPECT_GT(bytes + 64 * 1024, length);
    EXPECT_EQ(ReadBytes(target, offset + length - 512, 512), boot) << "the backup boot sector";
    const fs::path volume = m.dir() / "windows.vol";
    ASSERT_TRUE(fixture::extract_partition(target, {0, offset, length}, volume).ok());
    auto digest = fixture::ntfs_tree_digest(volume);
    ASSERT_TRUE(digest.ok()) << digest.error().text();
    size_t compared = 0;
    for (const auto &[path, line] : rs.digest) {
      bool gone = false;
      for (const std::string &e : want.excluded)
        gone = gone || Under(path, e);
      auto it = digest->find(path);
      if (gone) {
        EXPECT_EQ(it, digest->end()) << path << " was left out but is in the copy";
        continue;
      }
      if (it == digest->end()) {
        ADD_FAILURE() << path << " is missing in the copy";
        continue;
      }
      std::string expected = line;
      if (auto l = want.links.find(path); l != want.links.end())
        expected = fixture::digest_with_links(expected, l->second);
      if (RewrittenByBootSetUp(path)) {
        // Rewritten as a hive with the copy's identities: still a hive.
        const fs::path hive = m.dir() / "hive.check";
        auto cat = fixture::run_tool({"sh", "-c", "exec ntfscat \"$1\" \"$2\" > \"$3\"", "ntfscat",
                                      volume.string(), path, hive.string()});
        auto run = fixture::run_tool({"hivexregedit", "--export", hive.string(), "\\"});
        EXPECT_EQ(cat.status, 0) << path;
        EXPECT_EQ(run.status, 0) << path << ": " << run.output.substr(0, 300);
        continue;
      }
      EXPECT_EQ(it->second, expected) << path;
      ++compared;
    }
    EXPECT_GT(compared, 20u);
    for (const auto &[path, line] : *digest)
      EXPECT_TRUE(rs.digest.count(path)) << path << " is new in the copy";
    // The excluded names do not resolve, the DOS name included.
    for (const std::string &e : want.excluded) {
      auto info = fixture::run_tool({"ntfsinfo", "-f", "-F", "/" + e, volume.string()});
      EXPECT_EQ(info.output.find("Dumping Inode"), std::string::npos) << e << " still resolves";
    }
  }
}

// A target disk of `targetMib` with no faults and no scripted answers.
MachinePlan Plan(uint64_t targetMib) {
  MachinePlan plan;
  plan.targetMib = targetMib;
  return plan;
}

CopyRunResult RunCopy(CopyMachine &m, const PlanEdit &edit) {
  if (!m.Plan(edit)) {
    ADD_FAILURE() << m.why;
    return {};
  }
  return m.Run();
}

// The layout page lets a smaller disk take the source with its last partition shrunk. The rig
// plans onto disks the source fits, so the plan is made on a target of the source's size, which
// then shrinks to `targetMib` under it: the disk model reads it again, the layout's trailing gap
// follows the new end, and the target is erased again at its size, as the Finish step does.
CopyRunResult RunCopyOnSmallerDisk(CopyMachine &m, const PlanEdit &edit, uint64_t targetMib) {
  if (!m.Plan(edit)) {
    ADD_FAILURE() << m.why;
    return {};
  }
  const int gpt = m.source().style == fixture::TableStyle::Gpt ? 1 : 0;
  std::error_code ec;
  fs::resize_file(m.TargetImage(), targetMib << 20, ec);
  if (ec || !EnumerateDisks() || !RebuildDriveTables()) {
    ADD_FAILURE() << "the target could not shrink";
    return {};
  }
  int count = g_TargetLayoutCount;
  RebuildFreeSpaceEntries(g_TargetLayout, &count, GetDiskSectorCount(1, gpt), gpt);
  g_TargetLayoutCount = count;
  SetEraseSourceDisk(0);
  EraseTargetDisk(1, 0);
  if (!gpt)
    EnsureDiskSignature(1);
  for (const PlannedPart &p : m.planned())
    EXPECT_LE((p.start + p.length) * 512, targetMib << 20) << "the plan does not fit";
  return m.Run();
}

const std::vector<std::string> kExcludedPaths = {"C:\\many",
                                                 "c:\\links\\second.dat",
                                                 "C:\\linkall\\one.dat",
                                                 "C:\\LINKALL\\two.dat",
                                                 "C:\\streams.txt",
                                                 "C:\\twice",
                                                 "C:\\twice",
                                                 "C:\\Long File Name.txt"};
const Expectation kExcluded = {
    {Names::kMany, Names::kLinkSecond, Names::kLinkAllOne, Names::kLinkAllTwo, Names::kStreams,
     Names::kTwice, Names::kLongName, Names::kDosName},
    {{Names::kLinkTarget, 2}, {Names::kLinkThird, 2}, {Names::kLongNameLink, 1}},
    true};

// The Windows volume (96 MiB, its data reaching far past 60 MiB) goes into 60 MiB of a smaller
// disk; ESP, MSR and recovery keep their sizes.
TEST(NtfsCopyE2e, GptWindowsDiskToASmallerDisk) {
  const RichSource &source = GptSource();
  E2E_NEED(source);
  CopyMachine m("ntfs_gpt_smaller", source.disk, Plan(source.disk.sizeMib));
  E2E_NEED(m);
  const CopyRunResult result = RunCopyOnSmallerDisk(m, PlanEdit{0, 0, 'C', 60}, 150);
  ExpectGoodCopy(m, source, result, Expectation{});
}

// The same with files and folders left out.
TEST(NtfsCopyE2e, GptWindowsDiskToASmallerDiskWithExclusions) {
  const RichSource &source = GptSource();
  E2E_NEED(source);
  Exclusions ex(kExcludedPaths);
  CopyMachine m("ntfs_gpt_excluded", source.disk, Plan(source.disk.sizeMib));
  E2E_NEED(m);
  const CopyRunResult result = RunCopyOnSmallerDisk(m, PlanEdit{0, 0, 'C', 56}, 150);
  ExpectGoodCopy(m, source, result, kExcluded);
  EXPECT_EQ(m.CountLog("NTFSパーティションのリサイズコピーを除外モードで開始します..."), 1);
}

// With DiskPart extension off, a growing Windows volume is copied at its new size.
TEST(NtfsCopyE2e, GrownInTheSlowMode) {
  const RichSource &source = GptSource();
  E2E_NEED(source);
  GetSettings()->DisableDiskpartExpand = 1;
  CopyMachine m("ntfs_gpt_slow_growth", source.disk, Plan(220));
  if (!m.why.empty())
    GetSettings()->DisableDiskpartExpand = 0;
  E2E_NEED(m);
  const CopyRunResult result = RunCopy(m, PlanEdit{'C', 32, 0, 0});
  GetSettings()->DisableDiskpartExpand = 0;
  ExpectGoodCopy(m, source, result, Expectation{});
  EXPECT_EQ(m.CountLog("高速化モード"), 0);
}

TEST(NtfsCopyE2e, MbrWindowsDiskShrunk) {
  const RichSource &source = MbrSource();
  E2E_NEED(source);
  Exclusions ex({"C:\\many"});
  CopyMachine m("ntfs_mbr_smaller", source.disk, Plan(source.disk.sizeMib));
  E2E_NEED(m);
  const CopyRunResult result = RunCopyOnSmallerDisk(m, PlanEdit{0, 0, 'C', 40}, 80);
  ExpectGoodCopy(m, source, result, Expectation{{Names::kMany}, {}, true});
}

// A write error where the shrunk volume's $MFT goes (its second half) fails the run.
TEST(NtfsCopyE2e, WriteErrorInTheResizedMftFailsTheRun) {
  const RichSource &source = GptSource();
  E2E_NEED(source);
  // Where the plan puts the Windows partition: the same place on the target, 60 MiB long.
  const uint64_t start = source.disk.placed[source.windows].offset / 512;
  const uint64_t sectors = 60ull << 11;
  MachinePlan plan = Plan(source.disk.sizeMib);
  plan.targetFaults = {
      {plat::Fault::Op::Write, start + sectors / 2, start + sectors * 3 / 4, plat::kCrc}};
  plan.answersJson = R"([{"match": "書き込みエラーが発生しました", "answer": "no"}])";
  CopyMachine m("ntfs_gpt_mft_fault", source.disk, plan);
  E2E_NEED(m);
  const CopyRunResult result = RunCopyOnSmallerDisk(m, PlanEdit{0, 0, 'C', 60}, 150);
  EXPECT_NE(result.outcome, CopyOutcome::Completed);
  EXPECT_EQ(result.result, 0);
  EXPECT_EQ(m.CountLog("コピーに成功しました。"), 0);
  EXPECT_EQ(m.CountLog("NTFSパーティションのリサイズコピーが完了しました。"), 0);
  EXPECT_EQ(Sha256File(m.SourceImage()), source.disk.sha);
}

} // namespace
