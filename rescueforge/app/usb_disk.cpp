// The USB disk of a boot medium: identity checks, new tables, boot code, formats and letters.
#include "rescueforge/app/usb_disk.h"

#include <algorithm>
#include <memory>

#include <blkid/blkid.h>
#include <libfdisk/libfdisk.h>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/system_disks.h"
#include "platform/table_wipe.h"
#include "platform/volume.h"
#include "rescueforge/app/build_report.h"
#include "rescueforge/app/pe_maker_log.h"

namespace {

// The MBR boot code, assembled from this 16-bit source (GNU as, .code16), 207 bytes:
//   start:    cli; xor ax,ax; mov ss,ax; mov sp,0x7c00; mov ds,ax; mov es,ax; sti; cld
//             mov si,0x7c00; mov di,0x600; mov cx,0x100; rep movsw     ; move to 0:0600
//             ljmp 0:0x61e                                            ; on at `relocated`
//   relocated: mov si,0x7be; mov cl,4                                  ; the four entries
//   find:     cmp byte [si],0x80; je found; add si,16; dec cl; jnz find
//             mov si,msg_table; jmp print
//   found:    mov bp,si; mov eax,[si+8]; mov [dap_lba],eax             ; its first sector
//             mov si,dap; mov ah,0x42; int 0x13; jc readfail           ; extended read
//             cmp word [0x7dfe],0xaa55; jne nosig
//             mov si,bp; ljmp 0:0x7c00                                 ; DS:SI = the entry
//   readfail: mov si,msg_read; jmp print
//   nosig:    mov si,msg_os
//   print:    lodsb; test al,al; jz halt; mov ah,0x0e; mov bx,7; int 0x10; jmp print
//   halt:     hlt; jmp halt
//   dap:      db 0x10,0; dw 1; dw 0x7c00,0; dap_lba: dd 0,0
//   messages: "Invalid partition table", "Error loading operating system",
//             "Missing operating system", each ending in 0
const uint8_t kBootCode[] = {
    0xFA, 0x31, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0x8E, 0xD8, 0x8E, 0xC0, 0xFB, 0xFC, 0xBE, 0x00,
    0x7C, 0xBF, 0x00, 0x06, 0xB9, 0x00, 0x01, 0xF3, 0xA5, 0xEA, 0x1E, 0x06, 0x00, 0x00, 0xBE, 0xBE,
    0x07, 0xB1, 0x04, 0x80, 0x3C, 0x80, 0x74, 0x0C, 0x83, 0xC6, 0x10, 0xFE, 0xC9, 0x75, 0xF4, 0xBE,
    0x7F, 0x06, 0xEB, 0x2A, 0x89, 0xF5, 0x66, 0x8B, 0x44, 0x08, 0x66, 0xA3, 0x77, 0x06, 0xBE, 0x6F,
    0x06, 0xB4, 0x42, 0xCD, 0x13, 0x72, 0x0F, 0x81, 0x3E, 0xFE, 0x7D, 0x55, 0xAA, 0x75, 0x0C, 0x89,
    0xEE, 0xEA, 0x00, 0x7C, 0x00, 0x00, 0xBE, 0x97, 0x06, 0xEB, 0x03, 0xBE, 0xB6, 0x06, 0xAC, 0x84,
    0xC0, 0x74, 0x09, 0xB4, 0x0E, 0xBB, 0x07, 0x00, 0xCD, 0x10, 0xEB, 0xF2, 0xF4, 0xEB, 0xFD, 0x10,
    0x00, 0x01, 0x00, 0x00, 0x7C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x49,
    0x6E, 0x76, 0x61, 0x6C, 0x69, 0x64, 0x20, 0x70, 0x61, 0x72, 0x74, 0x69, 0x74, 0x69, 0x6F, 0x6E,
    0x20, 0x74, 0x61, 0x62, 0x6C, 0x65, 0x00, 0x45, 0x72, 0x72, 0x6F, 0x72, 0x20, 0x6C, 0x6F, 0x61,
    0x64, 0x69, 0x6E, 0x67, 0x20, 0x6F, 0x70, 0x65, 0x72, 0x61, 0x74, 0x69, 0x6E, 0x67, 0x20, 0x73,
    0x79, 0x73, 0x74, 0x65, 0x6D, 0x00, 0x4D, 0x69, 0x73, 0x73, 0x69, 0x6E, 0x67, 0x20, 0x6F, 0x70,
    0x65, 0x72, 0x61, 0x74, 0x69, 0x6E, 0x67, 0x20, 0x73, 0x79, 0x73, 0x74, 0x65, 0x6D, 0x00,
};

struct ContextDeleter {
  void operator()(fdisk_context *c) const { fdisk_unref_context(c); }
};
struct PartitionDeleter {
  void operator()(fdisk_partition *p) const { fdisk_unref_partition(p); }
};

plat::Error FdiskError(int rc, const std::string &what) {
  errno = rc < 0 ? -rc : EIO;
  return plat::fail_errno(what);
}

std::string FindProgram(const std::string &name) {
  for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::error_code ec;
    const std::filesystem::path p = std::string(dir) + name;
    if (std::filesystem::exists(p, ec))
      return p.string();
  }
  return {};
}

} // namespace

const std::vector<uint8_t> &MbrBootCode() {
  static const std::vector<uint8_t> code(std::begin(kBootCode), std::end(kBootCode));
  return code;
}

std::optional<UsbDiskIdentity> ReadUsbDiskIdentity(int disk) {
  auto d = plat::storage::Disk::open(disk);
  if (!d)
    return std::nullopt;
  const plat::storage::Identity id = d->identity();
  return UsbDiskIdentity{disk, id.model, id.serial, d->size()};
}

int IsUsbMemoryDrive(const std::string &root) {
  if (root.empty())
    return 0;
  const char letter = root[0];
  auto volume = plat::letters::volume_of_letter(letter);
  if (!volume || volume->disk < 0)
    return 0;
  auto disk = plat::storage::Disk::open(volume->disk);
  if (!disk)
    return 0;
  const plat::storage::Identity identity = disk->identity();
  if (identity.bus != plat::BusType::Usb)
    return 0;
  if (plat::letters::drive_type(letter) == plat::letters::DriveType::Removable) {
    GetPEMakerLog().WriteLog(1, "%s をUSBメモリーと判定(ドライブ単位)", root.c_str());
    return 1;
  }
  if (identity.removable) {
    GetPEMakerLog().WriteLog(1, "%s をUSBメモリーと判定(ディスク単位)", root.c_str());
    return 1;
  }
  return 0;
}

bool VerifyUsbDisk(const UsbDiskIdentity &chosen) {
  auto now = ReadUsbDiskIdentity(chosen.diskNumber);
  if (now && *now == chosen) {
    // The stick the running system starts from, one with a volume in use, or a copy's source
    // is never rewritten, whatever was chosen.
    const plat::system_disks::WriteCheck check =
        plat::system_disks::may_write_disk(chosen.diskNumber);
    if (check.allowed())
      return true;
    PostStepText(check.why + "処理を中止します。");
    GetPEMakerLog().WriteLog(4, "%s", check.why.c_str());
    return false;
  }
  PostStepText(
      "選択されたUSBディスクが見つからないか、別のディスクに替わっています。処理を中止します。");
  GetPEMakerLog().WriteLog(4, "USB disk %d: model \"%s\", serial \"%s\", %llu bytes expected",
                           chosen.diskNumber, chosen.model.c_str(), chosen.serial.c_str(),
                           static_cast<unsigned long long>(chosen.size));
  return false;
}

plat::Result<std::vector<plat::storage::PartitionEntry>>
CreateUsbPartitions(int disk, bool gpt, const std::vector<NewPartition> &parts) {
  auto machine = plat::current_machine();
  if (!machine)
    return machine.error();
  if (disk < 0 || static_cast<size_t>(disk) >= (*machine)->disks.size())
    return plat::fail(plat::kFileNotFound, "disk " + std::to_string(disk) + " does not exist");
  const plat::DiskSpec &spec = (*machine)->disks[static_cast<size_t>(disk)];
  if (const auto check = plat::system_disks::may_write_disk(disk); !check.allowed())
    return plat::fail(plat::kAccessDenied, check.why);
  {
    auto d = plat::storage::Disk::open(disk, {.write = true});
    if (!d)
      return d.error();
    if (auto st = plat::storage::clear_partition_tables(*d); !st)
      return st.error();
  }
  (void)plat::letters::forget_disk(disk);
  std::unique_ptr<fdisk_context, ContextDeleter> cxt(fdisk_new_context());
  if (!cxt)
    return plat::fail(plat::kNotEnoughMemory, "partition table context");
  if (!spec.is_block_device)
    if (int rc =
            fdisk_save_user_sector_size(cxt.get(), spec.physical_sector_size, spec.sector_size);
        rc != 0)
      return FdiskError(rc, "sector size");
  if (int rc = fdisk_assign_device(cxt.get(), spec.path.c_str(), 0); rc != 0)
    return FdiskError(rc, spec.path.string());
  fdisk_disable_dialogs(cxt.get(), 1);
  if (int rc = fdisk_create_disklabel(cxt.get(), gpt ? "gpt" : "dos"); rc != 0)
    return FdiskError(rc, "creating the table");
  const uint64_t ss = fdisk_get_sector_size(cxt.get());
  uint64_t next = (uint64_t{1} << 20) / ss;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::unique_ptr<fdisk_partition, PartitionDeleter> pa(fdisk_new_partition());
    fdisk_partition_set_partno(pa.get(), i);
    fdisk_partition_set_start(pa.get(), next);
    if (parts[i].sizeMiB) {
      fdisk_partition_set_size(pa.get(), (parts[i].sizeMiB << 20) / ss);
      next += (parts[i].sizeMiB << 20) / ss;
    } else {
      fdisk_partition_end_follow_default(pa.get(), 1);
    }
    std::unique_ptr<fdisk_parttype, void (*)(fdisk_parttype *)> type(
        gpt ? fdisk_label_parse_parttype(fdisk_get_label(cxt.get(), nullptr),
                                         "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7")
            : fdisk_new_unknown_parttype(parts[i].mbrType, nullptr),
        fdisk_unref_parttype);
    fdisk_partition_set_type(pa.get(), type.get());
    if (int rc = fdisk_add_partition(cxt.get(), pa.get(), nullptr); rc != 0)
      return FdiskError(rc, "adding partition " + std::to_string(i + 1));
  }
  if (int rc = fdisk_write_disklabel(cxt.get()); rc != 0)
    return FdiskError(rc, "writing the table");
  if (int rc = fdisk_deassign_device(cxt.get(), 0); rc != 0)
    return FdiskError(rc, "closing the table");
  cxt.reset();
  // The table as the disk now holds it must be the one asked for.
  auto layout = plat::storage::read_layout(disk);
  if (!layout)
    return layout.error();
  const auto want = gpt ? plat::storage::PartitionStyle::Gpt : plat::storage::PartitionStyle::Mbr;
  if (layout->style != want || layout->partitions.size() != parts.size())
    return plat::fail(plat::kDiskCorrupt, "the new table does not read back as written");
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto &p = layout->partitions[i];
    if (!gpt && p.mbr_type != parts[i].mbrType)
      return plat::fail(plat::kDiskCorrupt, "partition type does not read back");
    if (parts[i].sizeMiB && p.length != (parts[i].sizeMiB << 20))
      return plat::fail(plat::kDiskCorrupt, "partition size does not read back");
  }
  return layout->partitions;
}

plat::Status WriteMbrBootCode(int disk, int activeNumber) {
  auto d = plat::storage::Disk::open(disk, {.write = true});
  if (!d)
    return d.error();
  std::vector<uint8_t> sector(d->sector_size());
  if (auto st = d->read(0, sector); !st)
    return st;
  const auto &code = MbrBootCode();
  std::fill(sector.begin(), sector.begin() + 440, 0);
  std::copy(code.begin(), code.end(), sector.begin());
  for (int i = 0; i < 4; ++i)
    sector[446 + i * 16] = (i + 1 == activeNumber) ? 0x80 : 0x00;
  sector[510] = 0x55;
  sector[511] = 0xAA;
  if (auto st = d->write(0, sector); !st)
    return st;
  if (auto st = d->flush(); !st)
    return st;
  std::vector<uint8_t> back(sector.size());
  if (auto st = d->read(0, back); !st)
    return st;
  if (back != sector)
    return plat::fail(plat::kDiskCorrupt, "the boot record does not read back as written");
  return {};
}

plat::Status SetMbrPartitionType(int disk, int number, uint8_t type) {
  auto d = plat::storage::Disk::open(disk, {.write = true});
  if (!d)
    return d.error();
  if (number < 1 || number > 4)
    return plat::fail(plat::kInvalidParameter, "entry number");
  std::vector<uint8_t> sector(d->sector_size());
  if (auto st = d->read(0, sector); !st)
    return st;
  sector[446 + (number - 1) * 16 + 4] = type;
  if (auto st = d->write(0, sector); !st)
    return st;
  if (auto st = d->flush(); !st)
    return st;
  auto layout = plat::storage::read_layout(disk);
  if (!layout)
    return layout.error();
  for (const auto &p : layout->partitions)
    if (p.number == number && p.mbr_type == type)
      return {};
  return plat::fail(plat::kDiskCorrupt, "the partition type does not read back as written");
}

plat::Status SetGptPartitionAttributes(int disk, int number, uint64_t attributes) {
  auto machine = plat::current_machine();
  if (!machine)
    return machine.error();
  if (disk < 0 || static_cast<size_t>(disk) >= (*machine)->disks.size())
    return plat::fail(plat::kFileNotFound, "disk");
  const plat::DiskSpec &spec = (*machine)->disks[static_cast<size_t>(disk)];
  std::unique_ptr<fdisk_context, ContextDeleter> cxt(fdisk_new_context());
  if (!spec.is_block_device)
    fdisk_save_user_sector_size(cxt.get(), spec.physical_sector_size, spec.sector_size);
  if (int rc = fdisk_assign_device(cxt.get(), spec.path.c_str(), 0); rc != 0)
    return FdiskError(rc, spec.path.string());
  if (int rc =
          fdisk_gpt_set_partition_attrs(cxt.get(), static_cast<size_t>(number - 1), attributes);
      rc != 0)
    return FdiskError(rc, "setting the attributes");
  if (int rc = fdisk_write_disklabel(cxt.get()); rc != 0)
    return FdiskError(rc, "writing the table");
  if (int rc = fdisk_deassign_device(cxt.get(), 0); rc != 0)
    return FdiskError(rc, "closing the table");
  auto layout = plat::storage::read_layout(disk);
  if (!layout)
    return layout.error();
  for (const auto &p : layout->partitions)
    if (p.number == number && p.attributes == attributes)
      return {};
  return plat::fail(plat::kDiskCorrupt, "the attributes do not read back as written");
}

plat::Status FormatUsbPartition(int disk, uint64_t offset, const std::string &fileSystem,
                                const std::string &label) {
  const bool ntfs = fileSystem == "ntfs";
  const std::string program = FindProgram(ntfs ? "mkntfs" : "mkfs.fat");
  if (program.empty())
    return plat::fail(plat::kFileNotFound,
                      (ntfs ? "mkntfs" : "mkfs.fat") + std::string(" is missing"));
  auto layout = plat::storage::read_layout(disk);
  if (!layout)
    return layout.error();
  const plat::storage::PartitionEntry *part = nullptr;
  for (const auto &p : layout->partitions)
    if (p.offset == offset)
      part = &p;
  if (!part)
    return plat::fail(plat::kFileNotFound, "no partition at that place");
  auto d = plat::storage::Disk::open(disk);
  if (!d)
    return d.error();
  const uint32_t ss = d->sector_size();
  {
    auto dev = plat::fs::RangeDevice::attach(disk, offset, part->length);
    if (!dev)
      return dev.error();
    std::vector<std::string> args;
    if (ntfs)
      args = {"-Q",
              "-F",
              "-q",
              "-L",
              label,
              "-s",
              std::to_string(ss),
              "-p",
              std::to_string(offset / ss),
              "-H",
              "255",
              "-S",
              "63",
              dev->path()};
    else
      args = {"-F",       "32",
              "-n",       label.empty() ? "NO NAME" : label,
              "-S",       std::to_string(ss),
              "-h",       std::to_string(offset / ss),
              dev->path()};
    auto r = plat::run(program, args);
    if (!r)
      return r.error();
    if (r->exit_code != 0)
      return plat::fail(plat::kGenFailure,
                        program + " ended with " + std::to_string(r->exit_code) + ": " + r->output);
  }
  auto fs = plat::storage::probe_file_system(*d, offset);
  if (!fs)
    return fs.error();
  const auto want = ntfs ? plat::storage::FileSystem::Ntfs : plat::storage::FileSystem::Fat32;
  if (*fs != want)
    return plat::fail(plat::kUnrecognizedMedia, "the new file system is not there");
  return {};
}

plat::Result<char> EnsurePartitionLetter(int disk, uint64_t offset, char wanted) {
  auto v = plat::letters::volume_at(disk, offset);
  if (v && v->letter)
    return v->letter;
  auto r = plat::letters::assign_letter(disk, offset, wanted);
  if (!r && wanted)
    r = plat::letters::assign_letter(disk, offset, 0);
  return r;
}

std::string ProbePartitionLabel(int disk, uint64_t offset, uint64_t length) {
  auto d = plat::storage::Disk::open(disk);
  if (!d)
    return {};
  blkid_probe pr = blkid_new_probe();
  if (!pr)
    return {};
  std::string label;
  if (blkid_probe_set_device(pr, d->fd(), static_cast<blkid_loff_t>(offset),
                             static_cast<blkid_loff_t>(length)) == 0) {
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE);
    if (blkid_do_safeprobe(pr) == 0) {
      const char *value = nullptr;
      size_t len = 0;
      if (blkid_probe_lookup_value(pr, "LABEL", &value, &len) == 0 && value)
        label = value;
    }
  }
  blkid_free_probe(pr);
  return label;
}
