// Helpers of the tests of the engine's second face.
#include "core_a_test_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "testing/disk_image.h"

namespace fs = std::filesystem;

namespace voltest {

// Drives the NTFS command-line tools on image files and turns their output into plain strings,
// sets and maps that tests can compare with the engine's results. An image is made here, changed
// through the engine, then read back by tools that share no code with it. Raw byte helpers go
// around both, straight to the image file. Problems come back as text, an empty result or a gtest
// failure, so callers decide whether to skip or fail.
std::string fresh_ntfs(uint32_t cluster, uint64_t mib, const std::string &name, fs::path *image) {
  for (const char *tool : {"mkntfs", "ntfsls", "ntfscat", "ntfsinfo", "ntfsresize"})
    if (!fixture::have_tool(tool))
      return std::string(tool) + " is not installed";
  fs::path dir = fixture::fresh_dir("volumelib_corea_" + name);
  *image = dir / "ntfs.img";
  std::ofstream(*image).close();
  fs::resize_file(*image, mib << 20);
  // A regular file has no drive geometry to query, so sector size, start, heads and sectors per
  // track are all given; -F lets mkntfs accept something that is not a block device.
  auto mk = fixture::run_tool({"mkntfs", "-F", "-f", "-q", "-c", std::to_string(cluster), "-s",
                               "512", "-p", "0", "-H", "255", "-S", "63", image->string()});
  return mk.status == 0 ? "" : "mkntfs failed: " + mk.output;
}

int64_t record_on(HostScope &host, ImageDisk &disk, const std::string &rel) {
  // The disk has to be selected before Mounted is constructed, because Mounted takes no disk
  // argument.
  host.use(disk);
  Mounted m;
  return m.vol ? record_of(m.vol, rel) : -1;
}

std::set<std::string> ntfs_names(const fs::path &image, const std::string &dir) {
  auto run = fixture::run_tool({"ntfsls", "-a", "-p", dir, image.string()});
  EXPECT_EQ(run.status, 0) << run.output;
  std::set<std::string> names;
  std::istringstream lines(run.output);
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty() && line != "." && line != "..")
      names.insert(line);
  return names;
}

std::map<std::string, std::string> ntfs_tree(const fs::path &image, const std::string &dir) {
  std::map<std::string, std::string> tree;
  std::vector<std::string> pending = {""};
  // Depth-first walk with a stack instead of recursion; the visiting order does not matter because
  // the map sorts the paths.
  while (!pending.empty()) {
    std::string rel = pending.back();
    pending.pop_back();
    std::string here = rel.empty() ? dir : dir + "/" + rel;
    // -F makes ntfsls end folder names with '/', the only thing that tells folders from files
    // below.
    auto run = fixture::run_tool({"ntfsls", "-F", "-p", here, image.string()});
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty() || line == "./" || line == "../")
        continue;
      bool folder = line.back() == '/';
      if (folder)
        line.pop_back();
      std::string path = rel.empty() ? line : rel + "/" + line;
      if (folder) {
        tree[path] = "<dir>";
        pending.push_back(path);
      } else {
        std::string bytes;
        ntfscat(image, {dir + "/" + path}, &bytes);
        tree[path] = bytes;
      }
    }
  }
  return tree;
}

std::string ntfs_info(const fs::path &image, uint64_t record) {
  auto run = fixture::run_tool({"ntfsinfo", "-f", "-i", std::to_string(record), image.string()});
  return run.status == 0 ? run.output : "";
}

::testing::AssertionResult volume_consistent(const fs::path &image) {
  std::string output;
  if (ntfsresize_accepts(image, &output))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "ntfsresize -i -f refuses " << image << ":\n" << output;
}

std::string file_bytes(const fs::path &path, uint64_t offset, uint64_t length) {
  std::string bytes(length, '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  ssize_t got = fd >= 0 ? ::pread(fd, bytes.data(), length, static_cast<off_t>(offset)) : -1;
  if (fd >= 0)
    ::close(fd);
  // Cut to what was read: shorter at the end of the file, empty when the open or the read fails.
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

void put_bytes(const fs::path &path, uint64_t offset, const std::string &bytes) {
  int fd = ::open(path.c_str(), O_WRONLY);
  // A fatal assertion leaves only this function; the calling test runs on unless it checks for the
  // failure.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

} // namespace voltest
