// Tests of the boot files' folder copy on a test machine's folder volumes: folders made along a
// path, files and sub-folders copied over older ones, links of the source not followed, and a
// missing source folder copying nothing.
#include "duplora/copyrun/boot_files.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "testing/disk_image.h"
#include "testing/machine_folder.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(BootFiles, FoldersAreCopiedWithoutFollowingLinks) {
  const fs::path dir = fixture::fresh_dir("boot_files_copy");
  fs::create_directories(dir / "c" / "Windows" / "Boot" / "EFI" / "en-US");
  fs::create_directories(dir / "e");
  std::ofstream(dir / "c" / "Windows" / "Boot" / "EFI" / "bootmgfw.efi") << "manager";
  std::ofstream(dir / "c" / "Windows" / "Boot" / "EFI" / "en-US" / "bootmgfw.efi.mui") << "mui";
  std::ofstream(dir / "secret.txt") << "host file";
  fs::create_symlink(dir / "secret.txt", dir / "c" / "Windows" / "Boot" / "EFI" / "link.txt");
  plat::Machine machine;
  machine.time_scale = 0;
  for (auto [letter, folder] : {std::pair{'C', "c"}, std::pair{'E', "e"}}) {
    plat::VolumeSpec volume;
    volume.letter = letter;
    volume.folder = dir / folder;
    machine.volumes.push_back(volume);
  }
  ASSERT_TRUE(fixture::write_machine_folder(dir, machine).ok());
  fixture::OnMachine on(dir);

  ASSERT_EQ(CreateDirectoryPath("E:\\EFI\\Microsoft\\Boot"), 1);
  EXPECT_TRUE(fs::is_directory(dir / "e" / "EFI" / "Microsoft" / "Boot"));
  std::ofstream(dir / "e" / "EFI" / "Microsoft" / "Boot" / "bootmgfw.efi") << "older";

  EXPECT_EQ(CopyDirFiles("C:\\Windows\\Boot\\EFI", "E:\\EFI\\Microsoft\\Boot\\"), 0);
  EXPECT_EQ(Read(dir / "e" / "EFI" / "Microsoft" / "Boot" / "bootmgfw.efi"), "manager");
  EXPECT_EQ(Read(dir / "e" / "EFI" / "Microsoft" / "Boot" / "en-US" / "bootmgfw.efi.mui"), "mui");
  EXPECT_FALSE(fs::exists(dir / "e" / "EFI" / "Microsoft" / "Boot" / "link.txt"));

  EXPECT_EQ(CopyDirFiles("C:\\Windows\\Boot\\Fonts", "E:\\EFI\\Microsoft\\Boot\\Fonts"), 0);
  EXPECT_FALSE(fs::exists(dir / "e" / "EFI" / "Microsoft" / "Boot" / "Fonts"));

  // Every file below the folder, by its path on the volume; links and missing folders add none.
  std::vector<std::string> files = {"kept"};
  ListFolderFiles("C:\\Windows\\Boot", files);
  std::sort(files.begin() + 1, files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"kept", "C:\\Windows\\Boot\\EFI\\bootmgfw.efi",
                                             "C:\\Windows\\Boot\\EFI\\en-US\\bootmgfw.efi.mui"}));
  ListFolderFiles("C:\\Windows\\Boot\\Fonts", files);
  EXPECT_EQ(files.size(), 3u);
}

} // namespace
