// duplora-fixture: builds the demo's sample machine and shows what the suite sees of a machine.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/guid.h"
#include "platform/letters.h"
#include "platform/machine.h"
#include "platform/main_guard.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "testing/disk_image.h"
#include "testing/machine_folder.h"
#include "testing/volumes.h"

namespace fs = std::filesystem;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: duplora-fixture sample-machine [--windows-build] DIR\n"
               "       duplora-fixture show [DIR | --host]   (default: $DUPLORA_MACHINE)\n");
  return 2;
}

int failed(const std::string &what, const plat::Error &error) {
  std::fprintf(stderr, "duplora-fixture: %s: %s\n", what.c_str(), error.text().c_str());
  // A missing facility (FUSE, a loop device) is not the fixture's fault: say so apart.
  return error.code == plat::kNotSupported ? 3 : 1;
}

// Left in every folder this program makes a machine in. Only a folder holding it is ever
// emptied: the argument could name any folder, and the files in it are not ours to delete.
constexpr const char *kMadeHere = ".duplora-fixture";

// Makes DIR ready for a new sample machine: a new or empty folder is taken; a folder this
// program made before is emptied; any other folder with files in it is refused untouched.
bool prepare_machine_folder(const fs::path &dir) {
  std::error_code ec;
  const auto status = fs::status(dir, ec);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) {
      std::fprintf(stderr, "duplora-fixture: %s is not a folder\n", dir.c_str());
      return false;
    }
    const bool ours = fs::is_regular_file(fs::symlink_status(dir / kMadeHere, ec));
    if (!ours && !fs::is_empty(dir, ec)) {
      std::fprintf(stderr,
                   "duplora-fixture: %s holds files this program did not make; not replacing "
                   "it (give a new or empty folder)\n",
                   dir.c_str());
      return false;
    }
    // Entries are removed one by one, so a folder named through a symbolic link stays.
    std::vector<fs::path> entries;
    for (const auto &entry : fs::directory_iterator(dir, ec))
      entries.push_back(entry.path());
    for (const auto &entry : entries)
      if (!ec)
        fs::remove_all(entry, ec);
    if (ec) {
      std::fprintf(stderr, "duplora-fixture: cannot clear %s: %s\n", dir.c_str(),
                   ec.message().c_str());
      return false;
    }
  } else if (!fs::create_directories(dir, ec) && ec) {
    std::fprintf(stderr, "duplora-fixture: cannot make %s: %s\n", dir.c_str(),
                 ec.message().c_str());
    return false;
  }
  // Marked before anything is built, so that a run that failed half way can be repeated.
  std::ofstream mark(dir / kMadeHere);
  mark << "A sample machine made by duplora-fixture; the next sample-machine run here "
          "replaces all of this folder.\n";
  if (!mark.flush()) {
    std::fprintf(stderr, "duplora-fixture: cannot write in %s\n", dir.c_str());
    return false;
  }
  return true;
}

fixture::PartitionSpec partition(uint64_t mib, const char *type, const char *name,
                                 const char *guid) {
  fixture::PartitionSpec p;
  p.size_mib = mib;
  p.type = type;
  p.name = name;
  p.unique_guid = guid;
  return p;
}

// Turns the sample machine into one of the Windows build: the running system on a disk of its
// own (disk 2, its NTFS volume C: with a Windows folder and room for the source protection's
// temporary file), the source's volumes without drive letters (protecting a lettered live
// volume is not part of this build yet), and the program's options (the smallest temporary
// file, the log in the machine folder's log/).
int windows_build_machine(const fs::path &dir, plat::Machine m) {
  fixture::DiskImageSpec system;
  system.style = fixture::TableStyle::Gpt;
  system.size_mib = 1500;
  system.disk_guid = "5A3F0C1E-7B2D-4E8A-9C61-0D15C0A7E003";
  system.partitions = {
      partition(0, "0700", "Basic data partition", "5A3F0C1E-7B2D-4E8A-9C61-0D15C0A7E301")};
  const fs::path disk2 = dir / "disk2.img";
  auto placed = fixture::make_disk_image(disk2, system);
  if (!placed)
    return failed("disk 2", placed.error());
  fixture::VolumeContent os;
  os.kind = fixture::FsKind::Ntfs;
  os.label = "OS";
  os.entries = {fixture::folder_entry("Windows"), fixture::folder_entry("Windows\\System32")};
  if (auto st = fixture::make_volume(disk2, 512, (*placed)[0], os); !st)
    return failed("system volume", st.error());
  m.pe = false;
  m.system_disk = 2;
  m.disks.push_back(fixture::machine_disk(disk2, "Duplora Fixture System SSD", "DFX2-0003-SYS",
                                          plat::BusType::Sata));
  m.volumes = {{'C', 2, (*placed)[0].number, {}}};
  if (auto st = fixture::write_machine_folder(dir, m); !st)
    return failed("machine.json", st.error());

  setenv("DUPLORA_MACHINE", dir.c_str(), 1);
  plat::reset_machine();
  plat::registry::set_admin_override(true);
  auto key = plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                         "SOFTWARE\\Pellucor\\Duplora");
  if (!key)
    return failed("registry", key.error());
  if (auto st = key->set_dword("Ewftempsize", 1024); !st)
    return failed("registry", st.error());
  if (auto st = key->set_string("Log_Path", (dir / "log").string()); !st)
    return failed("registry", st.error());
  auto volumes = plat::letters::volumes();
  if (!volumes)
    return failed("drive letters", volumes.error());
  for (const auto &volume : *volumes)
    if (volume.disk == 0 && volume.letter != 0)
      if (auto st = plat::letters::remove_letter(volume.letter); !st)
        return failed("drive letters", st.error());
  return 0;
}

int sample_machine(const fs::path &dir_arg, bool windowsBuild) {
  const fs::path dir = fs::absolute(dir_arg);
  if (!prepare_machine_folder(dir))
    return 1;

  // Disk 0: the source, a UEFI Windows disk.
  fixture::DiskImageSpec source;
  source.style = fixture::TableStyle::Gpt;
  source.size_mib = 256;
  source.disk_guid = "5A3F0C1E-7B2D-4E8A-9C61-0D15C0A7E001";
  // The NTFS partition is given a size so that the image ends with free space after it,
  // as a disk with room to spare does.
  source.partitions = {
      partition(100, "ef00", "EFI system partition", "5A3F0C1E-7B2D-4E8A-9C61-0D15C0A7E101"),
      partition(16, "0c01", "Microsoft reserved partition", "5A3F0C1E-7B2D-4E8A-9C61-0D15C0A7E102"),
      partition(128, "0700", "Basic data partition", "5A3F0C1E-7B2D-4E8A-9C61-0D15C0A7E103"),
  };
  const fs::path disk0 = dir / "disk0.img";
  auto placed = fixture::make_disk_image(disk0, source);
  if (!placed)
    return failed("disk 0", placed.error());

  const fs::path work = dir / "build-work";
  fs::create_directories(work);
  auto esp = fixture::esp_tree(work);
  if (!esp)
    return failed("ESP files", esp.error());
  fixture::VolumeContent esp_volume;
  esp_volume.kind = fixture::FsKind::Fat32;
  esp_volume.label = "SYSTEM";
  esp_volume.serial = 0x1A2B3C4D;
  esp_volume.entries = *esp;
  if (auto st = fixture::make_volume(disk0, 512, (*placed)[0], esp_volume); !st)
    return failed("EFI system partition", st.error());

  auto tree = fixture::windows_like_tree(work);
  if (!tree)
    return failed("Windows files", tree.error());
  fixture::VolumeContent windows;
  windows.kind = fixture::FsKind::Ntfs;
  windows.label = "Windows";
  windows.serial = 0x5EED0D15C0FF1CE5ull;
  windows.entries = *tree;
  windows.entries.push_back(fixture::sized_file("Users\\Demo\\Documents\\report.docx", 180000, 31));
  windows.entries.push_back(fixture::sized_file("Users\\Demo\\Pictures\\holiday.jpg", 2500000, 32));
  if (auto st = fixture::make_volume(disk0, 512, (*placed)[2], windows); !st)
    return failed("NTFS volume", st.error());
  std::error_code ec;
  fs::remove_all(work, ec);

  // Disk 1: the empty, larger target.
  fixture::DiskImageSpec target;
  target.style = fixture::TableStyle::None;
  target.size_mib = 512;
  if (auto made = fixture::make_disk_image(dir / "disk1.img", target); !made)
    return failed("disk 1", made.error());

  plat::Machine m;
  m.firmware = plat::Firmware::Uefi;
  m.pe = true;
  m.time_scale = 0;
  m.disks.push_back(fixture::machine_disk(disk0, "Duplora Fixture SSD 256", "DFX0-0001-SRC",
                                          plat::BusType::Sata));
  m.disks[0].ssd = true;
  m.disks[0].firmware_revision = "FX01";
  m.disks.push_back(fixture::machine_disk(dir / "disk1.img", "Duplora Fixture HDD 512",
                                          "DFX1-0002-TGT", plat::BusType::Sata));
  m.disks[1].firmware_revision = "FX01";
  m.disks[1].physical_sector_size = 4096;
  m.volumes.push_back({'C', 0, (*placed)[2].number, {}});
  if (windowsBuild) {
    if (int code = windows_build_machine(dir, m); code != 0)
      return code;
  } else if (auto st = fixture::write_machine_folder(dir, m); !st) {
    return failed("machine.json", st.error());
  }
  std::printf("sample machine in %s\n", dir.c_str());
  return 0;
}

std::string size_text(uint64_t bytes) {
  char buf[64];
  if (bytes >= (uint64_t{1} << 30))
    std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
  else
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return buf;
}

std::string gpt_type_text(const plat::Guid &type) {
  struct Known {
    const char *guid, *name;
  };
  static const Known known[] = {
      {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI system"},
      {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved"},
      {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "basic data"},
      {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows recovery"},
  };
  for (const auto &k : known)
    if (auto g = plat::parse_guid(k.guid); g && *g == type)
      return k.name;
  return plat::format_guid(type);
}

std::string mbr_type_text(uint8_t type) {
  const char *name = nullptr;
  switch (type) {
  case 0x07:
    name = "NTFS/exFAT";
    break;
  case 0x0B:
    name = "FAT32";
    break;
  case 0x0C:
    name = "FAT32 LBA";
    break;
  case 0x05:
    name = "extended";
    break;
  case 0x0F:
    name = "extended LBA";
    break;
  case 0x27:
    name = "recovery";
    break;
  case 0x83:
    name = "Linux";
    break;
  case 0xEE:
    name = "GPT protective";
    break;
  default:
    break;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "0x%02X%s%s", type, name ? " " : "", name ? name : "");
  return buf;
}

int show(const char *dir_arg) {
  if (dir_arg) {
    ::setenv("DUPLORA_MACHINE", fs::absolute(dir_arg).c_str(), 1);
    plat::reset_machine();
  }
  auto machine = plat::current_machine();
  if (!machine)
    return failed("machine", machine.error());
  const int count = plat::storage::disk_count();
  std::printf("%d disk%s\n", count, count == 1 ? "" : "s");
  for (int n = 0; n < count; ++n) {
    auto disk = plat::storage::Disk::open(n);
    if (!disk) {
      std::printf("Disk %d: cannot open: %s\n", n, disk.error().text().c_str());
      continue;
    }
    plat::storage::Identity id = disk->identity();
    // The device or image behind the number: on a real computer this is what a person checks
    // before naming a disk as a copy's target.
    const std::string where =
        n < static_cast<int>((*machine)->disks.size()) ? (*machine)->disks[n].path.string() : "";
    std::printf("Disk %d: %s%s%s (%llu bytes), %u-byte sectors, model \"%s\", bus %s\n", n,
                where.c_str(), where.empty() ? "" : ", ", size_text(disk->size()).c_str(),
                static_cast<unsigned long long>(disk->size()), disk->sector_size(),
                id.model.c_str(), std::string(plat::bus_type_name(id.bus)).c_str());
    auto layout = disk->layout();
    if (!layout) {
      std::printf("  layout unreadable: %s\n", layout.error().text().c_str());
      continue;
    }
    switch (layout->style) {
    case plat::storage::PartitionStyle::Raw:
      std::printf("  no partition table\n");
      continue;
    case plat::storage::PartitionStyle::Mbr:
      std::printf("  MBR, signature %08X\n", layout->mbr_signature);
      break;
    case plat::storage::PartitionStyle::Gpt:
      std::printf("  GPT, disk %s\n", plat::format_guid(layout->disk_guid).c_str());
      break;
    }
    for (const auto &p : layout->partitions) {
      bool gpt = layout->style == plat::storage::PartitionStyle::Gpt;
      std::string type = gpt ? gpt_type_text(p.type_guid) : mbr_type_text(p.mbr_type);
      std::string extra;
      if (!p.name.empty())
        extra += "  \"" + p.name + "\"";
      if (p.boot_indicator)
        extra += "  active";
      if (p.logical)
        extra += "  logical";
      std::printf("  %2d  start %12llu  length %12llu (%s)  %s%s\n", p.number,
                  static_cast<unsigned long long>(p.offset),
                  static_cast<unsigned long long>(p.length), size_text(p.length).c_str(),
                  type.c_str(), extra.c_str());
    }
  }
  return 0;
}

int Run(int argc, char **argv) {
  if (argc < 2)
    return usage();
  const std::string command = argv[1];
  if (command == "sample-machine" && argc == 3)
    return sample_machine(argv[2], false);
  if (command == "sample-machine" && argc == 4 && std::string(argv[2]) == "--windows-build")
    return sample_machine(argv[3], true);
  if (command == "show" && argc <= 3) {
    // "--host" lists this computer's own disks as the programs number them (only read).
    const bool host = argc == 3 && std::string(argv[2]) == "--host";
    const char *dir = argc == 3 && !host ? argv[2] : nullptr;
    if (host) {
      ::unsetenv("DUPLORA_MACHINE");
      plat::reset_machine();
    } else if (!dir && !std::getenv("DUPLORA_MACHINE")) {
      std::fprintf(stderr, "duplora-fixture show: give DIR, --host or set DUPLORA_MACHINE\n");
      return 2;
    }
    return show(dir);
  }
  return usage();
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
