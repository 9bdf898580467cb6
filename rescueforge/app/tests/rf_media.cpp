// Test media for the boot-media maker's outputs.
#include "rescueforge/app/tests/rf_media.h"

#include <fstream>
#include <system_error>

#include "testing/disk_image.h"
#include "testing/file_digest.h"

namespace rftest {

namespace fs = std::filesystem;

// Puts on disk the input files that media tests work on: filler bytes for the plain files, and a
// real FAT image built by running outside tools. Both makers report through a bool that the caller
// has to check. Here the result is that of the final resize, which also fails when boot.wim could
// not be created.
bool MakeMediaFolder(const fs::path &media, uint64_t bootWimBytes) {
  std::error_code ec;
  fs::create_directories(media / "Boot", ec);
  fs::create_directories(media / "EFI" / "Boot", ec);
  fs::create_directories(media / "sources", ec);
  std::ofstream(media / "bootmgr", std::ios::binary) << std::string(4096, 'B');
  std::ofstream(media / "bootmgr.efi", std::ios::binary) << std::string(2048, 'E');
  std::ofstream(media / "Boot" / "boot.sdi", std::ios::binary) << std::string(8192, 'S');
  std::ofstream(media / "EFI" / "Boot" / "bootx64.efi", std::ios::binary) << std::string(3000, 'X');
  {
    std::ofstream wim(media / "sources" / "boot.wim", std::ios::binary);
    wim << "MSWIM\0\0\0";
  }
  // The inner scope has closed the stream, so the signature is written before the size changes;
  // growing the file fills the rest with zeros.
  fs::resize_file(media / "sources" / "boot.wim", bootWimBytes, ec);
  return !ec;
}

bool MakeBootFiles(const fs::path &folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::ofstream(folder / "etfsboot.com", std::ios::binary) << std::string(4096, '\xEB');
  const fs::path efi = folder / "efisys.bin";
  // mkfs.fat -C creates the image itself and refuses a file that already exists.
  fs::remove(efi, ec);
  const fs::path loader = folder / "BOOTX64.EFI";
  std::ofstream(loader, std::ios::binary) << std::string(5000, 'L');
  if (fixture::run_tool({fixture::find_tool("mkfs.fat").string(), "-C", efi.string(), "1440"})
          .status != 0)
    return false;
  // The parent directory has to exist before its child is made.
  for (const char *dir : {"::/EFI", "::/EFI/BOOT"})
    if (fixture::run_tool({"mmd", "-i", efi.string(), dir}).status != 0)
      return false;
  return fixture::run_tool(
             {"mcopy", "-i", efi.string(), loader.string(), "::/EFI/BOOT/BOOTX64.EFI"})
             .status == 0;
}

std::string FileSha256(const fs::path &file) { return fixture::sha256_file(file); }

} // namespace rftest
