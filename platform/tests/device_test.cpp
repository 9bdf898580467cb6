// Tests of device-control requests: disk-class filters in the registry's order, volume
// targets, named devices.
#include "platform/device.h"

#include <cstdlib>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/letters.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "platform/volume.h"
#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"
#include "testing/machine_folder.h"

namespace fs = std::filesystem;
using plat::device::Answer;
using plat::device::Target;

using fixture::OnMachine;

namespace {

// Answers `code` with one byte `reply` and records what it saw; passes every other code on.
class ByteDriver : public plat::device::Driver {
public:
  ByteDriver(uint32_t code, uint8_t reply) : code_(code), reply_(reply) {}
  std::optional<Answer> control(const Target &target, uint32_t code, std::span<const uint8_t> input,
                                std::span<uint8_t> output) override {
    // The request is recorded before the code is looked at, so `seen` also counts requests this
    // driver declines. The tests rely on that to tell a driver that was asked and passed from one
    // that was never reached.
    seen.push_back(target);
    // An empty optional means "not mine": the request goes on to the next filter, and fails with
    // kInvalidFunction once no driver is left to take it.
    if (code != code_)
      return std::nullopt;
    last_input.assign(input.begin(), input.end());
    // A matching code without room for the reply is still an answer, though a failing one, so the
    // request ends here instead of moving on to the next driver.
    if (output.empty())
      return Answer(plat::fail(plat::kInsufficientBuffer));
    output[0] = reply_;
    // The value of a successful answer is the number of output bytes written, here the single
    // reply byte.
    return Answer(1u);
  }
  std::vector<Target> seen;
  // Replaced only when the code matches, so a declined request leaves the input of the last
  // matching one in place.
  std::vector<uint8_t> last_input;

private:
  uint32_t code_;
  uint8_t reply_;
};

// Unloads on leaving a test, also when an ASSERT returns early, since loaded drivers would
// otherwise still be there for the next test. The list holds the names of all tests in this file;
// a test that loads a driver under a new name must add it here.
struct Drivers {
  ~Drivers() {
    for (const char *name : {"FirstFilter", "SecondFilter", "Unlisted", "VirtualThing"})
      plat::device::unload_driver(name);
  }
};

// The ASSERTs return from this helper only: a failed registry write marks the test as failed, but
// the caller runs on. Both callers have their machine folder in place before they call it.
void ListFilters(const std::vector<std::string> &names) {
  auto key =
      plat::registry::Key::create(plat::registry::Root::LocalMachine, plat::device::kDiskClassKey);
  ASSERT_TRUE(key.ok()) << key.error().text();
  ASSERT_TRUE(key->set_multi_string("UpperFilters", names).ok());
}

// Builds a folder with an 8 MiB image holding one 4 MiB partition, and a machine.json that makes
// the image disk 0. If the image cannot be made, `placed` stays empty, which callers assert on
// before they use placed[0].
fs::path OneDiskMachine(const std::string &name, std::vector<fixture::PlacedPartition> *placed) {
  fs::path dir = fixture::fresh_dir(name);
  fixture::DiskImageSpec spec;
  spec.size_mib = 8;
  fixture::PartitionSpec part;
  part.size_mib = 4;
  spec.partitions = {part};
  auto made = fixture::make_disk_image(dir / "d0.img", spec);
  if (made)
    *placed = *made;
  // The temporary stream is destroyed at the end of the statement, so the file is complete on disk
  // before a test reads the folder.
  std::ofstream(dir / "machine.json") << R"({"disks": [{"image": "d0.img"}]})";
  return dir;
}

} // namespace

// Filters attach in the registry's order; a loaded driver that the class list does not name
// never sees a disk request; an unanswered request fails as a disk refuses it.
TEST(DeviceControl, DiskRequestsPassTheListedFiltersInOrder) {
  std::vector<fixture::PlacedPartition> placed;
  fs::path dir = OneDiskMachine("device_filters", &placed);
  ASSERT_FALSE(placed.empty());
  OnMachine on(dir);
  // Declared after `on` and so destroyed before it: the drivers are unloaded while the test
  // machine is still in place.
  Drivers cleanup;
  auto disk = plat::storage::Disk::open(0);
  ASSERT_TRUE(disk.ok()) << disk.error().text();
  uint8_t out[4] = {};

  // With no filter loaded yet the disk itself has to answer, and it refuses the code.
  auto none = disk->control(0x72210, {}, out);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code, plat::kInvalidFunction);

  // `second` and `unlisted` take the same code with different replies, so the output byte shows
  // which of them answered; `first` takes another code and has to pass this one on.
  auto first = std::make_shared<ByteDriver>(0x1111, 0xA1);
  auto second = std::make_shared<ByteDriver>(0x72210, 0xB2);
  auto unlisted = std::make_shared<ByteDriver>(0x72210, 0xC3);
  plat::device::load_driver("FirstFilter", first);
  // Loaded in lower case but listed below in upper case: driver names match without regard to
  // case.
  plat::device::load_driver("secondfilter", second);
  plat::device::load_driver("Unlisted", unlisted);
  // Listed but never loaded: skipped.
  ListFilters({"FirstFilter", "Missing", "SECONDFILTER"});

  const uint8_t in[3] = {7, 8, 9};
  // FirstFilter sees 0x72210 and declines, Missing is skipped, and SecondFilter answers with 0xB2
  // and a count of 1. A reply of 0xC3 would mean that the unlisted driver had been asked.
  auto answered = disk->control(0x72210, in, out);
  ASSERT_TRUE(answered.ok()) << answered.error().text();
  EXPECT_EQ(*answered, 1u);
  EXPECT_EQ(out[0], 0xB2);
  EXPECT_EQ(second->last_input, (std::vector<uint8_t>{7, 8, 9}));
  ASSERT_EQ(first->seen.size(), 1u);
  EXPECT_EQ(first->seen[0].kind, Target::Kind::Disk);
  EXPECT_EQ(first->seen[0].disk, 0);
  EXPECT_TRUE(unlisted->seen.empty());

  // Both listed filters see 0x9999 and decline, so the outcome is the same as with no filters at
  // all.
  auto refused = disk->control(0x9999, {}, out);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, plat::kInvalidFunction);

  auto first_answers = disk->control(0x1111, {}, out);
  ASSERT_TRUE(first_answers.ok());
  EXPECT_EQ(out[0], 0xA1);
  // The two requests are 0x72210 and 0x9999. The 0x1111 request would have been a third if it had
  // gone past FirstFilter.
  EXPECT_EQ(second->seen.size(), 2u) << "a request the first filter answers goes no further";
}

// A request to a volume reaches the filters with the volume's place on its disk.
TEST(DeviceControl, VolumeRequestsCarryTheVolumesPlace) {
  std::vector<fixture::PlacedPartition> placed;
  fs::path dir = OneDiskMachine("device_volume", &placed);
  ASSERT_FALSE(placed.empty());
  OnMachine on(dir);
  Drivers cleanup;
  auto filter = std::make_shared<ByteDriver>(0x72210, 1);
  plat::device::load_driver("FirstFilter", filter);
  ListFilters({"FirstFilter"});
  // Gives the partition that starts at this offset on disk 0 the letter K, because Volume::open
  // finds a volume by its letter.
  ASSERT_EQ(*plat::letters::assign_letter(0, placed[0].offset, 'K'), 'K');
  auto volume = plat::storage::Volume::open('K');
  ASSERT_TRUE(volume.ok()) << volume.error().text();
  uint8_t out[1] = {};
  ASSERT_TRUE(volume->control(0x72210, {}, out).ok());
  ASSERT_EQ(filter->seen.size(), 1u);
  // The filter is listed for the disk class, yet it is told that the request came through a
  // volume, along with the disk, offset and length that place it.
  EXPECT_EQ(filter->seen[0].kind, Target::Kind::Volume);
  EXPECT_EQ(filter->seen[0].disk, 0);
  EXPECT_EQ(filter->seen[0].offset, placed[0].offset);
  EXPECT_EQ(filter->seen[0].length, placed[0].length);
}

// Named devices exist only while their driver is loaded; the path forms are Windows' two.
TEST(DeviceControl, NamedDevicesBelongToLoadedDrivers) {
  Drivers cleanup;
  struct Case {
    const char *path;
    const char *name; // nullptr: not a device path
  } cases[] = {
      {"\\\\?\\VirtualThing", "VirtualThing"},
      {"\\\\.\\VirtualThing", "VirtualThing"},
      {"\\\\?\\", nullptr},
      {"\\\\.\\C:", nullptr},
      {"\\\\?\\a\\b", nullptr},
      {"VirtualThing", nullptr},
      {"\\\\x\\VirtualThing", nullptr},
  };
  // The rejected forms are an empty name, a drive letter, a name with a further backslash, a bare
  // name and a wrong prefix. For the accepted ones value_or("") turns a failed parse into a
  // mismatch instead of an access to an empty optional.
  for (const Case &c : cases) {
    auto parsed = plat::device::parse_device_path(c.path);
    if (c.name == nullptr)
      EXPECT_FALSE(parsed.has_value()) << c.path;
    else
      EXPECT_EQ(parsed.value_or(""), c.name) << c.path;
  }

  // The path is well formed, so the failure comes from the driver not being loaded yet.
  auto missing = plat::device::NamedDevice::open("\\\\?\\VirtualThing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, plat::kFileNotFound);

  auto driver = std::make_shared<ByteDriver>(0xEA602800, 0x5A);
  plat::device::load_driver("VirtualThing", driver);
  // The device opens under a lower-case path too, so this lookup ignores case as the filter list
  // does.
  auto device = plat::device::NamedDevice::open("\\\\?\\virtualthing");
  ASSERT_TRUE(device.ok()) << device.error().text();
  uint8_t out[1] = {};
  const uint8_t in[1] = {3};
  ASSERT_TRUE(device->control(0xEA602800, in, out).ok());
  EXPECT_EQ(out[0], 0x5A);
  ASSERT_EQ(driver->seen.size(), 1u);
  EXPECT_EQ(driver->seen[0].kind, Target::Kind::Named);
  // A named device has just its own driver to ask; when that one declines, the code is refused as
  // a disk would refuse it.
  auto refused = device->control(0x1234, {}, out);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, plat::kInvalidFunction);

  // A named device never receives requests meant for disks.
  Target named;
  // The driver is loaded and would answer this code, so the refusal can only come from the
  // target's kind: the general control call does not take named targets, which are reached through
  // NamedDevice.
  named.kind = Target::Kind::Named;
  named.name = "VirtualThing";
  auto misdirected = plat::device::control(named, 0xEA602800, in, out);
  ASSERT_FALSE(misdirected.ok());
  EXPECT_EQ(misdirected.error().code, plat::kInvalidParameter);
}
