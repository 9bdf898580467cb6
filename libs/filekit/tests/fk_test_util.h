// Helpers for the FileKit tests: a test machine with folder and volume letters, files, lists.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libs/filekit/filekit.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"
#include "testing/machine_folder.h"
#include "testing/volumes.h"

// The library keeps its own copy of the platform layer and so its own loaded machine.
extern "C" void FileKitForgetMachine(void);

namespace fktest {

namespace fs = std::filesystem;

// A folder of its own for the running test.
inline fs::path test_dir(const std::string &name) {
  std::string id = name;
  if (const auto *info = ::testing::UnitTest::GetInstance()->current_test_info())
    id += std::string("_") + info->test_suite_name() + "_" + info->name();
  for (char &c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)))
      c = '_';
  return fixture::fresh_dir(id);
}

inline void write_file(const fs::path &path, const std::string &bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The paths of a list after `head`; the nodes are freed.
inline std::vector<std::string> take_list(FILE_LIST_ITEM &head,
                                          std::vector<uint32_t> *flags = nullptr) {
  std::vector<std::string> out;
  for (FILE_LIST_ITEM *n = head.next; n;) {
    size_t len = 0;
    while (len < 260 && n->path[len])
      ++len;
    out.push_back(plat::text::utf16_to_utf8(std::u16string(n->path, len)));
    if (flags)
      flags->push_back(n->flags);
    FILE_LIST_ITEM *next = n->next;
    std::free(n);
    n = next;
  }
  head.next = nullptr;
  return out;
}

inline std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    if (end > at)
      out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// A string sink that collects into a vector.
struct Strings {
  std::vector<std::string> items;
  FK_STRING_SINK sink{this, [](void *user, const char *text) {
                        static_cast<Strings *>(user)->items.emplace_back(text);
                      }};
};

// A machine folder: letters for plain folders and for partitions of images; activate() makes
// it the process's machine (and the library's), the destructor forgets it.
class Machine {
public:
  explicit Machine(const std::string &name) : dir_(test_dir(name)) { machine_.time_scale = 0; }
  ~Machine() {
    FileKitForgetMachine();
    (void)plat::fs::unmount_all();
    unsetenv("DUPLORA_MACHINE");
    plat::reset_machine();
  }
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  const fs::path &dir() const { return dir_; }

  // A plain folder serving `letter`; answers its host path.
  fs::path folder(char letter, const std::string &sub) {
    fs::create_directories(dir_ / sub);
    plat::VolumeSpec v;
    v.letter = letter;
    v.folder = dir_ / sub;
    machine_.volumes.push_back(v);
    return dir_ / sub;
  }

  // A one-partition GPT disk whose volume (kind and files as given) gets `letter`. Sets
  // `skip` when the fixture cannot be built here (no FUSE).
  plat::Status volume(char letter, const fixture::VolumeContent &content, uint64_t size_mib = 48) {
    const int n = static_cast<int>(machine_.disks.size());
    const fs::path image = dir_ / ("disk" + std::to_string(n) + ".img");
    fixture::DiskImageSpec spec;
    spec.style = fixture::TableStyle::Gpt;
    spec.size_mib = size_mib + 2;
    fixture::PartitionSpec p;
    p.size_mib = size_mib;
    p.type = "0700";
    p.unique_guid = "11111111-2222-4333-8444-55555555550" + std::to_string(n);
    spec.partitions = {p};
    auto placed = fixture::make_disk_image(image, spec);
    if (!placed)
      return placed.error();
    auto st = fixture::make_volume(image, 512, placed->front(), content);
    if (!st)
      return st;
    placed_.push_back(placed->front());
    images_.push_back(image);
    machine_.disks.push_back(
        fixture::machine_disk(image, "Test Disk", "SN" + std::to_string(n), plat::BusType::Sata));
    plat::VolumeSpec v;
    v.letter = letter;
    v.disk = n;
    v.partition = 1;
    machine_.volumes.push_back(v);
    return {};
  }
  const fs::path &image(int n) const { return images_.at(static_cast<size_t>(n)); }
  const fixture::PlacedPartition &placed(int n) const { return placed_.at(static_cast<size_t>(n)); }

  void write_answers(const std::string &json) {
    std::ofstream(dir_ / "answers.json", std::ios::trunc) << json;
  }

  void activate() {
    auto st = fixture::write_machine_folder(dir_, machine_);
    ASSERT_TRUE(st.ok()) << st.error().text();
    setenv("DUPLORA_MACHINE", dir_.c_str(), 1);
    plat::reset_machine();
    FileKitForgetMachine();
  }

private:
  fs::path dir_;
  plat::Machine machine_;
  std::vector<fixture::PlacedPartition> placed_;
  std::vector<fs::path> images_;
};

} // namespace fktest
