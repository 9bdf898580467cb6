// Tests of physical disks: numbering, transfers, injected faults, geometry, identity, layout.
#include "platform/storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "testing/disk_image.h"

namespace fs = std::filesystem;
using nlohmann::json;
using plat::storage::Disk;
using plat::storage::Layout;
using plat::storage::OpenOptions;
using plat::storage::PartitionStyle;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Sets an environment variable for one scope and puts the previous value back after.
class ScopedEnv {
public:
  // Keeps the name pointer without copying the text, so the name must outlive the object; the
  // callers pass string literals.
  ScopedEnv(const char *name, const std::string &value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    if (const char *old = std::getenv(name))
      old_ = old;
    setenv(name, value.c_str(), 1);
  }
  // An empty old_ means the variable was not set at all, which is different from set to an empty
  // string, so it is removed again.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  // A copy would restore the variable a second time, possibly after someone else had changed it.
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
  const char *name_;
  std::optional<std::string> old_;
};

// Points DUPLORA_MACHINE at a folder for one scope; the machine is read anew on both ends.
class MachineEnv {
public:
  // env_ is initialised before this body runs, so the reset already happens with the new folder in
  // the variable.
  explicit MachineEnv(const fs::path &folder) : env_("DUPLORA_MACHINE", folder.string()) {
    plat::reset_machine();
  }
  // Runs before env_ restores the variable, since members are destroyed after the destructor's
  // body.
  ~MachineEnv() { plat::reset_machine(); }
  MachineEnv(const MachineEnv &) = delete;
  MachineEnv &operator=(const MachineEnv &) = delete;

private:
  ScopedEnv env_;
};

// Two lower-case digits per byte, high half first: {0x0F, 0xA0} gives "0fa0". Carries the identify
// blobs into machine.json.
std::string hex(const std::vector<uint8_t> &bytes) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Byte i is seed + 7 * i, cut to 8 bits: seed 0x5A gives 5A, 61, 68. The sequence repeats after
// 256 bytes, so data that must be told apart needs different seeds.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i)
    v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Drops blanks at both ends and a carriage return at the end; a string of blanks gives "".
std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos)
    return {};
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// The rest of the line after `label` in a tool's output ("" when absent).
std::string after(const std::string &out, const std::string &label) {
  // Takes the first place where the label occurs, so the label must be specific enough. On a last
  // line without a newline the length becomes huge and substr stops at the end of the text.
  size_t at = out.find(label);
  if (at == std::string::npos)
    return {};
  at += label.size();
  return trim(out.substr(at, out.find('\n', at) - at));
}

// Without a space the find gives npos, and the whole string is returned.
std::string first_word(const std::string &s) { return s.substr(0, s.find(' ')); }

// fdisk's attribute words back to the 64-bit GPT attribute field.
uint64_t attribute_bits(const std::string &text) {
  // Words add up: "RequiredPartition GUID:63" gives bit 0 and bit 63, 0x8000000000000001, the
  // value set in gpt_spec and gpt4k_spec.
  uint64_t bits = 0;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    if (word == "RequiredPartition")
      bits |= 1;
    else if (word == "NoBlockIOProtocol")
      bits |= 2;
    else if (word == "LegacyBIOSBootable")
      bits |= 4;
    else if (word.rfind("GUID:", 0) == 0) {
      // The list holds bit numbers, not values: "GUID:60,63" sets bits 60 and 63.
      std::istringstream list(word.substr(5));
      std::string n;
      while (std::getline(list, n, ','))
        bits |= uint64_t{1} << std::stoi(n);
    } else {
      // An unknown word fails the test instead of being dropped, as a dropped word would look like
      // a wrong attribute field in the layout.
      ADD_FAILURE() << "unknown attribute word " << word;
    }
  }
  return bits;
}

// Written in upper case because GUIDs are compared as text here.
const std::string kDiskGuid = "6A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9";
const std::string kDiskGuid4k = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0";

// Leaves start_mib at its default, so the fixture places the partitions; mbr_part gives explicit
// starts instead.
fixture::PartitionSpec gpt_part(uint64_t size_mib, const char *type, const char *name,
                                const char *unique_guid = "", uint64_t attributes = 0) {
  fixture::PartitionSpec p;
  p.size_mib = size_mib;
  p.type = type;
  p.name = name;
  p.unique_guid = unique_guid;
  p.gpt_attributes = attributes;
  return p;
}

// Starts are explicit because the logical partitions have to lie inside the extended one. `type`
// is the MBR type byte as hexadecimal text.
fixture::PartitionSpec mbr_part(uint64_t start_mib, uint64_t size_mib, const char *type,
                                bool active = false, bool logical = false) {
  fixture::PartitionSpec p;
  p.start_mib = start_mib;
  p.size_mib = size_mib;
  p.type = type;
  p.active = active;
  p.logical = logical;
  return p;
}

// The GPT fixture: the partitions a Windows installation lays down, in small sizes.
fixture::DiskImageSpec gpt_spec() {
  // The disk and partition GUIDs are fixed because gpt.img and backup.img are built separately
  // from this spec and later compared GUID by GUID. The accented name checks the conversion of
  // non-ASCII names.
  fixture::DiskImageSpec spec;
  spec.style = fixture::TableStyle::Gpt;
  spec.size_mib = 64;
  spec.disk_guid = kDiskGuid;
  spec.partitions = {
      gpt_part(8, "ef00", "EFI system partition", "11111111-2222-4333-8444-555555555501"),
      gpt_part(16, "0c01", "Microsoft reserved partition", "11111111-2222-4333-8444-555555555502"),
      gpt_part(24, "0700", "Basic data partition", "11111111-2222-4333-8444-555555555503"),
      gpt_part(0, "2700", "Récupération", "11111111-2222-4333-8444-555555555504",
               0x8000000000000001ull),
  };
  return spec;
}

// Primary 1 active, 2 the extended container, 3 after it, and a chain of three logicals.
fixture::DiskImageSpec mbr_spec() {
  // The container spans MiB 10 to 50 and the logicals lie at 11-19, 20-28 and 30-46. The gap
  // before each leaves room for its link in the extended chain. Slot 4 stays empty, and the
  // logicals are numbered from 5.
  fixture::DiskImageSpec spec;
  spec.style = fixture::TableStyle::Mbr;
  spec.size_mib = 64;
  spec.mbr_signature = 0x5EED1234;
  spec.partitions = {
      mbr_part(1, 8, "0c", true),
      mbr_part(10, 40, "05"),
      mbr_part(52, 8, "83"),
      mbr_part(11, 8, "07", false, true),
      mbr_part(20, 8, "83", false, true),
      mbr_part(30, 16, "07", false, true),
  };
  return spec;
}

fixture::DiskImageSpec gpt4k_spec() {
  fixture::DiskImageSpec spec;
  spec.style = fixture::TableStyle::Gpt;
  spec.size_mib = 64;
  // The machine.json entry for this image must state the same sector size, as an image file does
  // not carry it by itself.
  spec.sector_size = 4096;
  spec.disk_guid = kDiskGuid4k;
  spec.partitions = {
      gpt_part(16, "ef00", "EFI system partition"),
      gpt_part(20, "0700", "Data"),
      gpt_part(8, "2700", "Recovery", "", 0x8000000000000001ull),
  };
  return spec;
}

fixture::DiskImageSpec raw_spec() {
  fixture::DiskImageSpec spec;
  spec.style = fixture::TableStyle::None;
  spec.size_mib = 8;
  return spec;
}

OpenOptions for_writing(bool write_through = false) {
  OpenOptions o;
  o.write = true;
  o.write_through = write_through;
  return o;
}

// Disk numbers of the shared test machine.
enum : int {
  // The values are positions in the "disks" array that build_machine writes, so a new disk must be
  // added in the same place in both. kDiskCount also serves as the first number without a disk.
  kGpt = 0,         // GPT, 512-byte sectors, NVMe identity
  kMbr = 1,         // MBR with an extended chain, USB identity, read and write faults
  kGpt4k = 2,       // GPT, 4096-byte sectors
  kRaw = 3,         // no table, write-protected, geometry request fails
  kMissing = 4,     // image file absent
  kBackupGpt = 5,   // GPT whose primary header is destroyed
  kHeaderFault = 6, // GPT whose header sector cannot be read
  kDiskCount = 7,
};

struct TestMachine {
  fs::path dir;
  // Kept beside the folder so that a test can compare the blobs a disk returns with the ones
  // written to machine.json. Different seeds keep the two from being mixed up.
  std::vector<uint8_t> ata_identify = pattern(512, 0x11);
  std::vector<uint8_t> nvme_identify = pattern(4096, 0x22);
  std::string error; // set when the fixtures could not be built
};

// Writes straight into the image file, past Disk and therefore past injected faults. It returns
// void because ASSERT needs that; a failed ASSERT leaves just this function, not the caller.
void overwrite(const fs::path &image, uint64_t offset, const std::vector<uint8_t> &bytes) {
  int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << image;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Built for each test in a folder of its own, since CTest runs the tests of this binary as
// parallel processes.
TestMachine build_machine(const std::string &name) {
  TestMachine s;
  s.dir = fixture::fresh_dir(name);
  // Goes on after a failure but keeps the first error, which SetUp then reports.
  auto build = [&](const char *file, const fixture::DiskImageSpec &spec) {
    auto r = fixture::make_disk_image(s.dir / file, spec);
    if (!r && s.error.empty())
      s.error = std::string(file) + ": " + r.error().text();
  };
  build("gpt.img", gpt_spec());
  build("mbr.img", mbr_spec());
  build("gpt4k.img", gpt4k_spec());
  build("raw.img", raw_spec());
  build("backup.img", gpt_spec());
  build("fault.img", gpt_spec());
  // The 24 bytes at offset 512, which is LBA 1, cover signature (8), revision (4), header size
  // (4), CRC (4) and a reserved field (4). Skipped after a failed build, when the image may not
  // exist.
  if (s.error.empty()) {
    // Wipe the primary header's signature and CRC; the backup at the last LBA stays.
    overwrite(s.dir / "backup.img", 512, std::vector<uint8_t>(24, 0));
  }
  // The order of the entries fixes the disk numbers and must follow the enum above.
  json disks = json::array();
  disks.push_back({{"image", "gpt.img"},
                   {"physical_sector_size", 4096},
                   {"model", "Duplora NVMe 64"},
                   {"serial", "DN0001"},
                   {"firmware_revision", "1.0.7"},
                   {"vendor", "Duplora"},
                   {"bus", "nvme"},
                   {"ssd", true},
                   {"nvme_identify", hex(s.nvme_identify)}});
  // The fault ranges include both ends: reads of LBA 100-103 fail with 23 (CRC error) and writes
  // to LBA 200-201 with 29 (write fault). The I/O tests depend on these sectors.
  disks.push_back(
      {{"image", "mbr.img"},
       {"model", "Stick"},
       {"serial", "USB42"},
       {"firmware_revision", "PMAP"},
       {"vendor", "Kingfast"},
       {"bus", "usb"},
       {"removable", true},
       {"usb_vendor_id", 0x0781},
       {"usb_product_id", 0x5583},
       {"ata_identify", hex(s.ata_identify)},
       {"faults",
        json::array({{{"op", "read"}, {"first_lba", 100}, {"last_lba", 103}, {"error", 23}},
                     {{"op", "write"}, {"first_lba", 200}, {"last_lba", 201}, {"error", 29}}})}});
  disks.push_back({{"image", "gpt4k.img"}, {"sector_size", 4096}, {"bus", "sas"}});
  disks.push_back(
      {{"image", "raw.img"}, {"bus", "sata"}, {"read_only", true}, {"geometry_fails", true}});
  // No image is built under this name, so the machine lists a disk whose file is absent.
  disks.push_back({{"image", "missing.img"}});
  disks.push_back({{"image", "backup.img"}});
  // LBA 1 holds the primary GPT header; reading it fails with 30 (read fault), although the image
  // itself is intact.
  disks.push_back(
      {{"image", "fault.img"},
       {"faults",
        json::array({{{"op", "read"}, {"first_lba", 1}, {"last_lba", 1}, {"error", 30}}})}});
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // machine is loaded from it.
  std::ofstream(s.dir / "machine.json") << json{{"disks", disks}}.dump(2);
  return s;
}

class StorageTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Suite and test name together give every test its own folder, so parallel processes do not
    // overwrite each other's images.
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    machine_ =
        build_machine(std::string("storage_") + info->test_suite_name() + "_" + info->name());
    // Checked before the environment is switched, so a broken fixture shows as that and not as a
    // puzzling disk error later.
    ASSERT_TRUE(machine_.error.empty()) << "fixture images could not be built: " << machine_.error;
    env_.emplace(machine_.dir);
    ASSERT_EQ(plat::storage::disk_count(), kDiskCount);
  }
  // Does nothing if SetUp stopped before env_ was filled.
  void TearDown() override { env_.reset(); }

  // Opens a disk the test needs; failing to is a test failure (gtest reports the exception).
  static Disk open(int number, OpenOptions options = {}) {
    // A static function with a return value cannot use ASSERT, and there is no empty Disk to hand
    // back, so a failure is thrown.
    auto d = Disk::open(number, options);
    if (!d)
      throw std::runtime_error("disk " + std::to_string(number) + ": " + d.error().text());
    return std::move(d).value();
  }
  static Layout layout_of(int number) {
    // On failure the test is marked failed and an empty layout comes back; the callers' ASSERTs on
    // style or partition count then stop before indexing into it.
    auto l = plat::storage::read_layout(number);
    if (!l) {
      ADD_FAILURE() << "layout of disk " << number << ": " << l.error().text();
      return {};
    }
    return std::move(l).value();
  }
  std::string image(const char *name) const { return (machine_.dir / name).string(); }

  TestMachine machine_;
  std::optional<MachineEnv> env_;
};

using StorageLayoutTest = StorageTest;
using StorageIoTest = StorageTest;
using StorageDiskTest = StorageTest;

// Every partition of the GPT image as sgdisk reports it, field by field.
TEST_F(StorageLayoutTest, GptMatchesSgdisk) {
  if (!fixture::have_tool("sgdisk"))
    GTEST_SKIP() << "sgdisk is not installed";
  Layout l = layout_of(kGpt);
  ASSERT_EQ(l.style, PartitionStyle::Gpt);

  auto summary = fixture::run_tool({"sgdisk", "-p", image("gpt.img")});
  ASSERT_EQ(summary.status, 0) << summary.output;
  EXPECT_EQ(plat::format_guid(l.disk_guid, true, false),
            after(summary.output, "Disk identifier (GUID):"));
  // sgdisk prints the limit followed by the word "entries", so the first word alone is compared.
  EXPECT_EQ(l.max_partitions,
            std::stoul(first_word(after(summary.output, "Partition table holds up to"))));
  // Both limits stand on one line, "First usable sector is A, last usable sector is B". stoull
  // stops at the comma after A, and the second search runs inside the rest of that line.
  std::string usable = after(summary.output, "First usable sector is");
  EXPECT_EQ(l.first_usable_lba, std::stoull(usable));
  EXPECT_EQ(l.last_usable_lba, std::stoull(after(usable, "last usable sector is")));

  // Fatal on purpose: the loop and the checks at the end index up to partitions[3].
  ASSERT_EQ(l.partitions.size(), 4u);
  for (size_t i = 0; i < l.partitions.size(); ++i) {
    const auto &p = l.partitions[i];
    SCOPED_TRACE("partition " + std::to_string(p.number));
    EXPECT_EQ(p.number, static_cast<int>(i) + 1);
    auto info = fixture::run_tool({"sgdisk", "-i", std::to_string(p.number), image("gpt.img")});
    ASSERT_EQ(info.status, 0) << info.output;
    // The code is followed by its description in parentheses, which first_word cuts off.
    EXPECT_EQ(plat::format_guid(p.type_guid, true, false),
              first_word(after(info.output, "Partition GUID code:")));
    EXPECT_EQ(plat::format_guid(p.unique_guid, true, false),
              after(info.output, "Partition unique GUID:"));
    uint64_t first = std::stoull(after(info.output, "First sector:"));
    uint64_t last = std::stoull(after(info.output, "Last sector:"));
    EXPECT_EQ(p.offset, first * 512);
    // The last sector belongs to the partition, hence the + 1: sectors 2048 to 18431 are 16384
    // sectors, or 8 MiB.
    EXPECT_EQ(p.length, (last - first + 1) * 512);
    // sgdisk prints the flags as hexadecimal digits without a prefix, so base 16 is given.
    EXPECT_EQ(p.attributes, std::stoull(after(info.output, "Attribute flags:"), nullptr, 16));
    EXPECT_EQ("'" + p.name + "'", after(info.output, "Partition name:"));
    EXPECT_FALSE(p.logical || p.extended || p.boot_indicator);
  }
  // The EFI system partition type as it lies on disk: the first three fields little-endian.
  const std::array<uint8_t, 16> esp = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                       0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  EXPECT_EQ(l.partitions[0].type_guid.bytes, esp);
  EXPECT_EQ(l.partitions[3].name, "Récupération");
  EXPECT_EQ(l.partitions[3].attributes, 0x8000000000000001ull);
}

// Primaries, the extended container and the logical chain as sfdisk reads them.
TEST_F(StorageLayoutTest, MbrMatchesSfdisk) {
  if (!fixture::have_tool("sfdisk"))
    GTEST_SKIP() << "sfdisk is not installed";
  Layout l = layout_of(kMbr);
  ASSERT_EQ(l.style, PartitionStyle::Mbr);
  // The four primary slots; logical partitions do not count towards the limit.
  EXPECT_EQ(l.max_partitions, 4u);

  auto run = fixture::run_tool({"sfdisk", "--json", image("mbr.img")});
  ASSERT_EQ(run.status, 0) << run.output;
  json table = json::parse(run.output)["partitiontable"];
  ASSERT_EQ(table["label"], "dos");
  EXPECT_EQ(l.mbr_signature, std::stoul(table["id"].get<std::string>(), nullptr, 16));
  EXPECT_EQ(l.mbr_signature, 0x5EED1234u);

  const json &parts = table["partitions"];
  ASSERT_EQ(l.partitions.size(), parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    const json &t = parts[i];
    std::string node = t["node"];
    // sfdisk appends the partition number to the image path, so mbr.img5 is partition 5. This
    // holds because the file name ends in a letter; after a digit sfdisk would put a "p" in
    // between.
    int number = std::stoi(node.substr(image("mbr.img").size()));
    const auto &p = l.partitions[i];
    SCOPED_TRACE(node);
    EXPECT_EQ(p.number, number);
    // sfdisk gives starts in sectors from the beginning of the disk, for logical partitions too,
    // so offsets inside the chain must already be resolved in the layout.
    EXPECT_EQ(p.offset, t["start"].get<uint64_t>() * 512);
    EXPECT_EQ(p.length, t["size"].get<uint64_t>() * 512);
    EXPECT_EQ(p.mbr_type, std::stoul(t["type"].get<std::string>(), nullptr, 16));
    // The key is present just for bootable partitions, hence the default of false.
    EXPECT_EQ(p.boot_indicator, t.value("bootable", false));
    EXPECT_EQ(p.logical, number >= 5);
    EXPECT_EQ(p.extended, p.mbr_type == 0x05 || p.mbr_type == 0x0F);
    EXPECT_TRUE(p.type_guid.is_null());
  }
  // Table order: the four slots first, then the chain.
  std::vector<int> numbers;
  for (const auto &p : l.partitions)
    numbers.push_back(p.number);
  // Number 4 is missing because the fourth slot is empty; logicals start at 5 all the same.
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 5, 6, 7}));
  EXPECT_TRUE(l.partitions[0].boot_indicator);
  EXPECT_TRUE(l.partitions[1].extended);
  // The container counts with its full 40 MiB, not with the 32 MiB of the logicals in it.
  EXPECT_EQ(l.partitions[1].length, 40 * kMiB);
}

// fdisk is told the sector size of the 4096-byte image (sgdisk and sfdisk assume 512 for
// files); the layout must come out in the same units.
TEST_F(StorageLayoutTest, Gpt4096MatchesFdisk) {
  if (!fixture::have_tool("fdisk"))
    GTEST_SKIP() << "fdisk is not installed";
  Disk d = open(kGpt4k);
  EXPECT_EQ(d.sector_size(), 4096u);
  EXPECT_EQ(d.sector_count(), 64 * kMiB / 4096);
  auto l = d.layout();
  ASSERT_TRUE(l) << l.error().text();
  ASSERT_EQ(l->style, PartitionStyle::Gpt);

  // Lives to the end of the test, so the fdisk run below inherits it.
  ScopedEnv untranslated("LC_ALL", "C"); // the labels below are fdisk's English ones
  auto run =
      fixture::run_tool({"fdisk", "-b", "4096", "-x", "-o",
                         "Device,Start,Sectors,Type-UUID,UUID,Name,Attrs", image("gpt4k.img")});
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string &out = run.output;
  EXPECT_EQ(after(out, "Disklabel type:"), "gpt");
  EXPECT_EQ(plat::format_guid(l->disk_guid, true, false), after(out, "Disk identifier:"));
  EXPECT_EQ(plat::format_guid(l->disk_guid, true, false), kDiskGuid4k);
  EXPECT_EQ(l->first_usable_lba, std::stoull(after(out, "First usable LBA:")));
  EXPECT_EQ(l->last_usable_lba, std::stoull(after(out, "Last usable LBA:")));
  EXPECT_EQ(l->max_partitions, std::stoul(after(out, "Allocated partition entries:")));

  std::istringstream lines(out);
  std::string line, header;
  // Skips the summary; rfind at position 0 tests whether the line starts with "Device".
  while (std::getline(lines, line) && line.rfind("Device", 0) != 0) {
  }
  header = line;
  ASSERT_FALSE(header.empty()) << out;
  // Names may contain spaces and the attributes may be empty, so these two columns are cut by
  // their position under the header and not split into words.
  const size_t name_at = header.find("Name"), attrs_at = header.find("Attrs");
  ASSERT_NE(name_at, std::string::npos);
  ASSERT_NE(attrs_at, std::string::npos);
  size_t row = 0;
  // The table ends at a blank line or at the end of the output.
  while (std::getline(lines, line) && !trim(line).empty()) {
    ASSERT_LT(row, l->partitions.size()) << out;
    const auto &p = l->partitions[row++];
    SCOPED_TRACE(line);
    std::istringstream words(line);
    std::string device, type, uuid;
    uint64_t start = 0, sectors = 0;
    words >> device >> start >> sectors >> type >> uuid;
    EXPECT_EQ(p.number, std::stoi(device.substr(image("gpt4k.img").size())));
    EXPECT_EQ(p.offset, start * 4096);
    EXPECT_EQ(p.length, sectors * 4096);
    EXPECT_EQ(plat::format_guid(p.type_guid, true, false), type);
    EXPECT_EQ(plat::format_guid(p.unique_guid, true, false), uuid);
    // Byte positions match the printed columns because the names in gpt4k_spec are plain ASCII. A
    // line that ends before a column gives "".
    std::string name = line.size() > name_at ? line.substr(name_at, attrs_at - name_at) : "";
    std::string attrs = line.size() > attrs_at ? line.substr(attrs_at) : "";
    EXPECT_EQ(p.name, trim(name));
    EXPECT_EQ(p.attributes, attribute_bits(attrs));
  }
  // Without this a table that was not found would pass, as the loop would have checked nothing.
  EXPECT_EQ(row, 3u);
  EXPECT_EQ(l->partitions[2].attributes, 0x8000000000000001ull);
}

TEST_F(StorageLayoutTest, DiskWithoutTableIsRaw) {
  Layout l = layout_of(kRaw);
  EXPECT_EQ(l.style, PartitionStyle::Raw);
  EXPECT_TRUE(l.partitions.empty());
  EXPECT_EQ(l.max_partitions, 0u);
}

// Windows reads a GPT from its backup when the primary header is damaged; so do we, and the
// layout is the same as the intact twin's.
TEST_F(StorageLayoutTest, DamagedPrimaryHeaderFallsBackToBackup) {
  // gpt.img and backup.img come from the same spec, so the differences are the wiped header bytes
  // and what the tool fills in by itself.
  Layout intact = layout_of(kGpt);
  Layout l = layout_of(kBackupGpt);
  ASSERT_EQ(l.style, PartitionStyle::Gpt);
  EXPECT_EQ(l.disk_guid, intact.disk_guid);
  EXPECT_EQ(l.first_usable_lba, intact.first_usable_lba);
  EXPECT_EQ(l.last_usable_lba, intact.last_usable_lba);
  ASSERT_EQ(l.partitions.size(), intact.partitions.size());
  for (size_t i = 0; i < l.partitions.size(); ++i) {
    EXPECT_EQ(l.partitions[i].offset, intact.partitions[i].offset);
    EXPECT_EQ(l.partitions[i].unique_guid, intact.partitions[i].unique_guid);
    EXPECT_EQ(l.partitions[i].name, intact.partitions[i].name);
  }
}

// The layout query reads through the same fault injection as transfers.
TEST_F(StorageLayoutTest, UnreadableHeaderFailsWithItsError) {
  // Unlike a header that reads but is damaged, one that cannot be read ends the query: the backup
  // in this image is intact, yet the read error is returned and also left in last_error.
  auto l = plat::storage::read_layout(kHeaderFault);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().code, plat::kReadFault);
  EXPECT_EQ(plat::last_error(), plat::kReadFault);
}

TEST_F(StorageDiskTest, SizeSectorsGeometryAndIdentity) {
  // 64 MiB / (255 * 63 * 512) = 67108864 / 8225280 = 8.16, cut to 8; with 4096-byte sectors the
  // divisor is 65802240 and 1 remains. Media type 11 is removable, as kMbr is configured, and 12
  // is fixed. Where no physical sector size is configured it equals the logical one.
  struct Case {
    int disk;
    uint64_t size;
    uint32_t sector, physical;
    uint64_t cylinders; // size / (255 * 63 * sector), worked out by hand
    uint32_t media;
  } cases[] = {
      {kGpt, 64 * kMiB, 512, 4096, 8, 12},
      {kMbr, 64 * kMiB, 512, 512, 8, 11},
      {kGpt4k, 64 * kMiB, 4096, 4096, 1, 12},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("disk " + std::to_string(c.disk));
    Disk d = open(c.disk);
    EXPECT_EQ(d.number(), c.disk);
    EXPECT_EQ(d.size(), c.size);
    EXPECT_EQ(d.sector_size(), c.sector);
    EXPECT_EQ(d.physical_sector_size(), c.physical);
    EXPECT_EQ(d.sector_count(), c.size / c.sector);
    auto g = d.geometry();
    ASSERT_TRUE(g) << g.error().text();
    EXPECT_EQ(g->cylinders, c.cylinders);
    EXPECT_EQ(g->tracks_per_cylinder, 255u);
    EXPECT_EQ(g->sectors_per_track, 63u);
    EXPECT_EQ(g->bytes_per_sector, c.sector);
    EXPECT_EQ(g->media_type, c.media);
  }

  const TestMachine &m = machine_;
  Disk nvme = open(kGpt);
  auto id = nvme.identity();
  EXPECT_EQ(id.model, "Duplora NVMe 64");
  EXPECT_EQ(id.serial, "DN0001");
  EXPECT_EQ(id.firmware_revision, "1.0.7");
  EXPECT_EQ(id.vendor, "Duplora");
  // Compared as a plain number so that the enum cannot drift from the value Windows uses.
  EXPECT_EQ(static_cast<uint32_t>(id.bus), 17u); // BusTypeNvme
  EXPECT_TRUE(id.ssd);
  EXPECT_FALSE(id.removable);
  auto blob = nvme.nvme_identify();
  ASSERT_TRUE(blob);
  EXPECT_EQ(*blob, m.nvme_identify);
  // A disk answers just the identify request of its own kind; the others fail as unsupported
  // instead of returning an empty blob.
  EXPECT_EQ(nvme.ata_identify().error().code, plat::kNotSupported);
  EXPECT_EQ(nvme.smart_data().error().code, plat::kNotSupported);

  Disk usb = open(kMbr);
  id = usb.identity();
  EXPECT_EQ(id.model, "Stick");
  EXPECT_EQ(id.vendor, "Kingfast");
  EXPECT_EQ(static_cast<uint32_t>(id.bus), 7u); // BusTypeUsb
  EXPECT_TRUE(id.removable);
  EXPECT_FALSE(id.ssd);
  EXPECT_EQ(id.usb_vendor_id, 0x0781);
  EXPECT_EQ(id.usb_product_id, 0x5583);
  blob = usb.ata_identify();
  ASSERT_TRUE(blob);
  EXPECT_EQ(*blob, m.ata_identify);
  EXPECT_EQ(usb.nvme_identify().error().code, plat::kNotSupported);

  EXPECT_EQ(static_cast<uint32_t>(open(kGpt4k).identity().bus), 10u); // BusTypeSas
}

TEST_F(StorageDiskTest, GeometryRequestFailsWhenTheMachineSaysSo) {
  Disk d = open(kRaw);
  auto g = d.geometry();
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().code, plat::kInvalidFunction);
  EXPECT_EQ(d.size(), 8 * kMiB); // the rest of the disk still answers
}

TEST_F(StorageDiskTest, NumbersOutsideTheMachineAreRefused) {
  // Two kinds of refusal: -1, 256 and 300 lie outside the valid range 0-255, while 7 and 255 are
  // valid numbers without a disk here.
  struct Case {
    int number;
    uint32_t code;
  } cases[] = {{-1, plat::kInvalidParameter},
               {256, plat::kInvalidParameter},
               {300, plat::kInvalidParameter},
               {kDiskCount, plat::kFileNotFound},
               {255, plat::kFileNotFound}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.number);
    auto d = Disk::open(c.number);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().code, c.code);
    EXPECT_NE(d.error().what.find(std::to_string(c.number)), std::string::npos) << d.error().what;
    EXPECT_EQ(plat::last_error(), c.code);
  }
}

TEST_F(StorageDiskTest, MissingImageNamesThePath) {
  // The absent image does not keep the machine from loading; the error comes when the disk is
  // opened or its layout is read.
  auto d = Disk::open(kMissing);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code, plat::kFileNotFound);
  EXPECT_NE(d.error().what.find("missing.img"), std::string::npos) << d.error().what;
  auto l = plat::storage::read_layout(kMissing);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().code, plat::kFileNotFound);
}

TEST_F(StorageDiskTest, OpensByPhysicalDrivePath) {
  auto d = Disk::open_path("\\\\.\\PHYSICALDRIVE1");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->number(), kMbr);
  EXPECT_EQ(d->identity().model, "Stick");
  // The leading zero makes this no drive path at all, while PhysicalDrive9 below is well formed
  // but has no disk; both give the same error.
  auto bad = Disk::open_path("\\\\.\\PhysicalDrive01");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, plat::kFileNotFound);
  auto far = Disk::open_path("\\\\.\\PhysicalDrive9");
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().code, plat::kFileNotFound);
}

// The handle is closed exactly once, by whichever object holds it last.
TEST_F(StorageDiskTest, HandleFollowsMovesAndClosesOnce) {
  int fd = -1;
  {
    Disk a = open(kGpt);
    fd = a.fd();
    ASSERT_GE(fd, 0);
    Disk b = std::move(a);
    EXPECT_EQ(a.fd(), -1); // NOLINT(bugprone-use-after-move): the moved-from state is tested
    EXPECT_EQ(b.fd(), fd);
    std::vector<uint8_t> sector(512);
    EXPECT_TRUE(b.read(0, sector));
    // The moved-from object refuses to read instead of using a descriptor it no longer owns.
    EXPECT_FALSE(a.read(0, sector));
    // A second open disk is needed for move assignment, where the target must close its own
    // descriptor before it takes over the new one.
    Disk c = open(kMbr);
    int other = c.fd();
    c = std::move(b);
    EXPECT_EQ(c.fd(), fd);
    // F_GETFD gives -1 for a descriptor that is not open. Nothing is opened between the move and
    // this check, so the number cannot have been reused.
    EXPECT_EQ(fcntl(other, F_GETFD), -1); // the handle c held before was closed
    EXPECT_GE(fcntl(fd, F_GETFD), 0);
  }
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(StorageIoTest, TransfersMustBeWholeSectorsInsideTheDisk) {
  // Sector alignment is checked against the disk's own size, so 512 bytes are too few on the
  // 4096-byte disk. UINT64_MAX - 511 is a multiple of 512, and adding 512 gives 0; a plain offset
  // + length test would take it for a valid range.
  struct Case {
    int disk;
    uint64_t offset;
    size_t length;
    uint32_t code; // 0: succeeds
  } cases[] = {
      {kMbr, 0, 512, 0},
      {kMbr, 64 * kMiB - 512, 512, 0},
      {kMbr, 64 * kMiB - 512, 1024, plat::kSectorNotFound},
      {kMbr, 64 * kMiB, 512, plat::kSectorNotFound},
      {kMbr, UINT64_MAX - 511, 512, plat::kSectorNotFound}, // offset + length wraps
      {kMbr, 256, 512, plat::kInvalidParameter},
      {kMbr, 512, 100, plat::kInvalidParameter},
      {kGpt4k, 512, 4096, plat::kInvalidParameter},
      {kGpt4k, 4096, 512, plat::kInvalidParameter},
      {kGpt4k, 64 * kMiB - 4096, 4096, 0},
      {kGpt4k, 64 * kMiB - 4096, 8192, plat::kSectorNotFound},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("disk " + std::to_string(c.disk) + " at " + std::to_string(c.offset) + " +" +
                 std::to_string(c.length));
    Disk d = open(c.disk);
    std::vector<uint8_t> buffer(c.length);
    auto st = d.read(c.offset, buffer);
    EXPECT_EQ(st ? 0u : st.error().code, c.code);
    if (!st) {
      EXPECT_EQ(plat::last_error(), c.code);
    }
  }
  // A write past the end must not grow the image.
  Disk w = open(kMbr, for_writing());
  std::vector<uint8_t> sector(512, 0xEE);
  auto st = w.write(64 * kMiB, sector);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, plat::kSectorNotFound);
  EXPECT_EQ(fs::file_size(image("mbr.img")), 64 * kMiB);
}

// A read touching the fault range fails with the configured error; the sectors around it
// still read what was written there.
TEST_F(StorageIoTest, ReadFaultFailsOnlyItsRange) {
  // Sixteen sectors from LBA 96, so the data surrounds the fault range 100-103 with four good
  // sectors before it and eight after it.
  const std::vector<uint8_t> data = pattern(16 * 512, 0x5A); // LBA 96-111
  {
    Disk w = open(kMbr, for_writing());
    ASSERT_TRUE(w.write(96 * 512, data));
  }
  Disk d = open(kMbr);
  std::vector<uint8_t> before(4 * 512), after(8 * 512), one(512);
  ASSERT_TRUE(d.read(96 * 512, before));
  EXPECT_TRUE(std::equal(before.begin(), before.end(), data.begin()));
  ASSERT_TRUE(d.read(104 * 512, after));
  EXPECT_TRUE(std::equal(after.begin(), after.end(), data.begin() + 8 * 512));

  // 99 reads two sectors and touches the range with its second one; 100 and 103 are its first and
  // last sector, read singly.
  for (uint64_t lba : {99, 100, 103}) {
    std::vector<uint8_t> two(2 * 512);
    auto st = d.read(lba * 512, (lba == 99) ? std::span<uint8_t>(two) : std::span<uint8_t>(one));
    ASSERT_FALSE(st) << "LBA " << lba;
    EXPECT_EQ(st.error().code, plat::kCrc);
    EXPECT_EQ(plat::last_error(), plat::kCrc);
  }
  // A long read spanning the range fails as a whole.
  std::vector<uint8_t> span(32 * 512);
  // LBA 90-121 contains the whole fault range, with good sectors on both sides.
  EXPECT_FALSE(d.read(90 * 512, span));
  // Faults are by operation: writing the range is fine.
  Disk w = open(kMbr, for_writing());
  // LBA 100 lies four sectors into the data, so the subspan puts the same bytes back where they
  // belong.
  EXPECT_TRUE(w.write(100 * 512, std::span<const uint8_t>(data).subspan(4 * 512, 512)));
}

TEST_F(StorageIoTest, WriteFaultLeavesTheDiskUnchanged) {
  // Known bytes in LBA 199-202, put there past the fault injection.
  const std::vector<uint8_t> old = pattern(4 * 512, 0x10);
  // Done before the disk is opened; the fault on LBA 200-201 would refuse this through Disk.
  overwrite(image("mbr.img"), 199 * 512, old);
  Disk w = open(kMbr, for_writing());
  const std::vector<uint8_t> fresh = pattern(2 * 512, 0x99);
  auto st = w.write(199 * 512, fresh); // LBA 199-200 touches the fault
  // LBA 199 is outside the fault but belongs to the failed transfer, so it must keep its old bytes
  // as well: no part of the write may reach the image.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, plat::kWriteFault);
  EXPECT_EQ(plat::last_error(), plat::kWriteFault);
  EXPECT_FALSE(w.write(201 * 512, std::span<const uint8_t>(fresh).subspan(0, 512)));
  std::vector<uint8_t> back(4 * 512);
  // The fault is for writes alone, so the range can be read back.
  ASSERT_TRUE(w.read(199 * 512, back));
  EXPECT_EQ(back, old);
  // Just past the range writes.
  ASSERT_TRUE(w.write(202 * 512, std::span<const uint8_t>(fresh).subspan(0, 512)));
  ASSERT_TRUE(w.read(202 * 512, std::span<uint8_t>(back).subspan(0, 512)));
  EXPECT_TRUE(std::equal(fresh.begin(), fresh.begin() + 512, back.begin()));
}

// As on Windows: the write-protected disk opens for writing and each write fails with 19.
TEST_F(StorageIoTest, WriteProtectedDiskRefusesWrites) {
  auto d = Disk::open(kRaw, for_writing());
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_TRUE(d->writable());
  // The image itself is never opened writable, so nothing can slip a write past the check.
  EXPECT_EQ(fcntl(d->fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
  std::vector<uint8_t> sector(512, 0xAB);
  auto st = d->write(4096, sector);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, plat::kWriteProtect);
  // Filled with 0xFF so that a read that succeeds without filling the buffer does not pass for
  // zeros.
  std::vector<uint8_t> back(512, 0xFF);
  ASSERT_TRUE(d->read(4096, back));
  EXPECT_EQ(back, std::vector<uint8_t>(512, 0)); // the sparse image still reads zeros
}

TEST_F(StorageIoTest, ReadHandleRefusesWriteAndFlush) {
  Disk d = open(kMbr);
  EXPECT_FALSE(d.writable());
  std::vector<uint8_t> sector(512);
  auto st = d.write(0, sector);
  ASSERT_FALSE(st);
  // The handle lacks write access, which is a different error from the write protection of the
  // disk in the test above; flush needs write access too.
  EXPECT_EQ(st.error().code, plat::kAccessDenied);
  auto fl = d.flush();
  ASSERT_FALSE(fl);
  EXPECT_EQ(fl.error().code, plat::kAccessDenied);
}

TEST_F(StorageIoTest, WriteThroughReachesTheFileAndFlushes) {
  const std::vector<uint8_t> data = pattern(8 * 512, 0x3C);
  {
    Disk d = open(kMbr, for_writing(true));
    // Write-through shows as O_DSYNC on the descriptor, which makes each write wait for the data
    // to reach the storage. The plain handle opened below, while this one is still open, must not
    // have it.
    EXPECT_NE(fcntl(d.fd(), F_GETFL) & O_DSYNC, 0);
    ASSERT_TRUE(d.write(300 * 512, data));
    ASSERT_TRUE(d.flush());
    Disk plain = open(kMbr, for_writing());
    EXPECT_EQ(fcntl(plain.fd(), F_GETFL) & O_DSYNC, 0);
  }
  // Read back with plain file I/O, not through the class under test.
  std::ifstream in(image("mbr.img"), std::ios::binary);
  in.seekg(300 * 512);
  std::vector<uint8_t> back(data.size());
  in.read(reinterpret_cast<char *>(back.data()), static_cast<std::streamsize>(back.size()));
  EXPECT_EQ(back, data);
}

// Prefetching and starting the write-back of a range are hints: the bytes stay as written, a
// read handle may prefetch but not write back (refused as a flush is), and a write-protected
// disk has nothing to write.
TEST_F(StorageIoTest, PrefetchAndWritebackKeepTheBytes) {
  const std::vector<uint8_t> data = pattern(16 * 512, 0x5D);
  {
    Disk d = open(kMbr, for_writing());
    ASSERT_TRUE(d.write(400 * 512, data));
    ASSERT_TRUE(d.start_writeback(400 * 512, data.size()));
    // An empty range is accepted as nothing to do.
    ASSERT_TRUE(d.start_writeback(0, 0));
    ASSERT_TRUE(d.flush());
  }
  std::ifstream in(image("mbr.img"), std::ios::binary);
  in.seekg(400 * 512);
  std::vector<uint8_t> back(data.size());
  in.read(reinterpret_cast<char *>(back.data()), static_cast<std::streamsize>(back.size()));
  EXPECT_EQ(back, data);

  Disk reader = open(kMbr);
  EXPECT_TRUE(reader.prefetch(400 * 512, data.size()));
  // Starts in the last sector and asks for seven more beyond it. A read of that range would fail
  // with kSectorNotFound, but a hint is cut to the disk.
  EXPECT_TRUE(reader.prefetch(reader.size() - 512, 4096)); // clipped at the end
  std::vector<uint8_t> again(data.size());
  ASSERT_TRUE(reader.read(400 * 512, again));
  EXPECT_EQ(again, data);
  auto refused = reader.start_writeback(0, 512);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, plat::kAccessDenied);
  // The handle was opened for writing, so this succeeds on the protected disk, where a write
  // itself would be refused.
  EXPECT_TRUE(open(kRaw, for_writing()).start_writeback(0, 512));
}

// The extended chain of an MBR counts in 4096-byte sectors too; the placements are those
// fdisk reports for the image it made.
TEST(StorageLayout4kTest, MbrChainWith4096ByteSectors) {
  fs::path dir = fixture::fresh_dir("storage_mbr4k");
  fixture::DiskImageSpec spec = mbr_spec();
  spec.sector_size = 4096;
  spec.mbr_signature = 0x0BADF00D;
  // Uses type 0f for the container where mbr_spec uses 05, so both kinds of extended partition are
  // covered.
  spec.partitions = {mbr_part(1, 8, "07", true), mbr_part(10, 40, "0f"),
                     mbr_part(11, 8, "07", false, true), mbr_part(20, 12, "83", false, true)};
  // The placements it returns are the expected values in the loop below.
  auto placed = fixture::make_disk_image(dir / "mbr4k.img", spec);
  ASSERT_TRUE(placed) << placed.error().text();
  std::ofstream(dir / "machine.json")
      << R"({"disks": [{"image": "mbr4k.img", "sector_size": 4096}]})";
  MachineEnv env(dir);
  auto l = plat::storage::read_layout(0);
  ASSERT_TRUE(l) << l.error().text();
  ASSERT_EQ(l->style, PartitionStyle::Mbr);
  EXPECT_EQ(l->mbr_signature, 0x0BADF00Du);
  ASSERT_EQ(l->partitions.size(), placed->size());
  for (size_t i = 0; i < placed->size(); ++i) {
    const auto &want = (*placed)[i];
    const auto &got = l->partitions[i];
    SCOPED_TRACE(want.number);
    EXPECT_EQ(got.number, want.number);
    EXPECT_EQ(got.offset, want.offset);
    EXPECT_EQ(got.length, want.length);
    EXPECT_EQ(got.logical, want.number >= 5);
  }
  EXPECT_TRUE(l->partitions[0].boot_indicator);
  EXPECT_TRUE(l->partitions[1].extended);
  EXPECT_EQ(l->partitions[1].mbr_type, 0x0F);
  EXPECT_EQ(l->partitions[3].mbr_type, 0x83);
  // 20 MiB is sector 5120 at 4096 bytes; a chain counted in 512-byte units would put it at 2.5
  // MiB.
  EXPECT_EQ(l->partitions[3].offset, 20 * kMiB);
}

// An image replaced by a link to a file outside the machine folder after the machine was read
// is refused when opened.
TEST(StorageSafetyTest, ImageLinkedOutsideTheFolderIsRefused) {
  fs::path dir = fixture::fresh_dir("storage_outside");
  fs::path outside = fixture::fresh_dir("storage_outside_target") / "real.img";
  { std::ofstream(outside, std::ios::binary) << std::string(4096, 'x'); }
  std::ofstream(dir / "machine.json") << R"({"disks": [{"image": "disk0.img"}]})";
  MachineEnv env(dir);
  // Also makes the machine load now, while disk0.img does not exist yet. The link is created
  // afterwards, so the check has to happen when the disk is opened.
  ASSERT_EQ(plat::storage::disk_count(), 1);
  fs::create_symlink(outside, dir / "disk0.img");
  auto d = Disk::open(0);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code, plat::kAccessDenied);
  EXPECT_NE(d.error().what.find("outside"), std::string::npos) << d.error().what;
}

TEST(StoragePathTest, PhysicalDrivePaths) {
  // Accepted are the prefix \\.\PhysicalDrive in either case and a number from 0 to 255 without
  // sign, leading zero or anything after it, a blank or backslash included.
  struct Case {
    const char *path;
    std::optional<int> number;
  } cases[] = {
      {"\\\\.\\PhysicalDrive0", 0},
      {"\\\\.\\PhysicalDrive3", 3},
      {"\\\\.\\physicaldrive12", 12},
      {"\\\\.\\PHYSICALDRIVE255", 255},
      {"\\\\.\\PhysicalDrive256", std::nullopt},
      {"\\\\.\\PhysicalDrive1000", std::nullopt},
      {"\\\\.\\PhysicalDrive", std::nullopt},
      {"\\\\.\\PhysicalDrive-1", std::nullopt},
      {"\\\\.\\PhysicalDrive+1", std::nullopt},
      {"\\\\.\\PhysicalDrive01", std::nullopt},
      {"\\\\.\\PhysicalDrive1 ", std::nullopt},
      {"\\\\.\\PhysicalDrive1\\", std::nullopt},
      {"\\\\.\\PhysicalDrive1x", std::nullopt},
      {"\\\\?\\PhysicalDrive1", std::nullopt},
      {"\\\\.\\PhysicalDisk1", std::nullopt},
      {"PhysicalDrive1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &c : cases)
    EXPECT_EQ(plat::storage::parse_physical_drive_path(c.path), c.number) << c.path;
}

TEST(StoragePathTest, VolumePaths) {
  struct Case {
    const char *path;
    std::optional<char> letter;
  } cases[] = {
      {"\\\\.\\C:", 'C'},           {"\\\\.\\z:", 'Z'},          {"\\\\.\\C:\\", std::nullopt},
      {"\\\\.\\C", std::nullopt},   {"\\\\.\\1:", std::nullopt}, {"C:", std::nullopt},
      {"\\\\.\\CD:", std::nullopt}, {"\\\\?\\C:", std::nullopt}, {"", std::nullopt},
  };
  for (const auto &c : cases)
    EXPECT_EQ(plat::storage::parse_volume_path(c.path), c.letter) << c.path;
}

TEST(StorageMachineTest, NoDisksWhenTheMachineCannotBeLoaded) {
  fs::path dir = fixture::fresh_dir("storage_broken_machine");
  // An image path that leads out of the folder makes the whole machine invalid. The count is then
  // 0, but opening a disk reports invalid data and not a missing disk.
  std::ofstream(dir / "machine.json") << R"({"disks": [{"image": "../escape.img"}]})";
  MachineEnv env(dir);
  EXPECT_EQ(plat::storage::disk_count(), 0);
  auto d = Disk::open(0);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code, plat::kInvalidData) << d.error().text();
}

// A slow disk of a sample machine: each write takes its machine time per MiB (at least a
// millisecond), each flush its own; on a machine whose waits are instant the clock moves on.
TEST(StorageSlowDiskTest, WritesAndFlushesTakeMachineTime) {
  fs::path dir = fixture::fresh_dir("storage_slow_disk");
  { std::ofstream(dir / "disk0.img", std::ios::binary) << std::string(8 << 20, '\0'); }
  std::ofstream(dir / "machine.json") << R"({"time_scale": 0, "disks": [{"image": "disk0.img",
      "write_ms_per_mib": 100, "flush_ms": 700}]})";
  MachineEnv env(dir);
  auto d = Disk::open(0, for_writing());
  ASSERT_TRUE(d) << d.error().text();
  // 2 MiB at 100 ms per MiB take 200 ms. One sector would take 100 / 2048, about 0.05 ms, and is
  // raised to the minimum of 1 ms. The steps are stored as functions so that the clock can be read
  // right before each one.
  struct Case {
    const char *what;
    std::function<bool()> step;
    uint64_t ms;
  } cases[] = {
      {"2 MiB written", [&] { return d->write(0, std::vector<uint8_t>(2 << 20, 1)).ok(); }, 200},
      {"one sector written", [&] { return d->write(0, std::vector<uint8_t>(512, 2)).ok(); }, 1},
      {"a flush", [&] { return d->flush().ok(); }, 700},
  };
  for (const Case &c : cases) {
    const uint64_t before = plat::tick_count_ms();
    EXPECT_TRUE(c.step()) << c.what;
    const uint64_t took = plat::tick_count_ms() - before;
    // A lower bound, since real time may pass on top of the machine time.
    EXPECT_GE(took, c.ms) << c.what;
  }
}

} // namespace
