// A test machine for the exclusion dialogs: C: is the system folder, D: a plain folder the test
// fills (or, with an image, the first partition of disk 0), waits are instant and questions
// are answered by the script.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "duplora/diskmodel/tests/core_test_machine.h"
#include "platform/fs.h"
#include "testing/disk_image.h"
#include "testing/machine_folder.h"

namespace exclusiontest {

class ExclusionMachine {
public:
  // `image`: a disk image whose first partition becomes D:; without it D: is the folder
  // <machine>/ddrive.
  explicit ExclusionMachine(const std::string &name,
                            const std::optional<std::filesystem::path> &image = std::nullopt,
                            double timeScale = 0.0) {
    std::vector<coretest::TestDisk> disks;
    if (image) {
      coretest::TestDisk d;
      d.bytes = std::filesystem::file_size(*image);
      disks.push_back(d);
    }
    scope_ = std::make_unique<coretest::MachineScope>(name, disks, timeScale);
    plat::Machine m;
    m.time_scale = timeScale;
    plat::VolumeSpec c, d;
    c.letter = 'C';
    c.folder = dir() / "sysroot";
    d.letter = 'D';
    if (image) {
      auto copied =
          fixture::run_tool({"cp", "--sparse=always", image->string(), scope_->Image(0).string()});
      EXPECT_EQ(copied.status, 0) << copied.output;
      m.disks.push_back(
          fixture::machine_disk(scope_->Image(0), "Test Disk", "SN-0", plat::BusType::Sata));
      d.disk = 0;
      d.partition = 1;
    } else {
      d.folder = dir() / "ddrive";
      std::filesystem::create_directories(d.folder);
    }
    m.volumes = {c, d};
    auto written = fixture::write_machine_folder(dir(), m);
    EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error().text());
    plat::reset_machine();
  }
  ~ExclusionMachine() {
    plat::fs::unmount_all();
    scope_.reset();
  }

  const std::filesystem::path &dir() const { return scope_->dir(); }
  // Host path of the folder behind D: (folder machines).
  std::filesystem::path D() const { return dir() / "ddrive"; }
  // Writes a file of `size` bytes under D: ("a/b.txt").
  std::filesystem::path Write(const std::string &relative, size_t size) const {
    const std::filesystem::path p = D() / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p;
  }
  void Answers(const std::string &json) const { std::ofstream(dir() / "answers.json") << json; }
  coretest::MachineScope &Scope() { return *scope_; }

private:
  std::unique_ptr<coretest::MachineScope> scope_;
};

} // namespace exclusiontest
