// End-to-end copies: jobs planned as the wizard plans them, run by the copy run on test machines,
// every copy checked by independent tools; and a matrix of faults, none of which may end in a
// completed copy.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "duplora/copyengine/per_copy_info.h"
#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "duplora/diskmodel/tests/partition_fixture.h"
#include "platform/bytes.h"

namespace {

using namespace e2e;

// Files the copy's boot set-up rewrites on purpose (new disk and partition identities).
bool RewrittenByBootSetUp(const std::string &path) {
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  return lower == "efi/microsoft/boot/bcd" || lower == "boot/bcd" ||
         lower == "windows/system32/config/system";
}

// Such a file must still be a hive that an independent reader takes.
void ExpectHive(const CopyMachine &m, const std::string &path, const std::string &bytes) {
  const fs::path file = m.dir() / "hive.check";
  std::ofstream(file, std::ios::binary) << bytes;
  auto run = fixture::run_tool({"hivexregedit", "--export", file.string(), "\\"});
  EXPECT_EQ(run.status, 0) << path << ": " << run.output.substr(0, 400);
}

// The copy's table, each partition's content and boot sector, and the untouched source.
void ExpectGoodCopy(const CopyMachine &m, const CopyRunResult &result) {
  const SourceDisk &source = m.source();
  EXPECT_EQ(result.outcome, CopyOutcome::Completed) << m.LogText();
  EXPECT_EQ(result.result, 1);
  EXPECT_EQ(m.CountLog("コピーに成功しました。"), 1);
  EXPECT_EQ(Sha256File(m.SourceImage()), source.sha) << "the source disk was written";
  // The source is write-protected on the machine: no write of the copy was even tried there
  // (nor failed anywhere else).
  EXPECT_EQ(m.CountLog("write failed"), 0) << m.LogText();

  const fs::path target = m.TargetImage();
  if (source.style == fixture::TableStyle::Gpt)
    parttest::ExpectSgdiskClean(target);
  else
    parttest::ExpectSfdiskClean(target);
  const auto ranges = parttest::SfdiskRanges(target);

  ASSERT_FALSE(m.planned().empty());
  for (const PlannedPart &planned : m.planned()) {
    const PartPlan &part = source.parts[planned.sourcePart];
    const fixture::PlacedPartition &from = source.placed[planned.sourcePart];
    SCOPED_TRACE(part.label);
    EXPECT_NE(
        std::find(ranges.begin(), ranges.end(), std::make_pair(planned.start, planned.length)),
        ranges.end())
        << "no table entry at " << planned.start << " of " << planned.length;
    const uint64_t offset = planned.start * 512, length = planned.length * 512;

    if (part.content == Content::Pattern || part.content == Content::Raw) {
      // Copied sector by sector: the same bytes.
      ASSERT_EQ(planned.length * 512, from.length);
      EXPECT_EQ(ReadBytes(target, offset, from.length) ==
                    ReadBytes(source.image, from.offset, from.length),
                true);
      continue;
    }
    EXPECT_EQ(CheckVolume(target, offset, length, part.content), "");
    // The boot sector names the partition's new place: hidden sectors, or exFAT's partition
    // offset (its boot checksum is fsck.exfat's to check).
    const auto boot = ReadBytes(target, offset, 512);
    ASSERT_EQ(boot.size(), 512u);
    if (part.content != Content::Exfat)
      EXPECT_EQ(plat::le32(boot.data() + 28), planned.start);
    else
      EXPECT_EQ(plat::le64(boot.data() + 64), planned.start);
    if (part.content == Content::Ntfs) {
      // A grown NTFS volume was extended to its partition.
      const uint64_t bytes = NtfsVolumeBytes(target, offset, length);
      EXPECT_LE(bytes, length);
      EXPECT_GT(bytes + (1 << 20), length);
    }

    std::string why;
    auto copied = VolumeFiles(target, offset, length, part, &why);
    auto original = VolumeFiles(source.image, from.offset, from.length, part, &why);
    if (!copied || !original) {
      if (why.find("FUSE") != std::string::npos || why.find("loop") != std::string::npos)
        continue; // exFAT files need a mount this machine cannot make; fsck checked the volume
      ADD_FAILURE() << why;
      continue;
    }
    EXPECT_FALSE(original->empty());
    for (const auto &[path, bytes] : *original) {
      auto it = copied->find(path);
      if (it == copied->end()) {
        ADD_FAILURE() << path << " is missing in the copy";
        continue;
      }
      if (RewrittenByBootSetUp(path))
        ExpectHive(m, path, it->second);
      else
        EXPECT_EQ(Sha256(it->second), Sha256(bytes)) << path;
    }
    EXPECT_EQ(copied->size(), original->size());
  }
}

struct Variant {
  const char *name;
  uint64_t targetMib;
  PlanEdit edit;
};

void CopyAndCheck(const char *name, const SourceDisk &source, const Variant &variant) {
  SCOPED_TRACE(variant.name);
  MachinePlan plan;
  plan.targetMib = variant.targetMib;
  CopyMachine m(std::string(name) + "_" + variant.name, source, plan);
  E2E_NEED(m);
  ASSERT_TRUE(m.Plan(variant.edit)) << m.why;
  const CopyRunResult result = m.Run();
  ExpectGoodCopy(m, result);
}

// ESP, MSR, Windows and recovery of a GPT disk onto a larger empty disk: at their sizes, and
// with the Windows partition grown (the recovery partition moves behind it).
TEST(CopyRunE2e, GptWindowsDiskToALargerDisk) {
  const SourceDisk &source = GptSource();
  E2E_NEED(source);
  for (const Variant &v : {Variant{"kept", 200, {}}, Variant{"grown", 200, {'C', 40, 0, 0}}}) {
    CopyAndCheck("gpt", source, v);
    if (HasFatalFailure())
      return;
  }
}

// The active boot partition, Windows and an extended partition with a FAT32 and an exFAT
// logical drive of an MBR disk onto a larger disk: kept, and with Windows grown (the extended
// partition and its drives move).
TEST(CopyRunE2e, MbrWindowsDiskToALargerDisk) {
  const SourceDisk &source = MbrSource();
  E2E_NEED(source);
  for (const Variant &v : {Variant{"kept", 240, {}}, Variant{"grown", 240, {'C', 40, 0, 0}}}) {
    CopyAndCheck("mbr", source, v);
    if (HasFatalFailure())
      return;
  }
}

// A FAT16 volume at equal size and a letterless partition, both copied sector by sector.
TEST(CopyRunE2e, Fat16AndALetterlessPartitionAtEqualSize) {
  const SourceDisk &source = SmallSource();
  E2E_NEED(source);
  CopyAndCheck("small", source, Variant{"equal", 48, {}});
}

// A target whose logical sectors are 4096 bytes, large enough that the source's layout (in
// 512-byte sectors) fits its sector count: the run refuses it before writing a partition.
TEST(CopyRunE2e, TargetWithAnotherSectorSizeIsRefused) {
  const SourceDisk &source = SmallSource();
  E2E_NEED(source);
  MachinePlan plan;
  plan.targetMib = 400;
  plan.targetSectorSize = 4096;
  CopyMachine m("sector4k", source, plan);
  E2E_NEED(m);
  ASSERT_TRUE(m.Plan()) << m.why;
  const uint64_t ends = 63 * 4096;
  const auto before = ReadBytes(m.TargetImage(), ends, (400 << 20) - 2 * ends);
  const CopyRunResult result = m.Run();
  EXPECT_EQ(result.outcome, CopyOutcome::Failed);
  EXPECT_EQ(result.result, 0);
  EXPECT_EQ(m.CountLog("コピーに成功しました。"), 0);
  EXPECT_EQ(ReadBytes(m.TargetImage(), ends, before.size()), before) << m.LogText();
  EXPECT_EQ(Sha256File(m.SourceImage()), source.sha);
}

// ---- Fault matrix ------------------------------------------------------------------------------

// A host that does something at the first progress report past 0 %.
class ActingHost : public HeadlessCopyRunHost {
public:
  std::function<void()> act;
  void SetCopyPercent(int percent) override {
    HeadlessCopyRunHost::SetCopyPercent(percent);
    if (percent > 0 && act && !acted_.exchange(true))
      act();
  }

private:
  std::atomic<bool> acted_{false};
};

// Sector of the source image where a file's data begins (found by its bytes).
uint64_t DataSector(const SourceDisk &source, const fixture::TreeEntry &entry) {
  const std::string head = fixture::entry_bytes(entry).substr(0, 4096);
  std::ifstream in(source.image, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), {});
  const size_t at = image.find(head);
  return at == std::string::npos ? 0 : at / 512;
}

TEST(CopyRunE2e, FaultMatrix) {
  const SourceDisk &source = SmallSource();
  E2E_NEED(source);
  const uint64_t bad = DataSector(source, source.parts[0].entries[0]);
  ASSERT_GT(bad, 2048u);
  const plat::Fault readFault{plat::Fault::Op::Read, bad + 8, bad + 9, plat::kCrc};
  const plat::Fault writeFault{plat::Fault::Op::Write, bad + 8, bad + 9, plat::kCrc};
  const std::string stopOnRead = R"([{"match": "セクタの読み込みに失敗しました", "answer": "no"}])";
  const std::string stopOnWrite = R"([{"match": "書き込みエラーが発生しました", "answer": "no"}])";

  struct Row {
    const char *name;
    MachinePlan plan;
    PlanEdit edit;
    std::function<void()> act; // at the first progress report
    std::vector<CopyOutcome> outcomes;
    uint32_t errorCode; // expected g_CopyErrorCode, or 99 for any
    bool endsCleared;
    const char *question; // asked (prompts.log), or null for none
    std::function<void(const CopyMachine &, const CopyRunResult &)> check;
  };
  auto plan = [&](std::vector<plat::Fault> src, std::vector<plat::Fault> dst, std::string answers,
                  bool ignore) {
    MachinePlan p;
    p.targetMib = 48;
    p.sourceFaults = std::move(src);
    p.targetFaults = std::move(dst);
    p.answersJson = std::move(answers);
    p.ignoreIoErrors = ignore;
    return p;
  };
  std::vector<uint8_t> beforeRun;
  const Row rows[] = {
      {"read error, errors ignored",
       plan({readFault}, {}, "", true),
       {},
       nullptr,
       {CopyOutcome::CopiedWithIoErrors},
       0,
       false,
       nullptr,
       [&](const CopyMachine &m, const CopyRunResult &r) {
         EXPECT_GE(r.readErrors, 1u);
         EXPECT_GE(m.CountLog("CheckedReadPhysicalSector"), 1);
         EXPECT_GE(m.CountLog("エラーを無視してコピーを続行しました。"), 1);
         // The unreadable sectors arrive as zeros.
         EXPECT_EQ(ReadBytes(m.TargetImage(), (bad + 8) * 512, 1024), std::vector<uint8_t>(1024));
       }},
      {"read error, user stops",
       plan({readFault}, {}, stopOnRead, false),
       {},
       nullptr,
       {CopyOutcome::Failed},
       4,
       true,
       "セクタの読み込みに失敗しました",
       nullptr},
      {"target write error",
       plan({}, {writeFault}, stopOnWrite, false),
       {},
       nullptr,
       {CopyOutcome::Failed},
       99,
       true,
       "書き込みエラーが発生しました",
       nullptr},
      {"cancel midway",
       plan({}, {}, "", false),
       {},
       [] { g_CopyCancelledByUser = 1; },
       {CopyOutcome::Cancelled},
       99,
       true,
       nullptr,
       nullptr},
      {"target too small for the used data",
       plan({}, {}, "", false),
       {0, 0, 'F', 2},
       nullptr,
       {CopyOutcome::Failed},
       2,
       true,
       nullptr,
       [&](const CopyMachine &m, const CopyRunResult &) {
         EXPECT_NE(m.PromptsLog().find(CopyRunString(248)), std::string::npos) << m.PromptsLog();
         // Nothing but the cleared ends was written.
         EXPECT_EQ(ReadBytes(m.TargetImage(), 63 * 512, beforeRun.size()), beforeRun);
       }},
      {"disk removed mid-copy",
       plan({}, {}, "", false),
       {},
       [] {
         SetSectorTransferHook([](bool write, const void *, uint64_t, uint64_t) -> uint32_t {
           return write ? 1167u : 0u; // ERROR_DEVICE_NOT_CONNECTED
         });
       },
       {CopyOutcome::Failed, CopyOutcome::CopiedWithIoErrors, CopyOutcome::BootSetupFailed},
       99,
       false,
       nullptr,
       nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    CopyMachine m(std::string("fault_") + row.name, source, row.plan);
    E2E_NEED(m);
    ASSERT_TRUE(m.Plan(row.edit)) << m.why;
    beforeRun = ReadBytes(m.TargetImage(), 63 * 512, (48 << 20) - 2 * 63 * 512);
    ActingHost host;
    host.act = row.act;
    const CopyRunResult result = m.Run(&host);

    EXPECT_NE(std::find(row.outcomes.begin(), row.outcomes.end(), result.outcome),
              row.outcomes.end())
        << static_cast<int>(result.outcome) << "\n"
        << m.LogText();
    EXPECT_EQ(result.result, 0);
    EXPECT_EQ(m.CountLog("コピーに成功しました。"), 0);
    EXPECT_GE(m.CountLog("コピーを完了できませんでした。"), 1);
    if (row.errorCode != 99) {
      EXPECT_EQ(result.errorCode, row.errorCode);
    }
    if (row.outcomes.size() == 1) {
      EXPECT_EQ(result.targetEndsCleared, row.endsCleared ? 1 : 0);
    }
    if (row.question != nullptr) {
      EXPECT_NE(m.PromptsLog().find(row.question), std::string::npos) << m.PromptsLog();
    }
    EXPECT_EQ(Sha256File(m.SourceImage()), source.sha) << "the source disk was written";
    if (row.check)
      row.check(m, result);
  }
}

} // namespace
