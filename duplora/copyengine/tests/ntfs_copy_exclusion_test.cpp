// The NTFS copies with exclusion and to another size, on volumes made by mkntfs and ntfs-3g at
// every cluster size from 512 bytes to 64 KiB: the copy checked by ntfsresize -i -f, ntfsfix -n
// and a read-back of every file, stream, link count, DOS name, object id and reparse point through
// ntfs-3g; the layout plan; the exclusion paths taken; and failures (a target too small, a write
// error in the target's $MFT, a cancel) that must never end in a done copy.
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "duplora/copyengine/exclude_config.h"
#include "duplora/copyengine/mft_attribute.h"
#include "duplora/copyengine/mft_file_record.h"
#include "duplora/copyengine/ntfs_equal_copy_exclusion.h"
#include "duplora/copyengine/ntfs_resize_copy.h"
#include "duplora/copyengine/tests/copy_partition_fixture.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "platform/bytes.h"
#include "testing/gtest_helpers.h"
#include "testing/ntfs_rich_volume.h"

namespace {

namespace fs = std::filesystem;
using Names = fixture::RichNtfsNames;
using Digest = std::map<std::string, std::string>;

constexpr uint64_t kPartitionStart = 2048; // sectors of 512 bytes: 1 MiB
constexpr uint64_t kPartitionOffset = 1 << 20;

// A source disk image with one NTFS partition, built once per kind and shared by the tests.
struct SourceImage {
  fs::path image;
  fixture::PlacedPartition part{};
  uint32_t cluster = 0;
  uint32_t sector = 512;
  Digest digest;
  std::string why;
  bool skip = false;
};

const SourceImage &Source(uint32_t cluster, bool full, uint64_t volumeMib, uint32_t sector = 512) {
  static std::map<std::string, std::unique_ptr<SourceImage>> built;
  const std::string key = std::to_string(cluster) + (full ? "f" : "s") + std::to_string(volumeMib) +
                          (sector == 512 ? "" : "_" + std::to_string(sector));
  auto &slot = built[key];
  if (slot)
    return *slot;
  slot = std::make_unique<SourceImage>();
  SourceImage &s = *slot;
  s.cluster = cluster;
  s.sector = sector;
  const fs::path dir = fixture::fresh_dir("ntfsx_source_" + key);
  s.image = dir / "source.img";
  fixture::DiskImageSpec spec;
  spec.style = fixture::TableStyle::Mbr;
  spec.size_mib = volumeMib + 2;
  spec.sector_size = sector;
  fixture::PartitionSpec p;
  p.size_mib = volumeMib;
  p.start_mib = 1;
  p.type = "07";
  spec.partitions.push_back(p);
  auto placed = fixture::make_disk_image(s.image, spec);
  if (!placed) {
    s.why = placed.error().text();
    return s;
  }
  s.part = placed->at(0);
  fixture::RichNtfsSpec rich;
  rich.cluster_size = cluster;
  rich.sector_size = sector;
  rich.full = full;
  rich.many_names = full ? 1500 : 200;
  if (auto st = fixture::make_rich_ntfs(s.image, s.part, rich); !st) {
    s.why = st.error().text();
    s.skip = st.error().code == plat::kNotSupported;
    return s;
  }
  const fs::path volume = dir / "source.vol";
  if (auto st = fixture::extract_partition(s.image, s.part, volume); !st) {
    s.why = st.error().text();
    return s;
  }
  auto digest = fixture::ntfs_tree_digest(volume);
  if (!digest) {
    s.why = digest.error().text();
    s.skip = digest.error().code == plat::kNotSupported;
    return s;
  }
  s.digest = digest.value();
  return s;
}

#define NEED_SOURCE(s) DUPLORA_NEED((s).why.empty(), (s).why, (s).skip)

// The exclusion configuration of one test, put back afterwards.
class Exclusions {
public:
  explicit Exclusions(const std::vector<std::string> &paths, bool enabled = true) {
    CExcludeConfig *c = GetExcludeConfig();
    c->ClearExcludePathList();
    c->AppendExcludePathList(paths);
    c->ExclusionEnabled = enabled ? 1 : 0;
  }
  ~Exclusions() {
    GetExcludeConfig()->ClearExcludePathList();
    GetExcludeConfig()->ExclusionEnabled = 0;
  }
};

// A machine with the source image as disk 0 and a blank target disk 1; the target partition
// starts at 1 MiB and is `targetMib` long.
class CopyMachine {
public:
  CopyMachine(const std::string &name, const SourceImage &source, uint64_t targetMib,
              std::vector<plat::Fault> targetFaults = {},
              std::vector<plat::Fault> sourceFaults = {})
      : source_(source), targetSectors_((targetMib << 20) / source.sector) {
    coretest::TestDisk from, to;
    from.bytes = fs::file_size(source.image);
    from.sectorSize = to.sectorSize = source.sector;
    from.faults = std::move(sourceFaults);
    to.bytes = (targetMib + 2) << 20;
    to.faults = std::move(targetFaults);
    machine_.emplace(name, std::vector<coretest::TestDisk>{from, to}, 0);
    auto copied = fixture::run_tool(
        {"cp", "--sparse=always", source.image.string(), machine_->Image(0).string()});
    EXPECT_EQ(copied.status, 0) << copied.output;
    plat::reset_machine();
    from_ = OpenPhysicalDrive(0);
    to_ = OpenPhysicalDrive(1);
    EXPECT_NE(from_, nullptr);
    EXPECT_NE(to_, nullptr);
  }
  ~CopyMachine() {
    ClosePhysicalDrive(from_);
    ClosePhysicalDrive(to_);
  }

  LogicDRIVE SourceDrive() const {
    LogicDRIVE d{};
    d.DiskHandleRef = reinterpret_cast<uintptr_t>(from_);
    d.DiskByte = 0x80;
    d.DriveLetter = 'C';
    d.PartitionType = 7;
    d.FileSystem = kFsNtfs;
    d.StartSector = source_.part.offset / source_.sector;
    d.SectorCount = source_.part.length / source_.sector;
    return d;
  }
  LogicDRIVE TargetDrive() const {
    LogicDRIVE d{};
    d.DiskHandleRef = reinterpret_cast<uintptr_t>(to_);
    d.DiskByte = 0x81;
    d.PartitionType = 7;
    d.StartSector = kPartitionOffset / source_.sector;
    d.SectorCount = targetSectors_;
    return d;
  }
  int CopyEqual() {
    LogicDRIVE s = SourceDrive(), t = TargetDrive();
    return CopyNTFSWithExclusion(&s, &t);
  }
  int CopyResized() {
    LogicDRIVE s = SourceDrive(), t = TargetDrive();
    return ResizeCopyNTFSWithExclusion(&s, &t);
  }
  // The resize copy with MFT chunks and a pack buffer of `chunkBytes`.
  int CopyResizedInChunks(uint64_t chunkBytes) {
    LogicDRIVE s = SourceDrive(), t = TargetDrive();
    CNTFSResizeCopyWithExclusion copy(chunkBytes);
    return copy.Initialize(&s, &t) ? copy.Copy() : 0;
  }
  fs::path ExtractTarget() const {
    const fs::path out = machine_->dir() / "target.vol";
    fixture::PlacedPartition part{1, kPartitionOffset, targetSectors_ * source_.sector};
    EXPECT_TRUE(fixture::extract_partition(machine_->Image(1), part, out).ok());
    return out;
  }
  std::vector<uint8_t> TargetBytes(uint64_t offset, size_t length) const {
    return machine_->ImageBytes(1, kPartitionOffset + offset, length);
  }
  std::string SourceSha() const { return copytest::Sha256(machine_->Image(0)); }
  coretest::MachineScope &machine() { return *machine_; }

private:
  const SourceImage &source_;
  uint64_t targetSectors_;
  std::optional<coretest::MachineScope> machine_;
  DiskHandle from_ = nullptr, to_ = nullptr;
};

bool Under(const std::string &path, const std::string &top) {
  return path == top || path.rfind(top + "/", 0) == 0;
}

// The source's digest without the excluded paths (and what they hold), with the link counts the
// copy must show.
Digest Expected(const Digest &source, const std::vector<std::string> &excluded,
                const std::map<std::string, int> &links) {
  Digest out;
  for (const auto &[path, line] : source) {
    bool gone = false;
    for (const std::string &e : excluded)
      gone = gone || Under(path, e);
    if (!gone)
      out[path] = line;
  }
  for (const auto &[path, count] : links)
    if (out.count(path))
      out[path] = fixture::digest_with_links(out[path], count);
  return out;
}

// The data size of $BadClus:$Bad by ntfsinfo, and whether it is one hole.
uint64_t BadClusterBytes(const fs::path &volume, bool *oneHole) {
  const std::string out =
      fixture::run_tool({"ntfsinfo", "-f", "-v", "-i", "8", volume.string()}).output;
  const size_t named = out.find("'$Bad'");
  const size_t size = named == std::string::npos ? named : out.find("Data size:", named);
  if (size == std::string::npos)
    return 0;
  const size_t runs = out.find("Runlist:", size);
  *oneHole = runs != std::string::npos && out.find("<HOLE>", runs) != std::string::npos &&
             out.find("Total runs: 1 ", runs) != std::string::npos;
  return std::stoull(out.substr(out.find_first_of("0123456789", size + 10)));
}

// ntfsresize -i -f and ntfsfix -n, both boot sectors, the volume size, $BadClus, the tree.
void ExpectVolume(const CopyMachine &m, const fs::path &volume, const Digest &expected,
                  uint64_t volumeBytes) {
  std::string said;
  EXPECT_TRUE(copytest::NtfsCheck(volume, &said)) << said;
  const auto boot = m.TargetBytes(0, 512);
  const auto backup = m.TargetBytes(volumeBytes, 512);
  ASSERT_EQ(boot.size(), 512u);
  EXPECT_EQ(boot, backup) << "the boot sectors differ";
  EXPECT_EQ(plat::le64(boot.data() + 0x28) * plat::le16(boot.data() + 0x0B), volumeBytes);
  // $BadClus:$Bad spans the volume's clusters, one hole.
  const uint64_t cluster = uint64_t{plat::le16(boot.data() + 0x0B)} * boot[0x0D];
  bool oneHole = false;
  EXPECT_EQ(BadClusterBytes(volume, &oneHole), volumeBytes / cluster * cluster);
  EXPECT_TRUE(oneHole);
  auto digest = fixture::ntfs_tree_digest(volume);
  ASSERT_TRUE(digest.ok()) << digest.error().text();
  for (const auto &[path, line] : expected) {
    auto it = digest->find(path);
    if (it == digest->end())
      ADD_FAILURE() << path << " is missing in the copy";
    else
      EXPECT_EQ(it->second, line) << path;
  }
  for (const auto &[path, line] : *digest)
    EXPECT_TRUE(expected.count(path)) << path << " should not be in the copy";
}

// What the tests leave out of the small set: a folder of many names, one of three hard links
// and both of two, a file with streams, a long name with its DOS name, a file with an object id,
// two reparse points, and a folder named twice; paths in another case and with a lower-case
// drive letter.
const std::vector<std::string> kExcludedPaths = {"C:\\many",
                                                 "c:\\links\\second.dat",
                                                 "C:\\LINKALL\\one.dat",
                                                 "C:\\linkall\\two.dat",
                                                 "C:\\streams.txt",
                                                 "C:\\Long File Name.txt",
                                                 "C:\\objid.txt",
                                                 "C:\\junction",
                                                 "C:\\symlink.lnk",
                                                 "C:\\twice",
                                                 "C:\\twice",
                                                 "D:\\small.txt",
                                                 "C:\\",
                                                 "C:\\no\\such\\file"};
constexpr const char *kFirstManyName = "entry_00000_with_a_rather_long_name.txt";
const std::vector<std::string> kExcludedNames = {
    Names::kMany,     Names::kLinkSecond, Names::kLinkAllOne, Names::kLinkAllTwo, Names::kStreams,
    Names::kLongName, Names::kObjId,      Names::kJunction,   Names::kSymlink,    Names::kTwice};
// The long name goes with its DOS name; its hard link elsewhere keeps one link.
const std::map<std::string, int> kLinksLeft = {
    {Names::kLinkTarget, 2}, {Names::kLinkThird, 2}, {Names::kLongNameLink, 1}};

// The record a path names by ntfsinfo's lookup (which also finds DOS names); -1 when none.
int64_t RecordOf(const fs::path &volume, const std::string &path) {
  const std::string out =
      fixture::run_tool({"ntfsinfo", "-f", "-F", "/" + path, volume.string()}).output;
  const size_t at = out.find("Dumping Inode ");
  return at == std::string::npos ? -1 : std::stoll(out.substr(at + 14));
}

bool RecordInUse(const fs::path &volume, int64_t record) {
  const std::string out =
      fixture::run_tool({"ntfsinfo", "-f", "-v", "-i", std::to_string(record), volume.string()})
          .output;
  const size_t at = out.find("MFT Record Flags:");
  return at != std::string::npos && out.find("IN_USE", at) < out.find('\n', at);
}

// Every excluded name (and the DOS name) no longer resolves in the copy; the records of files
// left out whole are free there.
void ExpectExcludedGone(const fs::path &sourceVolume, const fs::path &copy) {
  for (const std::string &name : kExcludedNames)
    EXPECT_EQ(RecordOf(copy, name), -1) << name << " still resolves";
  EXPECT_EQ(RecordOf(copy, Names::kDosName), -1) << "the DOS name still resolves";
  for (const std::string &whole :
       {std::string(Names::kMany), std::string(Names::kMany) + "/" + kFirstManyName,
        std::string(Names::kLinkAllOne), std::string(Names::kStreams), std::string(Names::kObjId),
        std::string(Names::kJunction), std::string(Names::kTwice) + "/a.txt"}) {
    const int64_t record = RecordOf(sourceVolume, whole);
    ASSERT_GT(record, 15) << whole;
    EXPECT_FALSE(RecordInUse(copy, record)) << whole << " keeps its record " << record;
  }
  // A name of a file that stays keeps the record in use.
  EXPECT_TRUE(RecordInUse(copy, RecordOf(sourceVolume, Names::kLinkTarget)));
}

struct ClusterCase {
  uint32_t cluster;
  uint64_t volumeMib;
  uint64_t smallerMib;
};

class EveryClusterSize : public ::testing::TestWithParam<ClusterCase> {};

// The same-size copy with the exclusions, and a copy into a smaller target with them. The
// $MFTMirr copy lies in the mirror's own relocated cluster, which the boot sector names, and
// $Boot's clusters keep the source's boot code.
TEST_P(EveryClusterSize, CopiesWithExclusionsEqualAndSmaller) {
  const ClusterCase c = GetParam();
  const SourceImage &source = Source(c.cluster, false, c.volumeMib);
  NEED_SOURCE(source);
  const Digest expected = Expected(source.digest, kExcludedNames, kLinksLeft);
  ASSERT_GT(source.digest.size(), 200u);
  ASSERT_EQ(fixture::digest_links(expected.at(Names::kLinkTarget)), 2);
  {
    Exclusions ex(kExcludedPaths);
    CopyMachine m("ntfsx_equal_" + std::to_string(c.cluster), source, c.volumeMib);
    const std::string sha = m.SourceSha();
    ASSERT_EQ(m.CopyEqual(), 1);
    EXPECT_EQ(m.SourceSha(), sha) << "the source was written";
    const fs::path copy = m.ExtractTarget();
    ExpectVolume(m, copy, expected, (c.volumeMib << 20) - 512);
    ExpectExcludedGone(source.image.parent_path() / "source.vol", copy);
  }
  {
    Exclusions ex(kExcludedPaths);
    CopyMachine m("ntfsx_smaller_" + std::to_string(c.cluster), source, c.smallerMib);
    CNTFSResizeCopyWithExclusion copy;
    LogicDRIVE s = m.SourceDrive(), t = m.TargetDrive();
    ASSERT_EQ(copy.Initialize(&s, &t), 1);
    ASSERT_EQ(copy.Copy(), 1);
    const uint64_t mirror = copy.GetMirrorCluster();
    copy.Reset();
    const uint64_t bytes = (c.smallerMib << 20) - 512;
    const fs::path volume = m.ExtractTarget();
    ExpectVolume(m, volume, expected, bytes);
    ExpectExcludedGone(source.image.parent_path() / "source.vol", volume);
    const auto boot = m.TargetBytes(0, 512);
    EXPECT_EQ(plat::le64(boot.data() + 0x38), mirror);
    EXPECT_NE(mirror, 0u);
    // $Boot's 8 KiB after the boot sector are the source's.
    const auto code = m.TargetBytes(512, 8192 - 512);
    std::ifstream in(source.image, std::ios::binary);
    std::vector<uint8_t> original(8192 - 512);
    in.seekg(static_cast<std::streamoff>(source.part.offset + 512));
    in.read(reinterpret_cast<char *>(original.data()), 8192 - 512);
    EXPECT_EQ(code, original) << "$Boot was overwritten";
  }
}

INSTANTIATE_TEST_SUITE_P(NtfsCopyExclusion, EveryClusterSize,
                         ::testing::Values(ClusterCase{512, 24, 18}, ClusterCase{1024, 24, 18},
                                           ClusterCase{2048, 24, 18}, ClusterCase{4096, 24, 18},
                                           ClusterCase{8192, 32, 24}, ClusterCase{16384, 32, 24},
                                           ClusterCase{32768, 48, 36}, ClusterCase{65536, 64, 48}),
                         [](const ::testing::TestParamInfo<ClusterCase> &info) {
                           return "Cluster" + std::to_string(info.param.cluster);
                         });

// An edit of the copy that fails (here: its root folder's record does not read back from the
// target) fails the copy.
TEST(NtfsCopyExclusion, AFailedEditOfTheTargetFailsTheCopy) {
  const SourceImage &source = Source(4096, false, 24);
  NEED_SOURCE(source);
  std::vector<uint8_t> boot(512);
  {
    std::ifstream in(source.image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(source.part.offset));
    in.read(reinterpret_cast<char *>(boot.data()), 512);
  }
  const uint64_t root = (plat::le64(boot.data() + 0x30) * 4096 + 5 * 1024) / 512;
  plat::Fault fault;
  fault.op = plat::Fault::Op::Read;
  fault.first_lba = kPartitionStart + root;
  fault.last_lba = fault.first_lba + 1;
  Exclusions ex({"C:\\many"});
  CopyMachine m("ntfsx_edit_fails", source, 24, {fault});
  plat::set_handler([](const plat::Question &) { return plat::Answer::No; });
  EXPECT_EQ(m.CopyEqual(), 0);
  plat::set_handler({});
  g_CopyAbortedByIoError = 0;
  g_CopyErrorCode = 0;
  EXPECT_GT(m.machine().CountLog("RemoveIndexEntries"), 0);
}

// A source whose dirty bit is set keeps it in its copy (the disk check is to run there).
TEST(NtfsCopyExclusion, ADirtySourceGivesADirtyCopy) {
  const SourceImage &source = Source(4096, false, 24);
  NEED_SOURCE(source);
  Exclusions ex({"C:\\many"});
  CopyMachine m("ntfsx_dirty", source, 24);
  {
    CProtectedNTFSPartition p;
    const LogicDRIVE d = m.SourceDrive();
    ASSERT_EQ(p.Open(&d), 1);
    auto volume = p.LoadFileRecord(3);
    ASSERT_NE(volume, nullptr);
    CMFTAttribute *info = volume->FindAttribute(0x70, u"", true);
    ASSERT_NE(info, nullptr);
    uint32_t size = 0;
    const uint8_t *value = info->GetData(volume.get(), &size);
    ASSERT_GE(size, 12u);
    std::vector<uint8_t> dirty(value, value + size);
    dirty[10] |= 1;
    ASSERT_EQ(volume->SetAttributeData(0x70, dirty.data(), dirty.size()), 1);
    ASSERT_EQ(volume->WriteFileRecord(), 1);
  }
  ASSERT_EQ(m.CopyEqual(), 1);
  const std::string info =
      fixture::run_tool({"ntfsinfo", "-f", "-m", m.ExtractTarget().string()}).output;
  EXPECT_NE(info.find("Volume Flags: 0x0001"), std::string::npos) << info;
}

// Disks of 4096-byte sectors: the volume counts in them, the partitions start at 1 MiB.
TEST(NtfsCopyExclusion, FourKibSectorDisksCopyEqualAndSmaller) {
  const SourceImage &source = Source(4096, false, 32, 4096);
  NEED_SOURCE(source);
  const Digest expected = Expected(source.digest, kExcludedNames, kLinksLeft);
  Exclusions ex(kExcludedPaths);
  {
    CopyMachine m("ntfsx_4kn_equal", source, 32);
    ASSERT_EQ(m.CopyEqual(), 1);
    ExpectVolume(m, m.ExtractTarget(), expected, (32ull << 20) - 4096);
  }
  {
    CopyMachine m("ntfsx_4kn_smaller", source, 24);
    ASSERT_EQ(m.CopyResized(), 1);
    ExpectVolume(m, m.ExtractTarget(), expected, (24ull << 20) - 4096);
  }
}

// A file named in the list by its 8.3 name loses its long name too; its hard link elsewhere
// keeps the file with one link.
TEST(NtfsCopyExclusion, AFileNamedByItsShortNameGoesWithItsLongName) {
  const SourceImage &source = Source(4096, false, 24);
  NEED_SOURCE(source);
  Exclusions ex({std::string("C:\\") + Names::kDosName});
  CopyMachine m("ntfsx_short_name", source, 24);
  ASSERT_EQ(m.CopyEqual(), 1);
  const fs::path copy = m.ExtractTarget();
  ExpectVolume(m, copy, Expected(source.digest, {Names::kLongName}, {{Names::kLongNameLink, 1}}),
               (24ull << 20) - 512);
  EXPECT_EQ(RecordOf(copy, Names::kLongName), -1) << "the long name still resolves";
  EXPECT_EQ(RecordOf(copy, Names::kDosName), -1) << "the DOS name still resolves";
  EXPECT_EQ(RecordOf(copy, Names::kLongNameLink),
            RecordOf(source.image.parent_path() / "source.vol", Names::kLongNameLink));
}

// ---- Layout plan ---------------------------------------------------------------------------

TEST(NtfsResizeLayout, PlacesMftAtTheFirstFractionThatLeavesRoom) {
  struct Case {
    uint64_t clusters, packed, bitmap, mft;
    bool ok, low;
    uint64_t start;
  } cases[] = {
      {1000, 100, 1, 50, true, false, 500}, // below half: T/2
      {1000, 600, 1, 50, true, false, 750}, // 3T/4
      {1000, 800, 1, 50, true, false, 875}, // 7T/8
      {1000, 900, 2, 50, true, false, 937}, // 15T/16
      {1000, 900, 2, 70, true, true, 916},  // no fraction fits: the middle of the free space
      {1000, 950, 1, 50, false, false, 0},  // one cluster short
      {1000, 0, 1, 999, true, true, 1},     // $MFT takes the rest
      {0, 0, 0, 0, true, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.packed);
    const NtfsResizeLayout l = PlanNtfsResizeLayout(c.clusters, c.packed, c.bitmap, c.mft);
    EXPECT_EQ(l.ok, c.ok);
    if (!l.ok)
      continue;
    EXPECT_EQ(l.lowSpace, c.low);
    EXPECT_EQ(l.mftStart, c.start);
    EXPECT_EQ(l.bitmapStart, c.start - c.bitmap);
    EXPECT_GE(l.bitmapStart, c.packed);
    EXPECT_LE(l.mftStart + c.mft, c.clusters);
  }
}

TEST(NtfsResizeLayout, BitmapTakesWholeWordsAndClusters) {
  uint64_t data = 0, allocated = 0;
  NtfsBitmapSizes(1, 4096, &data, &allocated);
  EXPECT_EQ(data, 8u);
  EXPECT_EQ(allocated, 4096u);
  NtfsBitmapSizes(65, 512, &data, &allocated);
  EXPECT_EQ(data, 16u);
  EXPECT_EQ(allocated, 512u);
  NtfsBitmapSizes(4096 * 8 + 1, 4096, &data, &allocated);
  EXPECT_EQ(data, 4096u + 8);
  EXPECT_EQ(allocated, 8192u);
}

// ---- Exclusion paths -------------------------------------------------------------------------

TEST(NtfsCopyExclusion, TakesThePathsOfItsDriveInEitherCase) {
  const SourceImage &source = Source(4096, false, 24);
  NEED_SOURCE(source);
  Exclusions ex({"C:\\a", "c:\\b\\c", "D:\\a", "C:\\", "C:", "e:\\x", "C:\\dir\\"});
  CopyMachine m("ntfsx_paths", source, 24);
  CNTFSEqualCopyWithExclusion copy;
  LogicDRIVE s = m.SourceDrive(), t = m.TargetDrive();
  ASSERT_EQ(copy.Initialize(&s, &t), 1);
  EXPECT_EQ(copy.GetExcludePaths(), (std::vector<std::string>{"C:\\a", "c:\\b\\c", "C:\\dir\\"}));
  copy.Reset();
}

// ---- Full set: attribute lists, $MFT in many runs, data far up ---------------------------------

// ntfsinfo's dump of a record (by number or path) names an attribute list.
bool HasAttributeList(const fs::path &volume, const std::vector<std::string> &which) {
  std::vector<std::string> argv = {"ntfsinfo", "-f"};
  argv.insert(argv.end(), which.begin(), which.end());
  argv.push_back(volume.string());
  return fixture::run_tool(argv).output.find("Dumping attribute $ATTRIBUTE_LIST") !=
         std::string::npos;
}

// The first cluster of a file's data (ntfsinfo's run list), -1 when not found.
int64_t FirstCluster(const fs::path &volume, const std::string &path) {
  const std::string out =
      fixture::run_tool({"ntfsinfo", "-f", "-v", "-F", path, volume.string()}).output;
  const size_t at = out.find("Runlist:");
  const size_t line = at == std::string::npos ? at : out.find('\n', at);
  if (line == std::string::npos)
    return -1;
  std::istringstream fields(out.substr(line + 1, 80));
  std::string vcn, lcn;
  fields >> vcn >> lcn;
  return static_cast<int64_t>(std::stoull(lcn, nullptr, 16));
}

TEST(NtfsResizeCopy, FullSetShrinksWithExclusionsAndGrows) {
  const SourceImage &source = Source(4096, true, 96);
  NEED_SOURCE(source);
  const fs::path volume = source.image.parent_path() / "source.vol";
  // What the volume must hold for the copy to meet it.
  ASSERT_TRUE(HasAttributeList(volume, {"-i", "0"})) << "$MFT has no attribute list";
  ASSERT_TRUE(HasAttributeList(volume, {"-F", std::string("/") + Names::kFragmented}));
  const uint64_t targetMib = 48;
  ASSERT_GT(static_cast<uint64_t>(FirstCluster(volume, "/fill.bin")) * 4096, targetMib << 20)
      << "the data does not lie past the target's end";
  {
    Exclusions ex(kExcludedPaths);
    CopyMachine m("ntfsx_full_smaller", source, targetMib);
    const std::string sha = m.SourceSha();
    ASSERT_EQ(m.CopyResized(), 1);
    EXPECT_EQ(m.SourceSha(), sha);
    ExpectVolume(m, m.ExtractTarget(), Expected(source.digest, kExcludedNames, kLinksLeft),
                 (targetMib << 20) - 512);
  }
  {
    Exclusions ex({}, false);
    CopyMachine m("ntfsx_full_larger", source, 128);
    ASSERT_EQ(m.CopyResized(), 1);
    ExpectVolume(m, m.ExtractTarget(), source.digest, (128ull << 20) - 512);
  }
}

// The chunk size changes how the copy is cut, never what it writes: small chunks cross records
// and pack runs at many boundaries and give the same target, byte for byte, as the default. A
// chunk smaller than one cluster fails the copy before it writes.
TEST(NtfsResizeCopy, ChunksOfAnySizeWriteTheSameCopy) {
  const SourceImage &source = Source(4096, true, 96);
  NEED_SOURCE(source);
  Exclusions ex({}, false);
  const uint64_t targetMib = 48;
  std::string reference;
  {
    CopyMachine m("ntfsx_chunks_default", source, targetMib);
    ASSERT_EQ(m.CopyResized(), 1);
    reference = copytest::Sha256(m.machine().Image(1));
  }
  for (uint64_t chunk : {uint64_t{4096}, uint64_t{12288}, uint64_t{16} << 20}) {
    SCOPED_TRACE(chunk);
    CopyMachine m("ntfsx_chunks_" + std::to_string(chunk), source, targetMib);
    ASSERT_EQ(m.CopyResizedInChunks(chunk), 1);
    EXPECT_EQ(copytest::Sha256(m.machine().Image(1)), reference);
    if (chunk == 4096)
      ExpectVolume(m, m.ExtractTarget(), source.digest, (targetMib << 20) - 512);
  }
  CopyMachine m("ntfsx_chunks_too_small", source, targetMib);
  const std::string blank = copytest::Sha256(m.machine().Image(1));
  EXPECT_EQ(m.CopyResizedInChunks(2048), 0);
  EXPECT_EQ(copytest::Sha256(m.machine().Image(1)), blank);
}

TEST(NtfsResizeCopy, NearlyFullVolumeGrowsAndShrinksWithoutItsFill) {
  static const SourceImage *full = nullptr;
  if (full == nullptr) {
    // Built here with its own options (fill left in place).
    static SourceImage s;
    const fs::path dir = fixture::fresh_dir("ntfsx_source_nearly_full");
    s.image = dir / "source.img";
    fixture::DiskImageSpec spec;
    spec.style = fixture::TableStyle::Mbr;
    spec.size_mib = 66;
    fixture::PartitionSpec p;
    p.size_mib = 64;
    p.start_mib = 1;
    p.type = "07";
    spec.partitions.push_back(p);
    auto placed = fixture::make_disk_image(s.image, spec);
    if (!placed) {
      s.why = placed.error().text();
    } else {
      s.part = placed->at(0);
      fixture::RichNtfsSpec rich;
      rich.nearly_full = true;
      rich.many_names = 600;
      if (auto st = fixture::make_rich_ntfs(s.image, s.part, rich); !st) {
        s.why = st.error().text();
        s.skip = st.error().code == plat::kNotSupported;
      } else if (auto st2 = fixture::extract_partition(s.image, s.part, dir / "source.vol"); !st2) {
        s.why = st2.error().text();
      } else if (auto d = fixture::ntfs_tree_digest(dir / "source.vol"); !d) {
        s.why = d.error().text();
        s.skip = d.error().code == plat::kNotSupported;
      } else {
        s.digest = d.value();
      }
    }
    full = &s;
  }
  NEED_SOURCE(*full);
  {
    Exclusions ex({}, false);
    CopyMachine m("ntfsx_nearly_full_larger", *full, 72);
    ASSERT_EQ(m.CopyResized(), 1);
    ExpectVolume(m, m.ExtractTarget(), full->digest, (72ull << 20) - 512);
  }
  {
    // Without the fill it fits a smaller target.
    Exclusions ex({"C:\\fill.bin", "C:\\holes"});
    CopyMachine m("ntfsx_nearly_full_smaller", *full, 40);
    ASSERT_EQ(m.CopyResized(), 1);
    ExpectVolume(m, m.ExtractTarget(), Expected(full->digest, {"fill.bin", "holes"}, {}),
                 (40ull << 20) - 512);
  }
}

// ---- Failures ----------------------------------------------------------------------------------

bool AllZero(const std::vector<uint8_t> &bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

TEST(NtfsResizeCopy, TargetTooSmallFailsBeforeAnyWrite) {
  const SourceImage &source = Source(4096, false, 24);
  NEED_SOURCE(source);
  Exclusions ex({}, false);
  CopyMachine m("ntfsx_too_small", source, 3);
  EXPECT_EQ(m.CopyResized(), 0);
  EXPECT_TRUE(AllZero(m.TargetBytes(0, 3 << 20))) << "the target was written";
}

TEST(NtfsResizeCopy, WriteErrorInTheTargetsMftFailsTheCopy) {
  const SourceImage &source = Source(4096, false, 24);
  NEED_SOURCE(source);
  Exclusions ex(kExcludedPaths);
  uint64_t mftCluster = 0;
  {
    CopyMachine m("ntfsx_mft_plan", source, 18);
    CNTFSResizeCopyWithExclusion copy;
    LogicDRIVE s = m.SourceDrive(), t = m.TargetDrive();
    ASSERT_EQ(copy.Initialize(&s, &t), 1);
    ASSERT_EQ(copy.Copy(), 1);
    mftCluster = copy.GetMFTStartCluster();
    copy.Reset();
  }
  plat::Fault fault;
  fault.op = plat::Fault::Op::Write;
  fault.first_lba = kPartitionStart + mftCluster * 8 + 16; // inside the first MFT chunk
  fault.last_lba = fault.first_lba + 7;
  fault.error = plat::kWriteFault;
  CopyMachine m("ntfsx_mft_fault", source, 18, {fault});
  EXPECT_EQ(m.CopyResized(), 0);
}

TEST(NtfsCopyExclusion, ReadErrorAndCancelFailTheCopies) {
  const SourceImage &source = Source(4096, false, 24);
  NEED_SOURCE(source);
  Exclusions ex(kExcludedPaths);
  {
    // big.bin's clusters do not read: neither copy is done.
    plat::Fault fault;
    fault.error = plat::kCrc;
    const int64_t big = FirstCluster(source.image.parent_path() / "source.vol", "/big.bin");
    ASSERT_GT(big, 0);
    fault.first_lba = source.part.offset / 512 + static_cast<uint64_t>(big) * 8;
    fault.last_lba = fault.first_lba + 7;
    CopyMachine m("ntfsx_read_error", source, 24, {}, {fault});
    // The user does not go on past the read error.
    plat::set_handler([](const plat::Question &) { return plat::Answer::No; });
    EXPECT_EQ(m.CopyEqual(), 0);
    EXPECT_EQ(g_CopyErrorCode.load(), 4u);
    g_CopyAbortedByIoError = 0;
    EXPECT_EQ(m.CopyResized(), 0);
    plat::set_handler({});
    g_CopyAbortedByIoError = 0;
    g_CopyErrorCode = 0;
  }
  {
    CopyMachine m("ntfsx_cancel", source, 24);
    copytest::RecordingSink sink;
    sink.stopAfter = 3;
    SetCopyProgressSink(&sink);
    EXPECT_EQ(m.CopyEqual(), 0);
    g_CopyCancelledByUser = 0;
    sink.reports = 0;
    EXPECT_EQ(m.CopyResized(), 0);
    SetCopyProgressSink(nullptr);
    g_CopyCancelledByUser = 0;
  }
}

} // namespace
