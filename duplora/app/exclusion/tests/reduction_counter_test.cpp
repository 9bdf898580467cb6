// The count of what exclusion paths leave out: one count per file and volume, hard links with a
// name outside the paths kept, junctions not followed, case ignored, folders covering only
// their own components; on a plain folder drive and on an NTFS volume made by mkntfs/ntfs-3g,
// the latter compared with what ntfs-3g itself reads of the volume.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <numeric>

#include <gtest/gtest.h>

#include "duplora/app/exclusion/exclude_tree_model.h"
#include "duplora/app/exclusion/reduction_counter.h"
#include "duplora/app/exclusion/tests/exclusion_machine.h"
#include "testing/gtest_helpers.h"
#include "testing/ntfs_rich_volume.h"

namespace {

namespace fs = std::filesystem;
using exclusiontest::ExclusionMachine;

struct Row {
  std::string path;
  bool found;
  uint64_t files, bytes;
};

class CollectingSink : public CReductionSink {
public:
  void OnFolder(const std::string &folder) override { folders.push_back(folder); }
  void OnPathCounted(const std::string &path, bool found, uint64_t files, uint64_t bytes) override {
    rows.push_back({path, found, files, bytes});
  }
  std::vector<std::string> folders;
  std::vector<Row> rows;
};

struct Count {
  bool completed = false;
  uint64_t files = 0, bytes = 0, driveBytes = 0;
  CollectingSink sink;
};

Count CountOn(char drive, const std::vector<std::string> &paths) {
  CReductionCounter counter;
  counter.m_DriveSizes[drive] = 123; // set back by the count
  Count c;
  c.completed = counter.Run(paths, c.sink);
  c.files = counter.m_TotalFiles;
  c.bytes = counter.m_TotalBytes;
  c.driveBytes = counter.m_DriveSizes[drive];
  return c;
}

class FolderDriveCount : public ::testing::Test {
protected:
  void SetUp() override {
    machine_.Write("a/f1.txt", 100);
    std::string deep = "a/sub";
    for (int i = 0; i < 30; ++i)
      deep += "/d" + std::to_string(i);
    machine_.Write(deep + "/leaf.bin", 7);
    machine_.Write("ab/x.bin", 1000);
    // A file in a/ with a second name outside a/, and one with its names in a/ and both/.
    fs::create_hard_link(machine_.Write("a/outside_linked.bin", 30), machine_.D() / "keep.bin");
    fs::create_hard_link(machine_.Write("both/shared.bin", 50), machine_.D() / "a/shared2.bin");
    // A link into ab/: never followed, never counted.
    fs::create_directory_symlink("../ab", machine_.D() / "a/junction");
    fs::create_symlink("../ab/x.bin", machine_.D() / "a/symlink.bin");
  }
  ExclusionMachine machine_{"exclusion_count_folders"};
};

TEST_F(FolderDriveCount, Table) {
  struct Case {
    std::vector<std::string> paths;
    uint64_t files, bytes;
  };
  const Case cases[] = {
      // a/ holds f1 and leaf; its two linked files have a name outside it.
      {{"D:\\a"}, 2, 107},
      {{"d:\\A\\"}, 2, 107},
      {{"D:\\a\\", "D:\\both\\"}, 3, 157},    // shared.bin once, by both names
      {{"D:\\a\\", "D:\\a\\f1.txt"}, 2, 107}, // overlapping paths count a file once
      {{"D:\\a\\", "D:\\keep.bin"}, 3, 137},  // every name of the linked file covered
      {{"D:\\ab\\"}, 1, 1000},                // "a" never covers "ab"
      {{"D:\\a\\junction\\", "D:\\a\\symlink.bin"}, 0, 0},
      {{"E:\\a\\", "C:\\Windows\\"}, 0, 0}, // paths of other drives
      {{"D:\\a\\sub\\d0\\d1\\d2\\d3\\d4\\d5\\d6\\d7\\d8\\d9\\d10\\"}, 1, 7},
  };
  for (const Case &c : cases) {
    const Count n = CountOn('D', c.paths);
    EXPECT_TRUE(n.completed);
    EXPECT_EQ(n.files, c.files) << c.paths.front();
    EXPECT_EQ(n.bytes, c.bytes) << c.paths.front();
    EXPECT_EQ(n.driveBytes, c.bytes) << c.paths.front();
  }
}

TEST_F(FolderDriveCount, RowsPerPath) {
  const Count n = CountOn('D', {"D:\\a\\", "D:\\missing\\", "E:\\x", "D:\\ab\\x.bin"});
  ASSERT_EQ(n.sink.rows.size(), 3u) << "the path of another drive has no row";
  EXPECT_EQ(n.sink.rows[0].path, "D:\\a\\");
  EXPECT_EQ(n.sink.rows[0].files, 2u);
  EXPECT_FALSE(n.sink.rows[1].found);
  EXPECT_TRUE(n.sink.rows[2].found);
  EXPECT_EQ(n.sink.rows[2].bytes, 1000u);
  ASSERT_FALSE(n.sink.folders.empty());
  EXPECT_EQ(n.sink.folders.front(), "D:\\a\\");
}

// Links on the drive that lead out of it: the count and the tree's source see them as entries
// of their own and never count, list or describe what the host has at their targets; a link
// whose target lies on the drive is described by that target.
TEST(DriveLinks, NothingOutsideTheDriveIsCountedListedOrDescribed) {
  ExclusionMachine machine("exclusion_links_out");
  const fs::path victim = machine.dir() / "victim";
  fs::create_directories(victim / "inner");
  std::ofstream(victim / "secret.bin") << std::string(4096, 's');
  machine.Write("ab/x.bin", 10);
  fs::create_directory_symlink(victim, machine.D() / "outdir");
  fs::create_symlink(victim / "secret.bin", machine.D() / "outfile");
  fs::create_directory_symlink("ab", machine.D() / "indir");
  struct Case {
    const char *path;
    bool reparse, directory;
  } cases[] = {
      {"D:\\outdir", true, false}, // the host's folder is not the drive's
      {"D:\\OUTFILE", true, false},
      {"D:\\indir", true, true},
      {"D:\\ab", false, true},
  };
  CPlatformFolderSource source;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    const Count n = CountOn('D', {c.path});
    EXPECT_EQ(n.bytes, c.reparse ? 0u : 10u);
    auto entry = source.Stat(c.path);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->reparse, c.reparse);
    EXPECT_EQ(entry->directory, c.directory);
    EXPECT_EQ(entry->size, 0u);
  }
  // The link's own time, not its target's.
  const auto outfile = fs::path(machine.D() / "outfile");
  ::timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (victim / "secret.bin").c_str(), times, 0), 0);
  times[1] = {1200000000, 0};
  ASSERT_EQ(::utimensat(AT_FDCWD, outfile.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(source.Stat("D:\\outfile")->lastWrite, 1200000000);
  // Listing through a link reads the drive only.
  EXPECT_FALSE(source.ListFolder("D:\\outdir\\").has_value());
  EXPECT_FALSE(source.HasEntries("D:\\outdir\\"));
  auto in = source.ListFolder("D:\\indir\\");
  ASSERT_TRUE(in.has_value());
  ASSERT_EQ(in->size(), 1u);
  EXPECT_EQ(in->front().name, "x.bin");
}

// Stopping the count ends it before the next path; the drive keeps nothing of the stopped
// count's totals and no row is reported for the stopped path.
TEST_F(FolderDriveCount, StopBetweenPaths) {
  CReductionCounter counter;
  counter.m_DriveSizes['D'] = 0;
  int seen = 0;
  counter.m_BeforePath = [&](const std::string &) {
    if (++seen == 2)
      counter.m_Running = 0;
  };
  CollectingSink sink;
  EXPECT_FALSE(counter.Run({"D:\\ab\\", "D:\\a\\", "D:\\both\\"}, sink));
  EXPECT_EQ(seen, 2);
  ASSERT_EQ(sink.rows.size(), 1u);
  EXPECT_EQ(sink.rows[0].path, "D:\\ab\\");
  EXPECT_EQ(counter.m_DriveSizes['D'], 0u);
}

// The rich NTFS volume as the platform mounts it (read only): the counts follow the volume's
// own links, DOS names and reparse points, and the source image is left as it was.
class NtfsDriveCount : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    const fs::path dir = fixture::fresh_dir("exclusion_count_ntfs");
    image_ = dir / "source.img";
    fixture::DiskImageSpec spec;
    spec.style = fixture::TableStyle::Mbr;
    spec.size_mib = 34;
    fixture::PartitionSpec p;
    p.size_mib = 32;
    p.start_mib = 1;
    p.type = "07";
    spec.partitions.push_back(p);
    auto placed = fixture::make_disk_image(image_, spec);
    if (!placed) {
      why_ = placed.error().text();
      return;
    }
    fixture::RichNtfsSpec rich;
    rich.full = false;
    rich.many_names = 200;
    if (auto st = fixture::make_rich_ntfs(image_, placed->at(0), rich); !st) {
      why_ = st.error().text();
      skip_ = st.error().code == plat::kNotSupported;
      return;
    }
    const fs::path volume = dir / "source.vol";
    if (auto st = fixture::extract_partition(image_, placed->at(0), volume); !st) {
      why_ = st.error().text();
      return;
    }
    auto digest = fixture::ntfs_tree_digest(volume);
    if (!digest) {
      why_ = digest.error().text();
      skip_ = digest.error().code == plat::kNotSupported;
      return;
    }
    digest_ = digest.value();
  }
  void SetUp() override {
    DUPLORA_NEED(why_.empty(), why_, skip_);
    std::string why;
    if (!plat::fs::mounting_available(&why))
      GTEST_SKIP() << why;
  }
  // The size ntfs-3g gives a file of the volume ("links/target.dat").
  static uint64_t SizeOf(const std::string &path) {
    const std::string &line = digest_.at(path);
    const size_t at = line.find("size=");
    return std::stoull(line.substr(at + 5));
  }
  // Files and bytes below a folder of the volume, as ntfs-3g lists them.
  static std::pair<uint64_t, uint64_t> FilesBelow(const std::string &folder) {
    uint64_t files = 0, bytes = 0;
    for (const auto &[path, line] : digest_)
      if (path.rfind(folder + "/", 0) == 0 && line.rfind("file ", 0) == 0) {
        ++files;
        bytes += SizeOf(path);
      }
    return {files, bytes};
  }
  static inline fs::path image_;
  static inline std::string why_;
  static inline bool skip_ = false;
  static inline std::map<std::string, std::string> digest_;
};

TEST_F(NtfsDriveCount, CountsMatchTheVolume) {
  using N = fixture::RichNtfsNames;
  ExclusionMachine machine("exclusion_count_ntfs_machine", image_);
  const fs::path disk = machine.Scope().Image(0);
  const std::string before = fixture::run_tool({"sha256sum", disk.string()}).output;
  const auto [manyFiles, manyBytes] = FilesBelow(N::kMany);
  ASSERT_EQ(manyFiles, 200u);
  ASSERT_EQ(fixture::digest_links(digest_.at(N::kLinkTarget)), 3);
  struct Case {
    std::vector<std::string> paths;
    uint64_t files, bytes;
  };
  const Case cases[] = {
      {{"D:\\many\\"}, manyFiles, manyBytes},
      {{"d:\\MANY"}, manyFiles, manyBytes},
      // Both names of linkall's file are inside: once.
      {{"D:\\linkall\\"}, 1, SizeOf(N::kLinkAllOne)},
      // The link target has its third name in other/: kept.
      {{"D:\\links\\"}, 0, 0},
      {{"D:\\links\\", "D:\\other\\"}, 1, SizeOf(N::kLinkTarget)},
      // The long-named file has a DOS name (no link of its own) and a link in other/.
      {{"D:\\Long File Name.txt"}, 0, 0},
      {{"D:\\LONG FILE NAME.TXT", "D:\\other\\long.txt"}, 1, SizeOf(N::kLongName)},
      {{"D:\\streams.txt", "D:\\twice\\"},
       1 + FilesBelow(N::kTwice).first,
       SizeOf(N::kStreams) + FilesBelow(N::kTwice).second},
      {{"D:\\junction\\", "D:\\symlink.lnk"}, 0, 0},
  };
  for (const Case &c : cases) {
    const Count n = CountOn('D', c.paths);
    EXPECT_TRUE(n.completed);
    EXPECT_EQ(n.files, c.files) << c.paths.front();
    EXPECT_EQ(n.bytes, c.bytes) << c.paths.front();
  }
  plat::fs::unmount_all();
  EXPECT_EQ(fixture::run_tool({"sha256sum", disk.string()}).output, before)
      << "counting never writes the source volume";
}

// The tree dialog's model over the same volume through the platform: junctions and symbolic
// links are file-like rows and never tree folders, DOS names are no entries, and the volume is
// not changed by looking at it.
TEST_F(NtfsDriveCount, TreeListsTheVolume) {
  using N = fixture::RichNtfsNames;
  ExclusionMachine machine("exclusion_tree_ntfs_machine", image_);
  const fs::path disk = machine.Scope().Image(0);
  const std::string before = fixture::run_tool({"sha256sum", disk.string()}).output;
  {
    CPlatformFolderSource source;
    CExcludeTreeModel model(source);
    model.m_DriveRoots = {"D:\\"};
    model.BuildDriveTree();
    ASSERT_TRUE(model.OpenRow(0));
    std::map<std::string, int> kinds;
    for (const auto &row : model.Rows())
      kinds[row.name] = row.kind;
    EXPECT_EQ(kinds[N::kJunction], kRowFile);
    EXPECT_EQ(kinds[N::kSymlink], kRowFile);
    EXPECT_EQ(kinds[N::kMany], kRowFolder);
    EXPECT_EQ(kinds[N::kLongName], kRowFile);
    EXPECT_EQ(kinds.count(N::kDosName), 0u);
    EXPECT_EQ(CExcludeTreeModel::ChildNamed(model.Selected(), N::kJunction), nullptr);
    model.ApplyExcludePaths({"d:\\MANY\\", "D:\\links\\second.dat", "D:\\junction"});
    EXPECT_EQ(model.CollectExcludePaths(),
              (std::vector<std::string>{"D:\\links\\second.dat", "D:\\many\\", "D:\\junction"}))
        << "folders in the tree's order, then the single entries of the drive";
  }
  plat::fs::unmount_all();
  EXPECT_EQ(fixture::run_tool({"sha256sum", disk.string()}).output, before);
}

} // namespace
