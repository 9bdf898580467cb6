// Loop devices, kernel mounts and host disk numbers for the host-mode tests (loop_disk.h).
#include "testing/loop_disk.h"

#include <sstream>
#include <system_error>

#include "platform/process.h"
#include "testing/disk_image.h"

namespace fixture {

namespace fs = std::filesystem;

// Attaches disk images as loop devices, mounts devices at folders and asks duplora-fixture which
// disk numbers it gives them. LoopDisk and KernelMount undo their work in their destructors, so a
// KernelMount must go before the LoopDisk it sits on. Device names flow from LoopDisk::device
// through allow_list into host_disk_numbers, which passes the list in the child's environment and
// reads the printed lines back into a map.
plat::Result<std::unique_ptr<LoopDisk>> LoopDisk::attach(const fs::path &image) {
  for (const char *tool : {"losetup", "partx", "blockdev"})
    if (!have_tool(tool))
      return plat::fail(plat::kNotSupported, std::string(tool) + " is missing");
  if (!fs::exists("/dev/loop-control"))
    return plat::fail(plat::kNotSupported, "/dev/loop-control is missing (no loop devices)");
  const ToolRun run = run_tool({"losetup", "-P", "-f", "--show", image.string()});
  if (run.status != 0)
    return plat::fail(plat::kNotSupported,
                      "losetup -P could not attach a loop device: " + run.output);
  std::unique_ptr<LoopDisk> disk(new LoopDisk());
  disk->device_ = run.output.substr(0, run.output.find('\n'));
  disk->image_ = image;
  // A kernel that parses the table has made the partitions already; one that does not gets
  // them here. An image without a table has none either way.
  (void)run_tool({"partx", "-u", disk->device_});
  return disk;
}

LoopDisk::~LoopDisk() {
  if (device_.empty())
    return;
  // The cache is written out while the device still exists; its partitions go next, then the loop
  // device itself.
  flush();
  (void)run_tool({"partx", "-d", device_});
  (void)run_tool({"losetup", "-d", device_});
}

std::string LoopDisk::partition(int number) const { return device_ + "p" + std::to_string(number); }

void LoopDisk::flush() const { (void)run_tool({"blockdev", "--flushbufs", device_}); }

plat::Result<std::unique_ptr<KernelMount>>
KernelMount::make(const std::string &device, const fs::path &point, bool read_only) {
  // An error in making the folder is not reported here; mount then fails on the missing folder and
  // its message is returned.
  std::error_code ec;
  fs::create_directories(point, ec);
  const ToolRun run = run_tool({"mount", "-o", read_only ? "ro" : "rw", device, point.string()});
  if (run.status != 0)
    return plat::fail(plat::kNotSupported, "mount " + device + ": " + run.output);
  // Made only after mount has succeeded, so the destructor can unmount without a flag.
  std::unique_ptr<KernelMount> m(new KernelMount());
  m->point_ = point;
  return m;
}

KernelMount::~KernelMount() { (void)run_tool({"umount", point_.string()}); }

std::string allow_list(const std::vector<const LoopDisk *> &disks) {
  std::string list;
  for (const LoopDisk *disk : disks)
    list += (list.empty() ? "" : ",") + disk->device();
  return list;
}

std::map<std::string, int> host_disk_numbers(const std::string &allowed, std::string *output) {
  plat::ProcessOptions options;
  options.capture_output = true;
  options.merge_stderr = true;
  options.env = {{"DUPLORA_MACHINE", ""}, {"DUPLORA_HOST_DISKS", allowed}};
  std::map<std::string, int> numbers;
  auto run = plat::run("duplora-fixture", {"show", "--host"}, options, 60000);
  if (!run.ok()) {
    if (output)
      *output = run.error().text();
    return numbers;
  }
  if (output)
    *output = run->output;
  // "Disk 1: /dev/loop8, 256.0 MB (268435456 bytes), ..."
  std::istringstream lines(run->output);
  std::string line;
  while (std::getline(lines, line)) {
    int number = -1;
    char device[256] = {};
    // The sample line above gives number 1 and device "/dev/loop8": the scan stops at the comma,
    // and the width 255 leaves room for the ending null. Lines of another shape fill fewer than
    // two fields and are passed over.
    if (std::sscanf(line.c_str(), "Disk %d: %255[^,]", &number, device) == 2 && number >= 0)
      numbers[device] = number;
  }
  return numbers;
}

} // namespace fixture
