// Disk stacks from the class filter list: plat::storage's transfers and requests pass the
// attached filters; the disk's own device answers below them; volume devices offset into the
// disk's stack.
#include "platform/kernel_disk.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/device.h"
#include "platform/kernel_driver.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "testing/disk_image.h"
#include "testing/machine_folder.h"

namespace fs = std::filesystem;
using namespace plat::kernel;

namespace {

constexpr uint32_t kCodeCount = 0x22E004; // the filter answers how many sectors it keeps

// Keeps every write in memory instead of passing it down; reads of kept sectors come from it.
struct Redirector {
  // Shared with the loader through load_filter, while the test keeps its own reference, so
  // devices() can still be asked after the filter has been unloaded.
  std::shared_ptr<DriverObject> driver = std::make_shared<DriverObject>("Redirector");
  // Guards kept, which the read, write and control routines share with kept_count called from the
  // test body.
  std::mutex mutex;
  std::map<uint64_t, std::vector<uint8_t>> kept; // by byte offset, one 512-byte sector each
  std::atomic<int> unloads{0};

  size_t kept_count(uint64_t offset) {
    std::lock_guard<std::mutex> lock(mutex);
    return kept.count(offset);
  }

  // The unload, write, read and control routines capture this, so a Redirector has to outlive its
  // time as a loaded filter: tests that load it call unload_filter before it goes out of scope.
  Redirector() {
    DriverObject &d = *driver;
    // Runs once for each disk stack the filter joins. The device gets no name, since requests
    // reach it through its place in the stack above physical and not by being opened.
    d.add_device = [](DriverObject &self, DeviceObject &physical) {
      DeviceObject *device = self.create_device("", 0);
      if (!device)
        return kStatusInsufficientResources;
      attach_device(*device, physical);
      return kStatusSuccess;
    };
    d.unload = [this](DriverObject &) { ++unloads; };
    // Hands the request down as it came: skip_current lets the lower device use the same stack
    // location, so it sees the same offset, length and code, and its status becomes the result.
    auto pass = [](DeviceObject &self, Irp &irp) {
      irp.skip_current();
      return call_driver(*self.lower(), irp);
    };
    // Fills every slot first, so requests without a routine of their own, such as a flush, still
    // reach the disk. The assignments below replace single slots and therefore have to come after
    // this loop.
    for (auto &routine : d.dispatch)
      routine = pass;
    // Completes the request here and never calls the lower device, which is why the disk image
    // keeps its old bytes. It reports the full length, so the sender sees an ordinary successful
    // write.
    d[Major::Write] = [this](DeviceObject &, Irp &irp) {
      const StackLocation &at = irp.current();
      std::lock_guard<std::mutex> lock(mutex);
      // One map entry for each sector: 1024 bytes at 4096 become the keys 4096 and 4608, and
      // writing a sector again replaces its entry. The length must be a multiple of 512, because
      // each step copies 512 bytes.
      for (uint32_t done = 0; done < at.length; done += 512)
        kept[at.offset + done].assign(irp.write_data.begin() + done,
                                      irp.write_data.begin() + done + 512);
      return complete_request(irp, kStatusSuccess, at.length);
    };
    d[Major::Read] = [this](DeviceObject &self, Irp &irp) {
      const StackLocation at = irp.current();
      // The disk first, then the kept sectors laid over it.
      IoStatus done = send_read(*self.lower(), at.offset, irp.read_buffer.first(at.length));
      // A failed disk read is reported as it is, even where kept holds some of the sectors. The
      // lock is taken only after the lower device has answered, so it is not held across the
      // nested read.
      if (!succeeded(done.status))
        return complete_request(irp, done.status);
      std::lock_guard<std::mutex> lock(mutex);
      // Looks up exact byte offsets, so a read finds kept sectors only when it starts on a sector
      // boundary. A read of 2048 bytes at 3584 looks for 3584, 4096, 4608 and 5120, and only those
      // present replace what the disk gave.
      for (uint32_t off = 0; off < at.length; off += 512)
        if (auto found = kept.find(at.offset + off); found != kept.end())
          std::copy(found->second.begin(), found->second.end(), irp.read_buffer.begin() + off);
      return complete_request(irp, kStatusSuccess, at.length);
    };
    // Answers kCodeCount itself and passes other codes down, so a driver below can still serve
    // them.
    d[Major::DeviceControl] = [this, pass](DeviceObject &self, Irp &irp) {
      const StackLocation &at = irp.current();
      if (at.code != kCodeCount)
        return pass(self, irp);
      // Checked before the copy below, which writes four bytes to the system buffer whatever the
      // caller has room for.
      if (at.output_length < 4)
        return complete_request(irp, kStatusBufferTooSmall);
      std::lock_guard<std::mutex> lock(mutex);
      uint32_t count = uint32_t(kept.size());
      std::memcpy(irp.system_buffer.data(), &count, 4);
      return complete_request(irp, kStatusSuccess, 4);
    };
    // A removal needs its own order: detach, pass down, then delete. The minor code and the lower
    // device are fetched first, because skip_current gives up this device's stack location and
    // detaching cuts the link to the lower device.
    d[Major::Pnp] = [](DeviceObject &self, Irp &irp) {
      DeviceObject *lower = self.lower();
      const bool removal = irp.current().minor == kPnpRemoveDevice;
      irp.skip_current();
      if (!removal)
        return call_driver(*lower, irp);
      // Detach while the lower device still exists, since it may be gone once the removal has been
      // passed down.
      detach_device(*lower);
      NtStatus status = call_driver(*lower, irp);
      // Last use of self: the device is deleted only after the call below has returned, and the
      // status was saved for that reason.
      self.driver().delete_device(&self);
      return status;
    };
  }
};

// Answers one code for the disk, as the drivers of plat::device do.
class OldStyle : public plat::device::Driver {
public:
  std::optional<plat::device::Answer> control(const plat::device::Target &, uint32_t code,
                                              std::span<const uint8_t>,
                                              std::span<uint8_t> output) override {
    // An empty optional means the code is not this driver's, so the caller can go on looking. An
    // output without room for the one byte is declined in the same way.
    if (code != 0x70000 || output.empty())
      return std::nullopt;
    output[0] = 0x42;
    return plat::device::Answer(1u);
  }
};

// Sets the registry list that decides which filters join a disk stack. It has to run after
// OnMachine and before the first stack is built. A failed ASSERT returns only from this helper, so
// the test itself goes on with the failure recorded.
void ListFilters(const std::vector<std::string> &names) {
  auto key =
      plat::registry::Key::create(plat::registry::Root::LocalMachine, plat::device::kDiskClassKey);
  ASSERT_TRUE(key.ok()) << key.error().text();
  ASSERT_TRUE(key->set_multi_string("UpperFilters", names).ok());
}

// A folder describing a machine with one disk: an 8 MiB image holding a single 4 MiB partition.
// OnMachine is then pointed at dir to make it the current machine.
struct OneDisk {
  fs::path dir;
  std::vector<fixture::PlacedPartition> placed;
  explicit OneDisk(const std::string &name) {
    dir = fixture::fresh_dir(name);
    fixture::DiskImageSpec spec;
    spec.size_mib = 8;
    fixture::PartitionSpec part;
    part.size_mib = 4;
    spec.partitions = {part};
    auto made = fixture::make_disk_image(dir / "d0.img", spec);
    // EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor. On failure placed stays empty, which the volume test checks before indexing it.
    EXPECT_TRUE(made.ok());
    if (made)
      placed = *made;
    // The temporary stream is closed at the end of this statement, so the description is complete
    // on disk before a test reads it.
    std::ofstream(dir / "machine.json") << R"({"disks": [{"image": "d0.img"}]})";
  }
  // Reads the image file directly, past every device, to show what really reached the disk. Bytes
  // beyond the end of the file stay zero.
  std::vector<uint8_t> image_bytes(uint64_t offset, size_t length) const {
    std::ifstream in(dir / "d0.img", std::ios::binary);
    std::vector<uint8_t> bytes(length);
    in.seekg(std::streamoff(offset));
    in.read(reinterpret_cast<char *>(bytes.data()), std::streamsize(length));
    return bytes;
  }
};

TEST(KernelDisk, StorageTransfersAndRequestsPassTheListedFilter) {
  OneDisk machine("kernel_disk_filter");
  fixture::OnMachine on(machine.dir);
  Redirector redirector;
  auto old_style = std::make_shared<OldStyle>();
  // The list mixes three cases: a name nobody loads, which must not stop the stack from being
  // built, a name differing from the driver's only in case, and a driver of the plat::device kind.
  ListFilters({"Missing", "REDIRECTOR", "OldStyle"});
  load_filter(redirector.driver);
  plat::device::load_driver("OldStyle", old_style);

  auto disk = plat::storage::Disk::open(0, {.write = true});
  ASSERT_TRUE(disk.ok()) << disk.error().text();
  const std::vector<uint8_t> before = machine.image_bytes(4096, 1024);
  std::vector<uint8_t> data(1024, 0xC7);
  ASSERT_TRUE(disk->write(4096, data).ok());
  ASSERT_TRUE(disk->flush().ok());
  std::vector<uint8_t> back(2048);
  // Starts one sector before the written range, so the kept data lands at bytes 512 to 1535 of the
  // buffer and the sectors around it come from the disk.
  ASSERT_TRUE(disk->read(3584, back).ok());
  EXPECT_TRUE(std::all_of(back.begin() + 512, back.begin() + 1536, [](uint8_t b) {
    return b == 0xC7;
  })) << "the filter serves what it kept";
  EXPECT_EQ(machine.image_bytes(4096, 1024), before) << "nothing reached the disk";
  std::vector<uint8_t> direct(1024);
  // read_direct goes below the filter: it returns the old image bytes although read has just
  // returned 0xC7 for the same offset.
  ASSERT_TRUE(disk->read_direct(4096, direct).ok());
  EXPECT_EQ(direct, before);

  uint8_t out[8] = {};
  auto counted = disk->control(kCodeCount, {}, out);
  ASSERT_TRUE(counted.ok()) << counted.error().text();
  EXPECT_EQ(*counted, 4u);
  EXPECT_EQ(out[0], 2) << "two sectors kept";
  // Two bytes are fewer than the four the filter needs; its kStatusBufferTooSmall comes back as
  // the Windows error kInsufficientBuffer.
  auto small = disk->control(kCodeCount, {}, std::span(out).first(2));
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().code, plat::kInsufficientBuffer);
  auto below = disk->control(0x70000, {}, out);
  ASSERT_TRUE(below.ok()) << "what the filter passes down reaches plat::device's drivers";
  EXPECT_EQ(out[0], 0x42);
  // Neither the filter nor OldStyle knows this code, so the request falls through the whole stack
  // and is refused at its end.
  auto unknown = disk->control(0x12345, {}, out);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code, plat::kInvalidFunction);

  // The handle's own checks come before any filter.
  EXPECT_EQ(disk->read(100, back).error().code, plat::kInvalidParameter);
  auto reader = plat::storage::Disk::open(0);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader->write(0, data).error().code, plat::kAccessDenied);
  // Shows that the refused write stopped at the handle; had it gone on, the filter would have kept
  // a sector at offset 0.
  EXPECT_EQ(redirector.kept_count(0), 0u);

  plat::device::unload_driver("OldStyle");
  unload_filter("redirector");
  EXPECT_EQ(redirector.unloads.load(), 1);
  EXPECT_TRUE(redirector.driver->devices().empty()) << "its device went with the stack";
  EXPECT_FALSE(filters_loaded());
  // The handle opened while the filter was loaded goes on working, and an ordinary read now gives
  // the image's bytes because the kept sectors left with the filter.
  ASSERT_TRUE(disk->read(4096, direct).ok());
  EXPECT_EQ(direct, before);
}

TEST(KernelDisk, OnlyLoadedAndListedFiltersAttach) {
  OneDisk machine("kernel_disk_unlisted");
  fixture::OnMachine on(machine.dir);
  Redirector redirector;
  ListFilters({"Other"});
  load_filter(redirector.driver);
  {
    auto stack = disk_stack(0);
    ASSERT_TRUE(stack.ok()) << stack.error().text();
    // Top and bottom being one device means that nothing was attached above the disk's own.
    EXPECT_EQ(&stack.value()->top(), &stack.value()->bottom());
  }
  auto disk = plat::storage::Disk::open(0, {.write = true});
  ASSERT_TRUE(disk.ok());
  std::vector<uint8_t> data(512, 0x3C);
  ASSERT_TRUE(disk->write(8192, data).ok());
  EXPECT_EQ(machine.image_bytes(8192, 512), data) << "no filter in the way";
  EXPECT_FALSE(disk_stack(5).ok()) << "a disk the machine does not have";
  unload_filter("Redirector");
  EXPECT_FALSE(filters_loaded());
}

TEST(KernelDisk, AnotherMachinesDiskGetsAStackOfItsOwn) {
  OneDisk first("kernel_disk_first"), second("kernel_disk_second");
  Redirector redirector;
  std::shared_ptr<DiskStack> old_stack;
  {
    fixture::OnMachine on(first.dir);
    ListFilters({"Redirector"});
    load_filter(redirector.driver);
    auto stack = disk_stack(0);
    ASSERT_TRUE(stack.ok());
    // Held on purpose beyond the first machine's scope, so the old stack for disk 0 is still alive
    // when the second machine asks for the same number.
    old_stack = stack.value();
  }
  fixture::OnMachine on(second.dir);
  ListFilters({"Redirector"});
  auto stack = disk_stack(0);
  ASSERT_TRUE(stack.ok());
  EXPECT_NE(stack.value(), old_stack);
  std::vector<uint8_t> data(512, 0x77);
  // Sent to the bottom device to get past the Redirector, which would otherwise keep the sector
  // and leave both images unchanged.
  EXPECT_EQ(send_write(stack.value()->bottom(), 0, data).status, kStatusSuccess);
  EXPECT_EQ(second.image_bytes(0, 512), data) << "the second machine's disk, not the first's";
  EXPECT_NE(first.image_bytes(0, 512), data);
  old_stack.reset();
  // Overwriting the result drops the stack it owned, so the test holds neither stack when the
  // filter is unloaded.
  stack = plat::fail(plat::kGenFailure);
  unload_filter("Redirector");
}

TEST(KernelDisk, VolumeDevicesOffsetIntoTheDiskStack) {
  OneDisk machine("kernel_disk_volume");
  ASSERT_FALSE(machine.placed.empty());
  fixture::OnMachine on(machine.dir);
  Redirector redirector;
  ListFilters({"Redirector"});
  load_filter(redirector.driver);
  const uint64_t offset = machine.placed[0].offset;
  const uint64_t length = machine.placed[0].length;
  {
    auto volume = VolumeStack::open(0, offset, length);
    ASSERT_TRUE(volume.ok()) << volume.error().text();
    DeviceObject &device = volume.value()->device();

    std::vector<uint8_t> data(512, 0x9E);
    EXPECT_EQ(send_write(device, 512, data).status, kStatusSuccess);
    // The filter sits on the disk's stack, so it sees disk offsets: byte 512 of the volume arrives
    // as offset + 512.
    EXPECT_EQ(redirector.kept_count(offset + 512), 1u) << "moved by the partition's offset";
    std::vector<uint8_t> back(512);
    EXPECT_EQ(send_read(device, 512, back).status, kStatusSuccess);
    EXPECT_EQ(back, data);
    // 512 bytes from length - 256 would end 256 bytes past the volume. The partition ends inside
    // the disk, so only the volume's own bound can refuse this.
    EXPECT_EQ(send_read(device, length - 256, back).status, kStatusInvalidParameter)
        << "a read crossing the volume's end";
    // A write starting exactly at the end is outside too, as the last valid byte is length - 1.
    EXPECT_EQ(send_write(device, length, data).status, kStatusInvalidParameter);
    uint8_t out[4] = {};
    IoStatus counted = send_control(device, kCodeCount, {}, out);
    EXPECT_EQ(counted.status, kStatusSuccess);
    EXPECT_EQ(out[0], 1);
    // A length of 2^40 bytes cannot fit on an 8 MiB disk, so the open itself fails.
    EXPECT_FALSE(VolumeStack::open(0, offset, 1ull << 40).ok());
  }
  unload_filter("Redirector");
}

} // namespace

namespace {

// What a registration was told, in order, and what reading the disk told from the callback gave.
struct Told {
  std::mutex mutex;
  std::vector<std::pair<bool, int>> changes;
  std::vector<uint32_t> reads; // the Windows error of a read from the callback, 0 success
  // Appends to both lists under one lock, so changes[i] and reads[i] describe the same call.
  void add(const DiskInterfaceChange &change, uint32_t read) {
    std::lock_guard<std::mutex> lock(mutex);
    changes.emplace_back(change.arrival, change.disk);
    reads.push_back(read);
  }
};

} // namespace

// Interfaces arrive as stacks are built, the existing ones at registration, and go as the
// stacks are dropped; the disk whose stack is being built cannot be reached from its own build.
TEST(KernelDisk, DiskInterfacesArriveWithTheirStacks) {
  OneDisk machine("kernel_disk_interfaces");
  // Replaces the description OneDisk wrote, before OnMachine takes it up: two disks share one
  // image, and only the second is removable.
  std::ofstream(machine.dir / "machine.json")
      << R"({"disks": [{"image": "d0.img"}, {"image": "d0.img", "removable": true}]})";
  fixture::OnMachine on(machine.dir);
  Redirector redirector;
  std::vector<uint32_t> characteristics;
  std::vector<NotificationHandle> registered;
  Told early, late;
  // The filter registers from its add-device, as a driver that looks for its disk does, and
  // reads the disk it is told of.
  auto callback = [](Told &told) {
    return [&told](const DiskInterfaceChange &change) {
      std::vector<uint8_t> sector(512);
      // Only an arrival is followed by a read; a departing disk counts as status 0, so reads keeps
      // one entry for each change.
      NtStatus read = change.arrival ? read_below_filters(change.disk, 0, 512, sector) : 0;
      told.add(change, succeeded(read) ? 0 : to_windows_error(read));
    };
  };
  // The Redirector's own add-device is saved and called at the end of the wrapper, so the filter
  // still attaches. The wrapper is set before load_filter, in time for the first stack.
  auto add = redirector.driver->add_device;
  redirector.driver->add_device = [&](DriverObject &self, DeviceObject &physical) {
    characteristics.push_back(physical.characteristics);
    auto handle = register_disk_interface_notification(callback(early), true);
    EXPECT_TRUE(handle.ok());
    if (handle)
      registered.push_back(*handle);
    return add(self, physical);
  };
  ListFilters({"Redirector"});
  load_filter(redirector.driver);
  ASSERT_TRUE(disk_stack(0).ok());
  // Exactly one arrival: the registration made during the build did not count the unfinished disk
  // 0 as existing, and was told of it once the stack was ready.
  ASSERT_EQ(early.changes, (std::vector<std::pair<bool, int>>{{true, 0}}));
  EXPECT_EQ(early.reads, std::vector<uint32_t>{0u}) << "an arrived disk can be read";

  auto late_handle = register_disk_interface_notification(callback(late), true);
  ASSERT_TRUE(late_handle.ok());
  EXPECT_EQ(late.changes, (std::vector<std::pair<bool, int>>{{true, 0}})) << "the existing one";
  ASSERT_TRUE(disk_stack(1).ok());
  EXPECT_EQ(late.changes.back(), std::make_pair(true, 1));
  ASSERT_EQ(characteristics.size(), 2u);
  EXPECT_EQ(characteristics[0] & kFileRemovableMedia, 0u);
  EXPECT_NE(characteristics[1] & kFileRemovableMedia, 0u) << "the removable disk says so";
  // The second add-device's registration was told of disk 0 while disk 1's stack was being
  // built: disk 0 read, and nothing recursed into disk 1.
  // Disk 0 arrived; then the second registration was told of it as existing, and both of
  // disk 1.
  EXPECT_EQ(early.changes.size(), 4u);
  {
    std::lock_guard<std::mutex> lock(early.mutex);
    EXPECT_TRUE(std::all_of(early.reads.begin(), early.reads.end(),
                            [](uint32_t error) { return error == 0; }));
  }

  // Unregistered: told nothing more.
  unregister_disk_interface_notification(late_handle.value());
  unregister_disk_interface_notification(late_handle.value()); // a second time is ignored
  const size_t before = late.changes.size();
  unload_filter("Redirector");
  // The late list stays as it was although this unload drops both stacks, which the early
  // registrations do hear about.
  EXPECT_EQ(late.changes.size(), before);
  // The others were told both interfaces went.
  std::vector<std::pair<bool, int>> tail(early.changes.end() - 4, early.changes.end());
  EXPECT_EQ(std::count(tail.begin(), tail.end(), std::make_pair(false, 0)), 2);
  EXPECT_EQ(std::count(tail.begin(), tail.end(), std::make_pair(false, 1)), 2);
  for (NotificationHandle handle : registered)
    unregister_disk_interface_notification(handle);
  // Every registration is charged to the notification tag, so zero blocks shows that unregistering
  // gave them all back, the repeated call included.
  EXPECT_EQ(pool().usage(kNotificationTag).blocks, 0u);

  // Makes the next allocation under this tag fail, and the registration must then report an error
  // instead of a handle.
  pool().fail_nth(kNotificationTag, 1);
  EXPECT_FALSE(register_disk_interface_notification(callback(late), false).ok());
}

// A read of a disk from inside its own stack's build finds it not ready instead of building it
// again.
TEST(KernelDisk, ADiskIsNotReadyInsideItsOwnBuild) {
  OneDisk machine("kernel_disk_not_ready");
  fixture::OnMachine on(machine.dir);
  Redirector redirector;
  uint32_t inner = 0;
  int builds = 0;
  auto add = redirector.driver->add_device;
  redirector.driver->add_device = [&](DriverObject &self, DeviceObject &physical) {
    ++builds;
    // Asks for the very stack being built. The answer has to be an error at once: building it
    // again would call this add-device without end.
    auto again = disk_stack(0);
    inner = again ? 0 : again.error().code;
    return add(self, physical);
  };
  ListFilters({"Redirector"});
  load_filter(redirector.driver);
  // The refused inner request does not spoil the outer build, which still finishes, having called
  // add-device once.
  ASSERT_TRUE(disk_stack(0).ok());
  EXPECT_EQ(inner, uint32_t(plat::kNotReady));
  EXPECT_EQ(builds, 1);
  unload_filter("Redirector");
}
