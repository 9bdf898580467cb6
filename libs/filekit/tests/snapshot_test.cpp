// Tests of the volume snapshot exports over the machine's snapshot service: files opened from
// the snapshot read as they were when it was made while a writer changes them on the volume,
// and the snapshot's state follows its create, open and close rules.
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/filekit/filekit.h"
#include "libs/filekit/tests/fk_test_util.h"
#include "outside/zelkshadowsrv/tests/snapshot_machine.h"
#include "outside/zelkshadowsrv/zelkshadowsrv.h"

using namespace zsstest;

namespace {

// Everything a descriptor reads, then closed; nullopt for -1.
std::optional<std::vector<uint8_t>> ReadAll(int fd) {
  if (fd < 0)
    return std::nullopt;
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
    bytes.insert(bytes.end(), chunk, chunk + n);
  ::close(fd);
  return bytes;
}

std::string FileDigest(int i) {
  const std::string bytes = fixture::pattern_bytes(kFileBytes, 40 + i);
  return Sha256({reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()});
}

} // namespace

TEST(VssSnapshot, FilesReadAsTheyWereWhileTheVolumeChanges) {
  SKIP_WITHOUT_MOUNTS();
  SnapshotMachine m("fk_vss");
  ASSERT_EQ(m.why_, "");
  FileKitForgetMachine();
  ASSERT_TRUE(m.Load());
  const auto blocks = m.DataBlocks();
  ASSERT_EQ(blocks.size(), size_t(kFiles * kFileBytes / kBlock));

  EXPECT_EQ(VssOpenFile("K:\\data\\file0.bin"), -1) << "no snapshot yet";
  EXPECT_EQ(InitializeVssBackUp("", 0, nullptr, 0, nullptr), 0);
  FK_GUID other{1, 2, 3, {4}};
  EXPECT_EQ(InitializeVssBackUp("K:\\", 0, nullptr, 0, &other), 0)
      << "an identifier of a snapshot the service does not hold";
  char device[260] = {};
  FK_GUID id{};
  ASSERT_EQ(InitializeVssBackUp("K:\\", 5, device, sizeof device, &id), 1) << GetVSSErrorCode();
  EXPECT_NE(std::string(device), "");
  EXPECT_NE(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(&id),
                                 reinterpret_cast<uint8_t *>(&id) + sizeof id),
            std::vector<uint8_t>(sizeof id, 0));
  EXPECT_EQ(InitializeVssBackUp("K:\\", 5, nullptr, 0, nullptr), 0)
      << "a second snapshot before the first is closed";

  {
    Writer writer(blocks);
    // Files are read while the writer changes them, and once more after it.
    for (int i = 0; i < kFiles; ++i) {
      auto bytes = ReadAll(VssOpenFile(("k:\\" + DataPath(i)).c_str()));
      ASSERT_TRUE(bytes) << DataPath(i);
      EXPECT_EQ(Sha256(*bytes), FileDigest(i)) << DataPath(i);
    }
    while (writer.written() < int(blocks.size()) && writer.failed() == 0)
      std::this_thread::yield();
    writer.Stop();
    EXPECT_EQ(writer.failed(), 0);
  }
  for (int i = 0; i < kFiles; ++i) {
    auto bytes = ReadAll(VssOpenFile(("K:\\" + DataPath(i)).c_str()));
    ASSERT_TRUE(bytes) << DataPath(i);
    EXPECT_EQ(Sha256(*bytes), FileDigest(i)) << DataPath(i);
  }
  // The volume itself holds the writes.
  std::vector<uint8_t> now(kBlock);
  auto volume = plat::storage::Volume::open('K');
  ASSERT_TRUE(volume && volume->read(blocks.front(), now));
  const std::string original = fixture::pattern_bytes(kFileBytes, 40);
  EXPECT_NE(std::string(now.begin(), now.end()), original.substr(0, kBlock));

  EXPECT_EQ(VssOpenFile("K:\\data\\missing.bin"), -1);
  EXPECT_EQ(VssOpenFile("K:\\data"), -1) << "a folder has no data to read";
  EXPECT_EQ(VssOpenFile("L:\\data\\file0.bin"), -1) << "another volume";
  EXPECT_EQ(VssOpenFile("K:\\"), -1);

  CloseVssBackUp();
  EXPECT_EQ(VssOpenFile("K:\\data\\file0.bin"), -1) << "the snapshot is gone";
  EXPECT_EQ(CheckVSSIsRunning('K'), 0);
  auto area = plat::fs::host_path("K:\\zelkshadowsrv.tmp");
  ASSERT_TRUE(area.ok());
  EXPECT_FALSE(fs::exists(*area));
  ASSERT_TRUE(plat::fs::unmount('K').ok());
  // A new snapshot may follow the closed one.
  ASSERT_EQ(InitializeVssBackUp("K:", 0, nullptr, 0, nullptr), 1) << GetVSSErrorCode();
  auto bytes = ReadAll(VssOpenFile("K:\\data\\file1.bin"));
  ASSERT_TRUE(bytes);
  EXPECT_NE(Sha256(*bytes), FileDigest(1)) << "the new snapshot holds the writes";
  CloseVssBackUp();
}
