// Tests of clearing a disk's partition tables: every table kind and both GPT copies go, checked
// with fdisk and sgdisk; a write that fails is reported and the check finds the table left.
#include "platform/table_wipe.h"

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"
#include "testing/machine_folder.h"

namespace fs = std::filesystem;
using plat::storage::Disk;
using plat::storage::OpenOptions;

namespace {

constexpr uint64_t kMiB = 1 << 20;

// Answers whether the 8-byte GPT signature lies at this byte offset of the image. A read that runs
// past the end of the file fails the stream and so counts as no header.
bool gpt_header_at(const fs::path &image, uint64_t offset) {
  std::ifstream in(image, std::ios::binary);
  char sig[8] = {};
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(sig, 8);
  return in && std::memcmp(sig, "EFI PART", 8) == 0;
}

fixture::PartitionSpec part(uint64_t mib, const char *type) {
  fixture::PartitionSpec p;
  p.size_mib = mib;
  p.type = type;
  return p;
}

TEST(TableWipe, EveryTableAndBothGptCopiesGo) {
  const fs::path dir = fixture::fresh_dir("table_wipe");
  struct Case {
    const char *what;
    fixture::TableStyle style;
    uint32_t sector_size;
    uint64_t grow_to_mib; // 0: as made
  } cases[] = {
      {"GPT", fixture::TableStyle::Gpt, 512, 0},
      // An image written onto a larger stick keeps its backup GPT in the middle of the disk,
      // where the primary header says it is.
      {"GPT of a smaller image", fixture::TableStyle::Gpt, 512, 96},
      {"GPT with 4096-byte sectors", fixture::TableStyle::Gpt, 4096, 0},
      {"MBR", fixture::TableStyle::Mbr, 512, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path image = dir / "d0.img";
    fixture::DiskImageSpec spec;
    spec.style = c.style;
    spec.size_mib = 48;
    spec.sector_size = c.sector_size;
    spec.partitions = c.style == fixture::TableStyle::Gpt
                          ? std::vector{part(8, "ef00"), part(16, "0700")}
                          : std::vector{part(8, "0c"), part(16, "07")};
    DUPLORA_ASSERT_FIXTURE(fixture::make_disk_image(image, spec));
    // The backup GPT header is in the last sector: 48 MiB is 50331648 bytes, so it starts at
    // 50331136 with 512-byte sectors and at 50327552 with 4096-byte ones. It is worked out from
    // the size before growing, so it still points at the old copy once the image is 96 MiB long.
    const uint64_t old_backup = spec.size_mib * kMiB - c.sector_size;
    if (c.grow_to_mib)
      fs::resize_file(image, c.grow_to_mib * kMiB);
    // Shows that the offset is right before the wipe; without this, finding no header there
    // afterwards would prove nothing.
    ASSERT_EQ(c.style == fixture::TableStyle::Gpt, gpt_header_at(image, old_backup));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the machine is set up from the folder.
    std::ofstream(dir / "machine.json")
        << R"({"disks": [{"image": "d0.img", "sector_size": )" << c.sector_size << "}]}";
    fixture::OnMachine on(dir);

    auto disk = Disk::open(0, OpenOptions{.write = true});
    ASSERT_TRUE(disk.ok()) << disk.error().text();
    // The check has to fail here first, or its success after the wipe would mean nothing.
    EXPECT_FALSE(plat::storage::check_tables_cleared(*disk).ok()) << "the table is there";
    const auto cleared = plat::storage::clear_partition_tables(*disk);
    ASSERT_TRUE(cleared.ok()) << cleared.error().text();
    EXPECT_TRUE(plat::storage::check_tables_cleared(*disk).ok());
    EXPECT_FALSE(gpt_header_at(image, old_backup));

    // An image file has no sector size of its own, so fdisk must be told it, or it would look for
    // a 4096-byte GPT header at the wrong offset.
    const auto listed =
        fixture::run_tool({"fdisk", "-l", "-b", std::to_string(c.sector_size), image.string()});
    EXPECT_EQ(listed.output.find("Disklabel type"), std::string::npos) << listed.output;
    // sgdisk takes an image file to have 512-byte sectors, so it can't judge the 4096-byte case.
    if (c.sector_size == 512) {
      const auto printed = fixture::run_tool({"sgdisk", "-p", image.string()});
      EXPECT_NE(printed.output.find("Creating new GPT entries"), std::string::npos)
          << printed.output;
      EXPECT_EQ(printed.output.find("Found valid GPT"), std::string::npos) << printed.output;
      EXPECT_EQ(printed.output.find("EFI system"), std::string::npos) << printed.output;
    }
  }
}

// A disk that refuses the write keeps its table, and the wipe says so.
TEST(TableWipe, FailedWriteIsReported) {
  const fs::path dir = fixture::fresh_dir("table_wipe_fault");
  fixture::DiskImageSpec spec;
  spec.size_mib = 16;
  spec.partitions = {part(8, "0700")};
  DUPLORA_ASSERT_FIXTURE(fixture::make_disk_image(dir / "d0.img", spec));
  // With 512-byte sectors the 128 GPT entries of 128 bytes fill 32 sectors, LBA 2 to 33, so the
  // fault sits on the last sector of the primary table. Error 21 has to come back as kNotReady.
  std::ofstream(dir / "machine.json")
      << R"({"disks": [{"image": "d0.img", "faults": [{"op": "write", "first_lba": 33,)"
      << R"( "last_lba": 33, "error": 21}]}]})";
  fixture::OnMachine on(dir);
  auto disk = Disk::open(0, OpenOptions{.write = true});
  ASSERT_TRUE(disk.ok()) << disk.error().text();
  const auto cleared = plat::storage::clear_partition_tables(*disk);
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error().code, plat::kNotReady) << "the disk's own error";
  // sgdisk -v checks both headers and their checksums, so the failed wipe must not have changed
  // either copy by the time it gives up.
  const auto verify = fixture::run_tool({"sgdisk", "-v", (dir / "d0.img").string()});
  EXPECT_NE(verify.output.find("No problems found"), std::string::npos) << verify.output;
}

} // namespace
