// libFuzzer target for the MBR, EBR and GPT parsers: the input becomes the first and last
// sectors of a small disk of a test machine, which the partition-table layer and the disk
// reader then load.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "duplora/diskmodel/partition_tables.h"
#include "duplora/diskmodel/physical_disk_reader.h"
#include "duplora/app/log.h"
#include "platform/machine.h"
#include "testing/machine_folder.h"

namespace {

constexpr uint64_t kDiskBytes = 1 << 20;
constexpr size_t kHeadBytes = 64 * 512; // sector 0, the GPT header, its array and some EBRs

std::filesystem::path Setup() {
  static std::filesystem::path image = [] {
    auto dir = std::filesystem::temp_directory_path() /
               ("partition_table_fuzz." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto img = dir / "disk0.img";
    std::ofstream(img, std::ios::binary).close();
    std::filesystem::resize_file(img, kDiskBytes);
    plat::Machine machine;
    machine.time_scale = 0;
    machine.disks.push_back(fixture::machine_disk(img, "Fuzz", "F0", plat::BusType::Sata));
    (void)fixture::write_machine_folder(dir, machine);
    setenv("DUPLORA_MACHINE", dir.c_str(), 1);
    plat::reset_machine();
    g_LogEnabled = 0;
    return img;
  }();
  return image;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const auto image = Setup();
  {
    std::vector<uint8_t> disk(kDiskBytes, 0);
    const size_t head = size < kHeadBytes ? size : kHeadBytes;
    std::copy(data, data + head, disk.begin());
    // What is left lands in the last sectors, where a backup GPT lives.
    const size_t tail = size - head < kHeadBytes ? size - head : kHeadBytes;
    std::copy(data + head, data + head + tail, disk.end() - static_cast<long>(tail));
    std::ofstream(image, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(disk.data()), static_cast<long>(disk.size()));
  }
  DiskHandle handle = OpenPhysicalDrive(0);
  if (handle != nullptr) {
    LoadDiskPartitionTable(handle);
    std::vector<uint8_t> header(kGptHeaderBytes), entries(kGptArrayBytes);
    ReadGptHeader(handle, header.data(), entries.data());
    FindPartitionEntryByStart(handle, 2048);
    ClosePhysicalDrive(handle);
  }
  CLogicDiskInfo disk;
  disk.Initialize(0);
  disk.CheckPartitionLayout();
  std::vector<std::unique_ptr<CLogicPartitionInfo>> layout;
  disk.BuildLayoutWithGaps(layout);
  return 0;
}
