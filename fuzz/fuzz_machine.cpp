// Test machines for the fuzz targets that go through the platform layer's disks.
#include "fuzz/fuzz_machine.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/machine.h"
#include "testing/machine_folder.h"

namespace fs = std::filesystem;

namespace fuzzmachine {

fs::path Image(const fs::path &root, int disk) {
  return root / ("disk" + std::to_string(disk) + ".img");
}

namespace {

fs::path g_made;

void RemoveMachine() {
  std::error_code ec;
  fs::remove_all(g_made, ec);
}

// A run that ends in a crash or a timeout leaves by _Exit, past the exit handler: machines of
// earlier runs whose process is gone are removed here instead. Each machine names its process
// in a file "pid".
void RemoveStaleMachines(const std::string &prefix) {
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator("/tmp", ec)) {
    const std::string path = entry.path().string();
    if (path.rfind(prefix, 0) != 0)
      continue;
    std::ifstream pidFile(entry.path() / "pid");
    long pid = 0;
    if (pidFile >> pid && pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      fs::remove_all(entry.path(), ec);
  }
}

} // namespace

fs::path Make(const char *name, const std::vector<uint64_t> &diskBytes) {
  RemoveStaleMachines(std::string("/tmp/") + name + ".");
  std::string pattern = std::string("/tmp/") + name + ".XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    std::abort();
  const fs::path root(pattern);
  g_made = root;
  std::atexit(RemoveMachine);
  std::ofstream(root / "pid") << ::getpid() << "\n";
  fs::create_directories(root / "sysroot" / "Windows" / "System32");
  plat::Machine machine;
  machine.time_scale = 0;
  for (size_t i = 0; i < diskBytes.size(); ++i) {
    const fs::path image = Image(root, static_cast<int>(i));
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, diskBytes[i]);
    machine.disks.push_back(fixture::machine_disk(image, "Fuzz Disk", "FUZZ-" + std::to_string(i),
                                                  plat::BusType::Sata));
  }
  plat::VolumeSpec c;
  c.letter = 'C';
  c.folder = root / "sysroot";
  machine.volumes.push_back(c);
  if (!fixture::write_machine_folder(root, machine).ok())
    std::abort();
  setenv("DUPLORA_MACHINE", root.c_str(), 1);
  return root;
}

void WriteHead(const fs::path &image, const uint8_t *data, size_t size, size_t maxHead) {
  const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    std::abort();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || ::ftruncate(fd, 0) != 0 || ::ftruncate(fd, st.st_size) != 0)
    std::abort();
  const size_t head = size < maxHead ? size : maxHead;
  if (head != 0 && ::pwrite(fd, data, head, 0) != static_cast<ssize_t>(head))
    std::abort();
  ::close(fd);
}

} // namespace fuzzmachine
