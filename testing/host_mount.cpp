// A host-made mount of a range of an image: losetup, mkfs.ext4 and a kernel mount.
#include "testing/host_mount.h"

#include "testing/disk_image.h"

namespace fixture {

namespace {

// Formats a byte range of an image as ext4 and mounts it, using the host's command-line tools.
// HostMount::make calls attach twice: once writable for mkfs.ext4, then again, read-only unless
// asked otherwise, for the mount. The HostMount it returns owns that second loop device and the
// mount, and its destructor gives both back.
plat::Result<std::string> attach(const std::filesystem::path &image, uint64_t offset,
                                 uint64_t length, bool read_only) {
  std::vector<std::string> argv = {"losetup", "-o", std::to_string(offset), "--sizelimit",
                                   std::to_string(length)};
  if (read_only)
    argv.push_back("-r");
  argv.insert(argv.end(), {"--show", "-f", image.string()});
  const ToolRun run = run_tool(argv);
  if (run.status != 0)
    return plat::fail(plat::kNotSupported, "no loop device: " + run.output);
  return run.output.substr(0, run.output.find('\n'));
}

} // namespace

plat::Result<std::unique_ptr<HostMount>> HostMount::make(const std::filesystem::path &image,
                                                         uint64_t offset, uint64_t length,
                                                         const std::filesystem::path &point,
                                                         bool writable) {
  if (!have_tool("losetup") || !have_tool("mkfs.ext4") || !have_tool("mount"))
    return plat::fail(plat::kNotSupported, "losetup, mkfs.ext4 or mount is missing");
  auto formatting = attach(image, offset, length, false);
  if (!formatting)
    return formatting.error();
  // The format's loop device is detached before the result is checked, so a failed mkfs.ext4
  // leaves no device attached.
  const ToolRun made = run_tool({"mkfs.ext4", "-q", "-F", *formatting});
  (void)run_tool({"losetup", "-d", *formatting});
  if (made.status != 0)
    return plat::fail(plat::kNotSupported, "mkfs.ext4: " + made.output);
  auto device = attach(image, offset, length, !writable);
  if (!device)
    return device.error();
  // The object takes the loop device before the mount is tried. When mount fails, the destructor
  // still detaches it, and skips umount because mounted_ is false.
  std::unique_ptr<HostMount> m(new HostMount());
  m->device_ = *device;
  m->point_ = point;
  std::error_code ec;
  std::filesystem::create_directories(point, ec);
  const ToolRun mounted =
      run_tool({"mount", "-o", writable ? "rw" : "ro", *device, point.string()});
  if (mounted.status != 0)
    return plat::fail(plat::kNotSupported, "mount: " + mounted.output);
  m->mounted_ = true;
  return m;
}

HostMount::~HostMount() {
  // The unmount comes first, since a mounted file system keeps its loop device in use.
  if (mounted_)
    (void)run_tool({"umount", point_.string()});
  if (!device_.empty())
    (void)run_tool({"losetup", "-d", device_});
}

} // namespace fixture
