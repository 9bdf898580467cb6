// Tests of the snapshot library stand-in over the ShadowBlk filter: an NTFS volume read through
// the library while a writer changes it reads as it stood at the start, the difference area
// lives on a volume of another disk when there is one (else on the volume itself) and goes at
// the stop, and an area that runs out ends the view instead of serving changed bytes.
#include "outside/zelkshadowsrv/zelkshadowsrv.h"

#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "outside/zelkshadowsrv/tests/snapshot_machine.h"
#include "testing/gtest_helpers.h"

namespace fs = std::filesystem;

namespace {

using namespace zsstest;

// The volume through the library, read in pieces that do not fall on sector bounds.
bool View(const SnapshotMachine &m, std::vector<uint8_t> &bytes) {
  auto disk = plat::storage::Disk::open(0);
  if (!disk)
    return false;
  bytes.assign(m.part_.length, 0);
  constexpr uint64_t kPiece = 3 * 65536 + 100;
  for (uint64_t at = 0; at < bytes.size(); at += kPiece) {
    const uint64_t n = std::min<uint64_t>(kPiece, bytes.size() - at);
    uint32_t read = 0;
    if (!ReadVSSDiskSector(&*disk, m.part_.offset + at, n, bytes.data() + at, uint32_t(n), &read) ||
        read != n)
      return false;
  }
  return true;
}

} // namespace

TEST(ZelkShadowSrv, ViewStaysAtTheStartWhileTheVolumeChanges) {
  SKIP_WITHOUT_MOUNTS();
  SnapshotMachine m("zss_view");
  ASSERT_EQ(m.why_, "");

  EXPECT_EQ(StartVSSService(16), 0);
  EXPECT_EQ(GetVSSErrorCode(), 1u) << "no volume prepared";
  EXPECT_EQ(CreateVSSVolume(nullptr), 0);
  EXPECT_EQ(GetVSSErrorCode(), 87u);
  EXPECT_EQ(CreateVSSVolume("\\\\.\\Z:"), 0);
  EXPECT_EQ(GetVSSErrorCode(), 2u);
  ASSERT_EQ(CreateVSSVolume("\\\\.\\k:"), 1);
  EXPECT_EQ(StartVSSService(16), 0);
  EXPECT_EQ(GetVSSErrorCode(), 1062u) << "the filter is not loaded";
  EXPECT_EQ(CheckVSSIsRunning('K'), 0);

  ASSERT_TRUE(m.Load());
  const auto blocks = m.DataBlocks();
  ASSERT_EQ(blocks.size(), size_t(kFiles * kFileBytes / kBlock));
  ASSERT_EQ(StartVSSService(16), 1) << GetVSSErrorCode();
  EXPECT_EQ(CheckVSSIsRunning('k'), 1);
  EXPECT_EQ(StartVSSService(16), 0);
  EXPECT_EQ(GetVSSErrorCode(), 170u);
  EXPECT_EQ(CreateVSSVolume("\\\\.\\K:"), 0) << "one snapshot at a time";
  m.area_ = m.Runs("zelkshadowsrv.tmp");
  uint64_t areaSectors = 0;
  for (const auto &r : m.area_) {
    EXPECT_GE(r.first * 512, m.part_.offset) << "the area lies inside the volume";
    EXPECT_LE((r.first + r.count) * 512, m.part_.offset + m.part_.length);
    areaSectors += r.count;
  }
  EXPECT_EQ(areaSectors, 16u * 2048);
  const std::string atStart = m.Digest(m.Live());

  uint32_t used = 9, total = 0;
  ASSERT_EQ(GetVSSTempUse(&used, &total), 1);
  EXPECT_EQ(total, 16u);
  EXPECT_LE(used, 1u);

  std::vector<uint8_t> view;
  {
    Writer writer(blocks);
    // The view is read while the writer changes the files, and once more after it.
    ASSERT_TRUE(View(m, view)) << GetVSSErrorCode();
    EXPECT_EQ(m.Digest(view), atStart);
    while (writer.written() < int(blocks.size()) && writer.failed() == 0)
      std::this_thread::yield();
    writer.Stop();
    EXPECT_EQ(writer.failed(), 0);
  }
  ASSERT_TRUE(View(m, view)) << GetVSSErrorCode();
  EXPECT_EQ(m.Digest(view), atStart);
  EXPECT_NE(m.Digest(m.Live()), atStart) << "the writes reached the volume";
  ASSERT_EQ(GetVSSTempUse(&used, &total), 1);
  EXPECT_GE(used, uint32_t(kFiles * kFileBytes >> 20)) << "the old content was saved";

  // Outside the volume the disk reads as it is; a bad handle or buffer is refused.
  auto disk = plat::storage::Disk::open(0);
  ASSERT_TRUE(disk.ok());
  EXPECT_EQ(CheckDiskVSSEnable(&*disk), 1);
  std::vector<uint8_t> head(1024), direct(1024);
  uint32_t read = 0;
  ASSERT_EQ(ReadVSSDiskSector(&*disk, m.part_.offset - 512, 1024, head.data(), 1024, &read), 1);
  ASSERT_TRUE(disk->read(m.part_.offset - 512, direct).ok());
  EXPECT_EQ(head, direct);
  EXPECT_EQ(ReadVSSDiskSector(&*disk, 0, 1024, head.data(), 512, &read), 0);
  EXPECT_EQ(GetVSSErrorCode(), 87u);
  EXPECT_EQ(read, 0u);

  // The area is a file of the volume while the snapshot runs, and goes at the stop.
  ASSERT_EQ(StopVSSService(), 1);
  EXPECT_EQ(CheckVSSIsRunning('K'), 0);
  EXPECT_EQ(CheckDiskVSSEnable(&*disk), 0);
  EXPECT_EQ(GetVSSTempUse(&used, &total), 0);
  EXPECT_EQ(StartVSSService(16), 0) << "a stop forgets the prepared volume";
  auto area = plat::fs::host_path("K:\\zelkshadowsrv.tmp");
  ASSERT_TRUE(area.ok());
  EXPECT_FALSE(fs::exists(*area));
  ASSERT_TRUE(plat::fs::unmount('K').ok());
  // The volume stays sound for the file system's own checker.
  const fs::path alone = m.dir_ / "k.img";
  ASSERT_TRUE(fixture::extract_partition(m.dir_ / "d0.img", m.part_, alone).ok());
  auto check = fixture::run_tool({"ntfsfix", "-n", alone.string()});
  EXPECT_EQ(check.status, 0) << check.output;
}

TEST(ZelkShadowSrv, AnAreaThatRunsOutEndsTheView) {
  SKIP_WITHOUT_MOUNTS();
  SnapshotMachine m("zss_full");
  ASSERT_EQ(m.why_, "");
  ASSERT_TRUE(m.Load());
  const auto blocks = m.DataBlocks();
  ASSERT_FALSE(blocks.empty());
  ASSERT_EQ(CreateVSSVolume("\\\\.\\K:"), 1);
  ASSERT_EQ(StartVSSService(1), 1) << GetVSSErrorCode();
  {
    Writer writer(blocks); // 3 MiB of old content for a 1 MiB area
    while (writer.written() + writer.failed() < int(blocks.size()))
      std::this_thread::yield();
  }
  std::vector<uint8_t> view;
  EXPECT_FALSE(View(m, view)) << "changed bytes served as the old ones";
  EXPECT_NE(GetVSSErrorCode(), 0u);
  ASSERT_EQ(StopVSSService(), 1);
}

namespace {

// The names in the root of a volume of a disk image, as ntfsls lists them.
std::string RootNames(const fs::path &image, const fixture::PlacedPartition &part,
                      const fs::path &alone) {
  if (!fixture::extract_partition(image, part, alone).ok())
    return "(not extracted)";
  return fixture::run_tool({"ntfsls", alone.string()}).output;
}

} // namespace

// With a volume of another fixed disk at hand, the area goes there: the protected volume never
// holds it, so its view (and any copy of it) is the volume alone, and the area's disk receives
// the filter's writes.
TEST(ZelkShadowSrv, TheAreaLivesOnAnotherDisk) {
  SKIP_WITHOUT_MOUNTS();
  SnapshotMachine m("zss_elsewhere", true);
  ASSERT_EQ(m.why_, "");
  ASSERT_TRUE(m.Load());
  const auto blocks = m.DataBlocks();
  ASSERT_FALSE(blocks.empty());
  ASSERT_TRUE(plat::fs::unmount('K').ok());
  const std::string atStart = m.Digest(m.Live());
  ASSERT_EQ(CreateVSSVolume("\\\\.\\K:"), 1);
  ASSERT_EQ(StartVSSService(16), 1) << GetVSSErrorCode();

  EXPECT_TRUE(SnapshotMachine::Runs("zelkshadowsrv.tmp").empty()) << "the area is on K:";
  std::vector<SectorExtent> runs;
  FK_EXTENT_SINK sink{&runs, [](void *user, const SectorExtent *e) {
                        static_cast<std::vector<SectorExtent> *>(user)->push_back(*e);
                      }};
  uint64_t first = 0;
  GetFileSectorPos("L:\\zelkshadowsrv.tmp", &sink, &first, nullptr, nullptr);
  uint64_t areaSectors = 0;
  for (const auto &r : runs) {
    EXPECT_GE(r.first * 512, m.area_part_.offset);
    EXPECT_LE((r.first + r.count) * 512, m.area_part_.offset + m.area_part_.length);
    areaSectors += r.count;
  }
  EXPECT_EQ(areaSectors, 16u * 2048);
  EXPECT_EQ(RootNames(m.dir_ / "d0.img", m.part_, m.dir_ / "k.img").find("zelkshadowsrv"),
            std::string::npos);
  EXPECT_NE(RootNames(m.dir_ / "d1.img", m.area_part_, m.dir_ / "l.img").find("zelkshadowsrv.tmp"),
            std::string::npos);

  {
    Writer writer(blocks);
    while (writer.written() < int(blocks.size()) && writer.failed() == 0)
      std::this_thread::yield();
    writer.Stop();
    EXPECT_EQ(writer.failed(), 0);
  }
  std::vector<uint8_t> view;
  ASSERT_TRUE(View(m, view)) << GetVSSErrorCode();
  EXPECT_EQ(m.Digest(view), atStart) << "the view is the volume as it was, and nothing else";
  EXPECT_NE(m.Digest(m.Live()), atStart);
  uint32_t used = 0, total = 0;
  ASSERT_EQ(GetVSSTempUse(&used, &total), 1);
  EXPECT_EQ(total, 16u);
  EXPECT_GE(used, uint32_t(kFiles * kFileBytes >> 20)) << "the old content went to L:";

  ASSERT_EQ(StopVSSService(), 1);
  auto area = plat::fs::host_path("L:\\zelkshadowsrv.tmp");
  ASSERT_TRUE(area.ok());
  EXPECT_FALSE(fs::exists(*area));
  ASSERT_TRUE(plat::fs::unmount('L').ok());
  EXPECT_EQ(RootNames(m.dir_ / "d1.img", m.area_part_, m.dir_ / "l.img").find("zelkshadowsrv"),
            std::string::npos);
  auto check = fixture::run_tool({"ntfsfix", "-n", (m.dir_ / "l.img").string()});
  EXPECT_EQ(check.status, 0) << check.output;
}

namespace {

std::vector<uint8_t> ImageBytes(const fs::path &image, uint64_t offset, uint64_t length) {
  std::vector<uint8_t> bytes(length);
  std::ifstream in(image, std::ios::binary);
  in.seekg(std::streamoff(offset));
  in.read(reinterpret_cast<char *>(bytes.data()), std::streamsize(length));
  return bytes;
}

} // namespace

// The area's clusters are taken without writing them, also where the mounted file system takes
// no space ahead: what the free clusters of L: held before stays in the area's sectors (beyond
// the few the start itself saves), the area reads as zeros through the file system, and the
// volume stays sound.
TEST(ZelkShadowSrv, TheAreaIsTakenWithoutWritingIt) {
  SKIP_WITHOUT_MOUNTS();
  SnapshotMachine m("zss_untouched", true);
  ASSERT_EQ(m.why_, "");
  // Every free cluster of L: gets a mark: a file fills the volume, then goes.
  {
    auto filler = plat::fs::host_path("L:\\filler.bin", plat::fs::Access::Write);
    ASSERT_TRUE(filler.ok());
    std::ofstream out(*filler, std::ios::binary);
    const std::string mark(1 << 20, '\xA5');
    while (out.write(mark.data(), std::streamsize(mark.size())))
      out.flush();
  }
  fs::remove(*plat::fs::host_path("L:\\filler.bin", plat::fs::Access::Write));
  ASSERT_TRUE(plat::fs::unmount('L').ok());

  ASSERT_TRUE(m.Load());
  ASSERT_EQ(CreateVSSVolume("\\\\.\\K:"), 1);
  ASSERT_EQ(StartVSSService(16), 1) << GetVSSErrorCode();
  std::vector<SectorExtent> runs;
  FK_EXTENT_SINK sink{&runs, [](void *user, const SectorExtent *e) {
                        static_cast<std::vector<SectorExtent> *>(user)->push_back(*e);
                      }};
  uint64_t first = 0;
  GetFileSectorPos("L:\\zelkshadowsrv.tmp", &sink, &first, nullptr, nullptr);
  uint64_t sectors = 0, marked = 0;
  for (const auto &r : runs) {
    const auto bytes = ImageBytes(m.dir_ / "d1.img", r.first * 512, r.count * 512);
    for (uint64_t s = 0; s < r.count; ++s, ++sectors)
      marked +=
          std::all_of(bytes.begin() + int64_t(s * 512), bytes.begin() + int64_t(s * 512 + 512),
                      [](uint8_t b) { return b == 0xA5; });
  }
  EXPECT_EQ(sectors, 16u * 2048);
  EXPECT_GE(marked + 64, sectors) << "the area was written before the snapshot needed it";
  {
    auto area = plat::fs::host_path("L:\\zelkshadowsrv.tmp");
    ASSERT_TRUE(area.ok());
    std::ifstream in(*area, std::ios::binary);
    std::string head(4096, '\x01');
    in.read(head.data(), std::streamsize(head.size()));
    EXPECT_EQ(head, std::string(4096, '\0')) << "the file shows what its clusters held";
    EXPECT_EQ(fs::file_size(*area), 16u << 20);
  }
  ASSERT_TRUE(plat::fs::unmount('L').ok());
  ASSERT_EQ(StopVSSService(), 1);
  ASSERT_TRUE(plat::fs::unmount('L').ok());
  ASSERT_TRUE(fixture::extract_partition(m.dir_ / "d1.img", m.area_part_, m.dir_ / "l.img").ok());
  auto check = fixture::run_tool({"ntfsfix", "-n", (m.dir_ / "l.img").string()});
  EXPECT_EQ(check.status, 0) << check.output;
}

// Reads of the view that the library splits (sectors cut at either end, its 1 MiB requests)
// and that the filter serves from several places (saved clusters through its 128 KiB window
// on the area's disk, unchanged ones from the volume) give the volume as it stood at the start,
// byte for byte, after every data cluster was rewritten.
TEST(ZelkShadowSrv, ViewReadsAcrossPiecesKeepTheStart) {
  SKIP_WITHOUT_MOUNTS();
  SnapshotMachine m("zss_pieces", true);
  ASSERT_EQ(m.why_, "");
  ASSERT_TRUE(m.Load());
  const auto blocks = m.DataBlocks();
  ASSERT_FALSE(blocks.empty());
  ASSERT_TRUE(plat::fs::unmount('K').ok());
  const std::vector<uint8_t> atStart = m.Live();
  ASSERT_EQ(CreateVSSVolume("\\\\.\\K:"), 1);
  ASSERT_EQ(StartVSSService(16), 1) << GetVSSErrorCode();
  {
    Writer writer(blocks);
    while (writer.written() < int(blocks.size()) && writer.failed() == 0)
      std::this_thread::yield();
    writer.Stop();
    ASSERT_EQ(writer.failed(), 0);
  }
  ASSERT_NE(m.Live(), atStart) << "the writes reached the volume";

  constexpr uint64_t kRequest = 1 << 20, kWindow = 128 * 1024;
  const uint64_t data = *std::min_element(blocks.begin(), blocks.end());
  struct Span {
    const char *what;
    uint64_t offset, length;
  };
  const Span spans[] = {
      {"one sector", 0, 512},
      {"inside two sectors", 100, 1000},
      {"two bytes over a sector bound", 511, 2},
      {"over a request bound", kRequest - 512, 1024},
      {"several requests, cut ends", 2 * kRequest + 300, 3 * kRequest + 700},
      {"saved clusters over window bounds", data - 100, 3 * kWindow + 200},
      {"saved clusters from a sector's middle", data + 4096 + 77, 5 * 4096},
      {"the whole volume at once", 0, m.part_.length},
  };
  auto disk = plat::storage::Disk::open(0);
  ASSERT_TRUE(disk.ok());
  for (const Span &s : spans) {
    SCOPED_TRACE(s.what);
    ASSERT_LE(s.offset + s.length, atStart.size());
    std::vector<uint8_t> got(s.length, 0xEE);
    uint32_t read = 0;
    ASSERT_EQ(ReadVSSDiskSector(&*disk, m.part_.offset + s.offset, s.length, got.data(),
                                uint32_t(s.length), &read),
              1)
        << GetVSSErrorCode();
    EXPECT_EQ(read, s.length);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), atStart.begin() + int64_t(s.offset)));
  }
  ASSERT_EQ(StopVSSService(), 1);
}
