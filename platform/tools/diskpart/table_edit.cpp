// Partition table edits through libfdisk.
#include "table_edit.h"

#include <cstring>
#include <memory>
#include <vector>

#include <libfdisk/libfdisk.h>

#include "platform/machine.h"
#include "platform/storage.h"
#include "platform/table_wipe.h"

namespace diskpart {

namespace {

// The partition table edits share one path: open_table checks the disk and returns a libfdisk
// context, the edit changes the table held in that context, and write_and_close puts it on the
// disk. Until that last step the change exists only in memory, so an earlier error leaves the disk
// as it was. wipe_tables goes through plat::storage instead. Callers count partitions from 1 and
// libfdisk from 0, hence number - 1.
struct ContextDeleter {
  void operator()(fdisk_context *c) const { fdisk_unref_context(c); }
};
struct PartitionDeleter {
  void operator()(fdisk_partition *p) const { fdisk_unref_partition(p); }
};
using Context = std::unique_ptr<fdisk_context, ContextDeleter>;

std::string disk_name(int disk) { return "disk " + std::to_string(disk); }

plat::Error fdisk_error(int rc, const std::string &what) {
  // libfdisk reports failures as negative errno values: -22 becomes errno 22, while a result of 1
  // carries no errno and becomes EIO.
  errno = rc < 0 ? -rc : EIO;
  return plat::fail_errno(what);
}

// Opens the disk's table for writing, with the disk's own sector size.
plat::Result<Context> open_table(int disk) {
  auto machine = plat::current_machine();
  if (!machine)
    return machine.error();
  const plat::Machine &m = **machine;
  // Disk numbers index m.disks from 0, so with two disks 0 and 1 pass, and 2 or -1 is refused.
  if (disk < 0 || static_cast<size_t>(disk) >= m.disks.size())
    return plat::fail(plat::kFileNotFound, disk_name(disk) + " does not exist");
  const plat::DiskSpec &spec = m.disks[static_cast<size_t>(disk)];
  if (spec.read_only)
    return plat::fail(plat::kWriteProtect, disk_name(disk) + " is write-protected");
  Context cxt(fdisk_new_context());
  if (!cxt)
    return plat::fail(plat::kNotEnoughMemory, "partition table context");
  // Must come before the device is assigned, because assigning reads the table with this size.
  // With 4096-byte sectors the GPT header lies at byte 4096, and a 512-byte guess would look for
  // it at 512.
  if (!spec.is_block_device) {
    // An image knows no sector size of its own; the machine says what it is.
    int rc = fdisk_save_user_sector_size(cxt.get(), spec.physical_sector_size, spec.sector_size);
    if (rc != 0)
      return fdisk_error(rc, disk_name(disk) + ": sector size");
  }
  int rc = fdisk_assign_device(cxt.get(), spec.path.c_str(), 0);
  if (rc != 0)
    return fdisk_error(rc, disk_name(disk) + ": " + spec.path.string());
  if (!fdisk_has_label(cxt.get()))
    return plat::fail(plat::kInvalidFunction, disk_name(disk) + " has no partition table");
  return cxt;
}

// The caller keeps ownership of the context, which is freed when the caller returns. An error from
// the closing step comes after the table was written, so it does not mean the disk is unchanged.
plat::Status write_and_close(Context &cxt, int disk) {
  int rc = fdisk_write_disklabel(cxt.get());
  if (rc != 0)
    return fdisk_error(rc, disk_name(disk) + ": writing the partition table");
  // Tells the system about the new table (block devices); nothing to do for images.
  rc = fdisk_deassign_device(cxt.get(), 0);
  if (rc != 0)
    return fdisk_error(rc, disk_name(disk) + ": closing the partition table");
  return {};
}

} // namespace

plat::Status set_partition_length(int disk, int number, uint64_t length_bytes) {
  auto cxt = open_table(disk);
  if (!cxt)
    return cxt.error();
  uint64_t ss = fdisk_get_sector_size(cxt->get());
  // The zero test comes first because a remainder by zero is undefined. With 512-byte sectors
  // 1048576 passes as 2048 sectors, and 1000000 is refused.
  if (ss == 0 || length_bytes % ss != 0)
    return plat::fail(plat::kInvalidParameter, "length is not a whole number of sectors");
  // Only the size is filled in; libfdisk leaves fields that are not set, such as the start, as
  // they are.
  std::unique_ptr<fdisk_partition, PartitionDeleter> pa(fdisk_new_partition());
  if (!pa)
    return plat::fail(plat::kNotEnoughMemory, "partition");
  fdisk_partition_set_size(pa.get(), length_bytes / ss);
  int rc = fdisk_set_partition(cxt->get(), static_cast<size_t>(number - 1), pa.get());
  if (rc != 0)
    return fdisk_error(rc, disk_name(disk) + ": partition " + std::to_string(number));
  return write_and_close(*cxt, disk);
}

plat::Status set_gpt_attributes(int disk, int number, uint64_t attributes) {
  auto cxt = open_table(disk);
  if (!cxt)
    return cxt.error();
  if (!fdisk_is_label(cxt->get(), GPT))
    return plat::fail(plat::kInvalidFunction, disk_name(disk) + " is not a GPT disk");
  // Replaces the whole 64-bit attribute value, so bits to be kept must be in `attributes` too.
  int rc = fdisk_gpt_set_partition_attrs(cxt->get(), static_cast<size_t>(number - 1), attributes);
  if (rc != 0)
    return fdisk_error(rc, disk_name(disk) + ": partition " + std::to_string(number));
  return write_and_close(*cxt, disk);
}

plat::Status delete_partition(int disk, int number) {
  auto cxt = open_table(disk);
  if (!cxt)
    return cxt.error();
  // After logical partition 5 is deleted, the old 6 answers to 5, so numbers read earlier no
  // longer hold.
  int rc = fdisk_delete_partition(cxt->get(), static_cast<size_t>(number - 1));
  if (rc != 0)
    return fdisk_error(rc, disk_name(disk) + ": partition " + std::to_string(number));
  return write_and_close(*cxt, disk);
}

plat::Status set_active(int disk, int number) {
  auto cxt = open_table(disk);
  if (!cxt)
    return cxt.error();
  if (!fdisk_is_label(cxt->get(), DOS))
    return plat::fail(plat::kInvalidFunction, disk_name(disk) + " is not an MBR disk");
  for (size_t slot = 0; slot < 4; ++slot) {
    fdisk_partition *raw = nullptr;
    // A null `raw` makes libfdisk allocate the partition object, which `pa` then owns.
    if (fdisk_get_partition(cxt->get(), slot, &raw) != 0)
      continue;
    std::unique_ptr<fdisk_partition, PartitionDeleter> pa(raw);
    if (!fdisk_partition_is_used(pa.get()))
      continue;
    const bool want = slot == static_cast<size_t>(number - 1);
    // The call flips the flag, so it runs only where the state differs. With partition 1 active
    // and 2 asked for, slot 0 is turned off and slot 1 on.
    if ((fdisk_partition_is_bootable(pa.get()) != 0) != want) {
      int rc = fdisk_toggle_partition_flag(cxt->get(), slot, DOS_FLAG_ACTIVE);
      if (rc != 0)
        return fdisk_error(rc, disk_name(disk) + ": partition " + std::to_string(slot + 1));
    }
  }
  return write_and_close(*cxt, disk);
}

plat::Status set_mbr_type(int disk, int number, uint8_t type) {
  auto cxt = open_table(disk);
  if (!cxt)
    return cxt.error();
  if (!fdisk_is_label(cxt->get(), DOS))
    return plat::fail(plat::kInvalidFunction, disk_name(disk) + " is not an MBR disk");
  fdisk_label *label = fdisk_get_label(cxt->get(), nullptr);
  fdisk_parttype *known = fdisk_label_get_parttype_from_code(label, type);
  // `known` belongs to the label and must not be released here; `made` is our own reference,
  // dropped before the result is tested so that a failure does not leak it.
  fdisk_parttype *made = known ? nullptr : fdisk_new_unknown_parttype(type, nullptr);
  int rc =
      fdisk_set_partition_type(cxt->get(), static_cast<size_t>(number - 1), known ? known : made);
  if (made)
    fdisk_unref_parttype(made);
  if (rc != 0)
    return fdisk_error(rc, disk_name(disk) + ": partition " + std::to_string(number));
  return write_and_close(*cxt, disk);
}

plat::Status wipe_tables(int disk) {
  auto d = plat::storage::Disk::open(disk, plat::storage::OpenOptions{.write = true});
  if (!d)
    return d.error();
  // A failed wipe returns here, before the layout is read again.
  if (auto st = plat::storage::clear_partition_tables(*d); !st)
    return st;
  return d->reread_layout();
}

} // namespace diskpart
