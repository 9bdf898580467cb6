// Test machine for the main program's services: a machine folder with a system folder as C:,
// optional disk images, the log redirected into the folder, and every run flag reset.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/base/log.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/sector_io.h"
#include "platform/machine.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "platform/source_guard.h"
#include "testing/disk_image.h"
#include "testing/machine_folder.h"

namespace coretest {

// A plain sparse disk image of a test machine.
struct TestDisk {
  uint64_t bytes = 8 << 20;
  uint32_t sectorSize = 512;
  std::vector<plat::Fault> faults;
  bool geometryFails = false;
};

class MachineScope {
public:
  // Builds the machine folder "<fixtures>/<name>" with plain sparse disks disk<N>.img.
  explicit MachineScope(const std::string &name, const std::vector<TestDisk> &disks = {},
                        double timeScale = 1.0)
      : dir_(fixture::fresh_dir(name)) {
    if (const char *old = std::getenv("DUPLORA_MACHINE"))
      old_ = old;
    std::filesystem::create_directories(dir_ / "sysroot" / "Windows" / "System32");
    plat::Machine machine;
    machine.time_scale = timeScale;
    for (size_t i = 0; i < disks.size(); ++i) {
      auto image = dir_ / ("disk" + std::to_string(i) + ".img");
      std::ofstream(image, std::ios::binary).close();
      std::filesystem::resize_file(image, disks[i].bytes);
      auto spec = fixture::machine_disk(image, "Test Disk", "SN-" + std::to_string(i),
                                        plat::BusType::Sata, disks[i].sectorSize);
      spec.faults = disks[i].faults;
      spec.geometry_fails = disks[i].geometryFails;
      machine.disks.push_back(spec);
    }
    plat::VolumeSpec c;
    c.letter = 'C';
    c.folder = dir_ / "sysroot";
    machine.volumes.push_back(c);
    auto written = fixture::write_machine_folder(dir_, machine);
    EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error().text());
    setenv("DUPLORA_MACHINE", dir_.c_str(), 1);
    plat::reset_machine();
    plat::registry::set_admin_override(true);
    plat::clear_recorded();
    plat::set_handler({});
    g_LogEnabled = 1;
    g_LogLevel = 0;
    g_LogFolder = (dir_ / "log").string();
    std::filesystem::create_directories(dir_ / "log");
    g_IgnoreIoErrors = 0;
    g_CopyAbortedByIoError = 0;
    g_CopyCancelledByUser = 0;
    g_CopyErrorCode = 0;
  }
  ~MachineScope() {
    // A copy run guards its source for the rest of the process; a test's machine ends here.
    plat::storage::release_source_guards();
    SetSectorTransferHook({});
    plat::set_handler({});
    plat::registry::set_admin_override(std::nullopt);
    if (old_)
      setenv("DUPLORA_MACHINE", old_->c_str(), 1);
    else
      unsetenv("DUPLORA_MACHINE");
    plat::reset_machine();
    g_LogFolder.clear();
  }

  const std::filesystem::path &dir() const { return dir_; }

  // Every log line written so far to the log folder's files, without the line ends.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir_ / "log", ec)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream all;
      all << in.rdbuf();
      std::string text = all.str();
      if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3);
      size_t start = 0;
      while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
          end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
      }
    }
    return lines;
  }
  // How many log lines contain the fragment.
  int CountLog(const std::string &fragment) const {
    int n = 0;
    for (const auto &line : LogLines())
      if (line.find(fragment) != std::string::npos)
        ++n;
    return n;
  }

  // Host path of disk N's image.
  std::filesystem::path Image(int n) const { return dir_ / ("disk" + std::to_string(n) + ".img"); }

  // Bytes of disk N's image at a byte offset.
  std::vector<uint8_t> ImageBytes(int n, uint64_t offset, size_t size) const {
    std::vector<uint8_t> bytes(size);
    std::ifstream in(Image(n), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(size));
    return bytes;
  }
  void PutImageBytes(int n, uint64_t offset, const std::vector<uint8_t> &bytes) const {
    std::fstream out(Image(n), std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

private:
  std::filesystem::path dir_;
  std::optional<std::string> old_;
};

} // namespace coretest
