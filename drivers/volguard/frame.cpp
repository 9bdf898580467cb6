// VolGuard's frame: load and unload, the filter and control devices, dispatch, the request
// queue and its worker, Plug and Play, the control device's internal disk requests, the
// driver's own transfers below the filters, and its settings.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "drivers/page_file.h"
#include "drivers/volguard/update_window.h"
#include "drivers/volguard/volguard_driver.h"
#include "platform/bytes.h"
#include "platform/kernel_clock.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace volguard {

// --- Load and unload ---

Driver::~Driver() {
  // Without an unload (the driver object went first) only what outlives the object is ended:
  // the boot-time thread and the worker, then (with the control device's holder) the link.
  EndBootSearch();
  // The worker runs a lambda that captures this object, so its thread has to end before any member
  // it uses is destroyed.
  queue_.stop();
}

// Each step needs the ones before it: the service key comes first because every registry read
// builds on it, the buffers come before the worker that uses them, and the control device comes
// last. A failed allocation or thread start returns at once with kStatusInsufficientResources.
NtStatus Driver::Load(std::string_view registry_path) {
  // The service key below HKLM, from the registry path the loader gives.
  service_key_ = service_key_of(registry_path, "SYSTEM\\CurrentControlSet\\Services\\volguard");
  // The lambda looks in the service key itself, not in its Parameters subkey. A missing key, a
  // missing value or any number but 1 makes it return false. This has to come before the first Log
  // call, which prints nothing while the flag is off.
  DebugPrintOn.store(ReadParameter("", 0) == 1 || [&] {
    auto key = plat::registry::Key::open(plat::registry::Root::LocalMachine, service_key_);
    auto value = key ? key->get_dword("DebugPrint") : plat::Result<uint32_t>(plat::fail(2));
    return value && *value == 1;
  }());
  Log("[VolGuard] : Entered the Driver Entry\n");
  // False when the ProtectorConfig value is missing or has the wrong size; the whole mode and
  // update-window block further down is then skipped.
  const bool configured = ReadProtectorConfig();

  // The tables and the buffers of the read, write and flush paths, all taken now so that
  // those paths allocate nothing. The entries of the several-volume tables are made now too;
  // their buffers (some 9 MiB an entry) are taken for the entries an enable puts to use.
  for (int i = 0; i < 2; ++i) {
    auto box = std::make_unique<VolBox>();
    if (!AllocEntryBuffers(*box))
      return kStatusInsufficientResources;
    // Ownership moves into the list only once the buffers are there, so a box in pVolBox has
    // passed AllocEntryBuffers.
    pVolBox.push_back(std::move(box));
  }
  // Every slot gets an object now, which lets Unload look at entry 0 of a table without a null
  // check even if the table was never used.
  for (auto &table : pMVolBox)
    for (size_t i = 0; i < kMultiVolumes; ++i)
      table.push_back(std::make_unique<VolBox>());
  if (!FullPageFileName.allocate(256)) {
    Log("[VolGuard] : Warn:Allocate FullPageFileName fail!!!!!!!!!!!!!!!!!\n");
    return kStatusInsufficientResources;
  }
  ReadPageFileName();
  if (!FlushBuf.allocate(kFlushBufBytes)) {
    Log("[VolGuard] : Warn:Allocate FlushBuf fail!!!!!!!!!!!!!!!!!\n");
    return kStatusInsufficientResources;
  }
  if (!ReadWriteBuf.allocate(kMaxSectorSize)) {
    Log("[VolGuard] : Warn:Allocate ReadWriteBuf fail!!!!!!!!!!!!!!!!!\n");
    return kStatusInsufficientResources;
  }
  if (!CipherBuf.allocate(kFlushBufBytes)) {
    Log("[VolGuard] : Warn:Allocate g_readbuf1 fail!!!!!!!!!!!!!!!!!\n");
    return kStatusInsufficientResources;
  }

  // Started only after all the shared buffers exist, since the worker may run as soon as its
  // thread does.
  Log("[VolGuard] : PsCreateSystemThread into!\n");
  // The state outlives its worker: unload and the destructor wait for the thread's end.
  NtStatus started = queue_.start([this] { WorkerLoop(); });
  if (!succeeded(started)) {
    Log("[VolGuard] : PsCreateSystemThread fail!\n");
    return kStatusInsufficientResources;
  }

  if (configured) {
    const uint8_t type = g_ProtectorConfig[0];
    // Byte 0 of the record picks the mode, and byte 104 splits type 2. Type 1 gives 1; type 2
    // gives 3 when byte 104 is nonzero and 2 when it is zero; any other type gives 0. The result
    // also indexes kNames, so it must stay within 0 to 3.
    ProtectorMode.store(type == 1 ? 1 : type == 2 ? (g_ProtectorConfig[104] ? 3 : 2) : 0);
    static const char *kNames[] = {"PROTECTOR_NOT_AUTOEWF", "PROTECTOR_MODE_NATIVE",
                                   "PROTECTOR_MODE_BOOCODE", "PROTECTOR_MODE_BOOCODE_SHUTDOWN"};
    Log("[VolGuard] : %s\n", kNames[ProtectorMode.load()]);
    // Settles WinUpdateState and UpdateHold before the boot-time thread can be created below.
    DecideUpdateWindow();
    ConfigDiskId = plat::le32(g_ProtectorConfig.data() + 196);
    if (ProtectorMode.load() == 2 || ProtectorMode.load() == 3) {
      Log("[VolGuard] : CreateAutoProtectThread\n");
      if (!succeeded(CreateAutoProtectThread()))
        return kStatusInsufficientResources;
    }
  }

  // The status of this last step is the status of the whole load.
  return control_.create(object_, kControlDeviceName, kControlLinkName);
}

// Runs once; the exchange turns a second call into a no-op and also makes DispatchReadWrite stop
// queueing. Overlays are then written back under the engine lock, the worker is stopped, the rest
// of the queue is served, and only then are the entries and buffers freed, because the steps
// before still use them.
void Driver::Unload() {
  if (unloaded_.exchange(true))
    return;
  Log("[VolGuard] : unload\n");
  EndBootSearch();
  {
    // A protection still running is written back first: the writes it holds are the
    // system's own and must not be lost with the driver.
    std::lock_guard<std::recursive_mutex> lock(engine_);
    for (auto &box : pVolBox) {
      if (box->ProtectDisk < 0)
        continue;
      EnableBusy.store(true);
      // The tests run left to right, so CompleteFlush is called only for an active entry that was
      // not started at boot. A failed write-back is logged and the entry is released all the same,
      // as unload has no way to report failure.
      if (box->Active.load() && !box->BootStarted && !CompleteFlush(*box))
        Log("[VolGuard] : unload: the overlay could not be written back\n");
      EnableBusy.store(false);
      ReleaseVolumeIndex(*box);
      ClearVolBox(*box);
    }
    for (size_t t = 0; t < pMVolBox.size(); ++t) {
      if (pMVolBox[t].empty() || pMVolBox[t][0]->ProtectDisk < 0)
        continue;
      EnableBusy.store(true);
      // Entry 0 speaks for the whole table: its ProtectDisk tells whether the table is in use, its
      // TableVolumes how many entries count. The minimum keeps the loop inside the kMultiVolumes
      // objects Load made.
      const uint32_t n = std::min<uint32_t>(pMVolBox[t][0]->TableVolumes, kMultiVolumes);
      for (uint32_t k = 0; k < n; ++k)
        if (pMVolBox[t][k]->Active.load() && !CompleteFlush(*pMVolBox[t][k]))
          Log("[VolGuard] : unload: the overlay could not be written back\n");
      EnableBusy.store(false);
      ReleaseTable(t);
    }
    // With RedirectOn off, new reads and writes go straight down, so the queue stops growing
    // before the worker is stopped.
    ProtectOn.store(false);
    RedirectOn.store(false);
    g_ProtectDisk.store(-1);
  }
  // Must be called without the engine lock. WorkerLoop takes that lock, so waiting here for the
  // thread while holding it would deadlock; the mutex being recursive helps only within one
  // thread.
  queue_.stop();
  // What is still queued goes down now: nothing is protected any more.
  {
    std::lock_guard<std::recursive_mutex> lock(engine_);
    // Served on this thread now that the worker is gone. Requests left in the queue would never be
    // completed and their senders would wait forever.
    DrainQueue(0);
  }
  control_.remove();
  cipher_.clear();
  pVolBox.clear();
  for (auto &table : pMVolBox)
    table.clear();
  FlushBuf.reset();
  ReadWriteBuf.reset();
  CipherBuf.reset();
  FullPageFileName.reset();
}

// Takes only the buffers the entry does not have yet, so it can be called again on an entry that
// is partly or fully equipped. On failure it returns false and leaves what it already took in the
// entry. The two window caches are taken only when windows is true.
bool Driver::AllocEntryBuffers(VolBox &v, bool windows) {
  if (!v.WriteIndexArr && !v.WriteIndexArr.allocate(kIndexUnits * 8)) {
    Log("[VolGuard] : Warn:Allocate WriteIndexArr fail!!!!!!!!!!!!!!!!!\n");
    return false;
  }
  if ((!v.MbrIndex && !v.MbrIndex.allocate(63)) ||
      (!v.EptIndex && !v.EptIndex.allocate(kEptSlots))) {
    Log("[VolGuard] : Warn:Allocate MbrIndex fail!!!!!!!!!!!!!!!!!\n");
    return false;
  }
  if ((!v.MbrBuf && !v.MbrBuf.allocate(32768)) ||
      (!v.EptBuf && !v.EptBuf.allocate(kEptSlots * kMaxSectorSize)) ||
      (!v.EptLba && !v.EptLba.allocate(kEptSlots * 8))) {
    Log("[VolGuard] : Warn:Allocate MbrBuf fail!!!!!!!!!!!!!!!!!\n");
    return false;
  }
  // The size_t casts make the products be computed in size_t rather than in a narrower type.
  if (windows && ((!v.ReadCache.buffer &&
                   !v.ReadCache.buffer.allocate(size_t(kReadWindowSectors) * kMaxSectorSize)) ||
                  (!v.WriteCache.buffer &&
                   !v.WriteCache.buffer.allocate(size_t(kWriteWindowSectors) * kMaxSectorSize)))) {
    Log("[VolGuard] : Warn:Allocate ReadCache fail!!!!!!!!!!!!!!!!!\n");
    return false;
  }
  return true;
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. Create, Close and Cleanup have no row of their own; the control device gets them by way
// of DispatchPassThrough.
const DriverBinding<Driver> &DriverRoutines() {
  static const DriverBinding<Driver> routines{
      .every = &Driver::DispatchPassThrough,
      .routines = {{Major::Read, &Driver::DispatchReadWrite},
                   {Major::Write, &Driver::DispatchReadWrite},
                   {Major::DeviceControl, &Driver::DispatchDeviceControl},
                   {Major::InternalDeviceControl, &Driver::DispatchInternal},
                   {Major::Shutdown, &Driver::DispatchShutdown},
                   {Major::Pnp, &Driver::DispatchPnp}},
      .add_device = &Driver::AddDevice,
      .unload = &Driver::Unload};
  return routines;
}

NtStatus DriverEntry(DriverObject &driver, std::string_view registry_path) {
  return start_driver<Driver>(driver, registry_path, DriverRoutines());
}

// --- Devices and dispatch ---

NtStatus Driver::AddDevice(DeviceObject &physical) {
  auto ext = std::make_shared<FilterExtension>();
  // Copied once at attach time; DispatchReadWrite uses it to keep removable media out of the
  // overlay.
  ext->removable = (physical.characteristics & kFileRemovableMedia) != 0;
  NtStatus added = add_filter_device(object_, physical, ext);
  if (succeeded(added))
    WatchForProtectDisk(*ext);
  return added;
}

// False for a request without a file object, and for every file as long as ReadPageFileName has
// found no name.
bool Driver::IsPageFile(const plat::kernel::FileObject *file) const {
  return file && PageFileKnown && filters::IsPageFileName(file->name, PageFileName);
}

// Remembers the file object whose name matches, so that DispatchReadWrite can recognise the page
// file by comparing pointers. The stored pointer is only compared here, not dereferenced. A
// different object with a matching name replaces the earlier one.
void Driver::LearnPageFile(const Irp &irp) {
  const plat::kernel::FileObject *file = irp.file_object;
  if (file && file != PageFileObject.load() && IsPageFile(file)) {
    PageFileObject.store(file);
    Log("[VolGuard] : PageFile FileName is %s\n", plat::text::utf16_to_utf8(file->name).c_str());
  }
}

NtStatus Driver::DispatchPassThrough(DeviceObject &device, Irp &irp) {
  if (control_.is(device))
    return DispatchControlDevice(device, irp);
  // The name is compared only until an object has been learned; after that this path costs a
  // single atomic load.
  if (!PageFileObject.load())
    LearnPageFile(irp);
  return pass_down(ExtensionOf(device), irp);
}

// Decides on the caller's thread, without the engine lock, whether a request needs the overlay.
// Those that do are queued and finished later by RouteReadWrite on the worker; all others go down
// at once.
NtStatus Driver::DispatchReadWrite(DeviceObject &device, Irp &irp) {
  if (control_.is(device))
    return DispatchControlDevice(device, irp);
  FilterExtension *ext = ExtensionOf(device);
  // The page file's reads and writes never enter the overlay unless it is to be protected too:
  // what the system pages out is of no use after the protection, and it needs the room least.
  if (g_dwProtectPageFile.load() == 0 && irp.file_object) {
    LearnPageFile(irp);
    if (irp.file_object == PageFileObject.load()) {
      Log("[VolGuard] : PageFile write through(1).\n");
      return pass_down(ext, irp);
    }
  }
  if (!ext || ext->removable || !RedirectOn.load() || unloaded_.load())
    return pass_down(ext, irp);
  // From here the worker may already have completed the request, so nothing after this line may
  // touch irp.
  queue_.push(irp);
  return kStatusPending;
}

NtStatus Driver::DispatchControlDevice(DeviceObject &, Irp &irp) {
  const StackLocation &at = irp.current();
  switch (at.major) {
  case Major::Create:
    return complete_control_create(irp);
  case Major::Close:
  case Major::Cleanup:
    return complete_request(irp, kStatusSuccess);
  case Major::InternalDeviceControl:
    // A first check that spares the queue. InternalDiskRequest tests the same state again, because
    // protection can end while the request waits.
    if (ProtectOn.load() && g_ProtectDisk.load() >= 0) {
      queue_.push(irp);
      return kStatusPending;
    }
    return complete_request(irp, kStatusInvalidDeviceRequest);
  default:
    return complete_request(irp, kStatusInvalidDeviceRequest);
  }
}

NtStatus Driver::DispatchInternal(DeviceObject &device, Irp &irp) {
  if (control_.is(device))
    return DispatchControlDevice(device, irp);
  return pass_down(ExtensionOf(device), irp);
}

NtStatus Driver::DispatchShutdown(DeviceObject &device, Irp &irp) {
  Log("[VolGuard] : IRP_MJ_SHUTDOWN occur!!!\n");
  FilterExtension *ext = ExtensionOf(device);
  {
    // The temporary files get what their write windows still hold before the machine goes
    // down.
    std::lock_guard<std::recursive_mutex> lock(engine_);
    if (!WriteOutWindows(-1, 0, 0))
      Log("[VolGuard] : the write window could not be written out\n");
    // InternalIoDone is set once a direct transfer of InternalDiskRequest has succeeded; without
    // one, or for a disk that is not protected, there is no extra flush. A null ext skips it too.
    if (ext && InternalIoDone.load() &&
        (FindVolBoxByDisk(ext->disk) >= 0 || FindActiveTable(ext->disk) >= 0))
      FlushDiskCache(ext->disk);
  }
  return pass_down(ext, irp);
}

NtStatus Driver::DispatchPnp(DeviceObject &device, Irp &irp) {
  if (control_.is(device))
    return DispatchControlDevice(device, irp);
  // This local shared_ptr keeps the extension alive to the end of the call, even when the removal
  // below drops the device's own reference.
  auto held = std::any_cast<std::shared_ptr<FilterExtension>>(device.extension);
  FilterExtension *ext = held.get();
  auto set_state = [ext](uint32_t state) { ext->set_pnp_state(state); };
  bool is_protected = false;
  {
    std::lock_guard<std::recursive_mutex> lock(engine_);
    // Taken under the lock as a snapshot, and the lock is released before anything is passed down.
    // A filter whose disk number is still negative counts as unprotected.
    is_protected =
        ext->disk >= 0 && (FindVolBoxByDisk(ext->disk) >= 0 || FindActiveTable(ext->disk) >= 0);
  }
  switch (irp.current().minor) {
  case kPnpStartDevice: {
    // A start goes down first: the device counts as started (state 1) only if the drivers below
    // succeeded.
    NtStatus status = pass_down(ext, irp);
    if (succeeded(status))
      set_state(1);
    return status;
  }
  case 0x01: // QUERY_REMOVE_DEVICE
  case 0x05: // QUERY_STOP_DEVICE
    // A protected disk vetoes the stop or removal here; the query is not passed down and the
    // recorded state stays as it was.
    if (is_protected)
      return complete_request(irp, kStatusUnsuccessful);
    // Minor 0x01, the removal query, records state 4, and 0x05, the stop query, records state 2.
    set_state(irp.current().minor == 0x01 ? 4 : 2);
    return pass_down(ext, irp);
  case kPnpStopDevice:
    set_state(3);
    return pass_down(ext, irp);
  case kPnpSurpriseRemoval:
    set_state(5);
    Log("[VolGuard] : SURPRISE REMOVAL!\n");
    Unregister(*ext);
    if (is_protected) {
      std::lock_guard<std::recursive_mutex> lock(engine_);
      // Looked up again under the lock, because the entry may have changed since the snapshot
      // above was taken.
      int index = FindVolBoxByDisk(ext->disk);
      if (index >= 0) {
        ReleaseVolumeIndex(*pVolBox[size_t(index)]);
        ClearVolBox(*pVolBox[size_t(index)]);
      }
      // The disk is gone: what its table's overlay held can go nowhere.
      if (const int table = FindActiveTable(ext->disk); table >= 0)
        ReleaseTable(size_t(table));
      CurIndex.store(-1);
      ProtectorOwned.store(false);
      ProtectOn.store(false);
      // Later reads and writes now bypass the queue and go straight down.
      RedirectOn.store(false);
      EptProtectOn.store(false);
      g_ProtectDisk.store(-1);
    }
    return pass_down(ext, irp);
  case kPnpRemoveDevice: {
    // The model takes a disk's stack down whenever a filter loads; a protection keeps its
    // entry by disk number and goes on in the stack built next.
    Unregister(*ext);
    return remove_filter_device(object_, device, *ext, irp);
  }
  default:
    return pass_down(ext, irp);
  }
}

// --- Worker ---

void Driver::WorkerLoop() {
  // Held for the whole pass, so requests are served one at a time and never alongside an unload's
  // write-back or a Plug and Play change of the entries.
  std::lock_guard<std::recursive_mutex> lock(engine_);
  // The boot-time start serves what queued up meanwhile, once its volume is protected.
  if (BootStartPending.load())
    return;
  DrainQueue(0);
  // With the queue empty, a pass of the background flush the all-memory overlay asked for.
  ServeFlushRequest();
}

// Serves at most max requests, or all of them when max is 0; with max 3 it stops after the third
// even if more wait. The callers here hold the engine lock. BootStartPending is tested before each
// pop, so a request held back stays in the queue instead of being lost.
void Driver::DrainQueue(size_t max) {
  for (size_t served = 0; max == 0 || served < max; ++served) {
    if (BootStartPending.load())
      return;
    Irp *irp = queue_.pop();
    if (!irp)
      return;
    // The current stack location names the device the request was sent to, and that alone chooses
    // between the control device's path and the filter path.
    DeviceObject *device = irp->current().device;
    if (control_.is(*device))
      InternalDiskRequest(*device, *irp);
    else
      RouteReadWrite(*device, *irp);
  }
}

// Finishes one queued request on the thread that drains the queue. Each path must complete the
// request or pass it down, because its sender was told only that it is pending.
NtStatus Driver::RouteReadWrite(DeviceObject &device, Irp &irp) {
  StackLocation &at = irp.current();
  if (at.major == Major::DeviceControl)
    return DispatchDeviceControl(device, irp);
  if (at.major == Major::InternalDeviceControl)
    return InternalDiskRequest(device, irp);
  FilterExtension *ext = ExtensionOf(device);
  if (!ext)
    return complete_request(irp, kStatusInvalidDeviceRequest);
  // A read of a temporary file's sectors (through its file system, or of a disk that holds one
  // beside protected volumes) finds them as the overlay has them, never older.
  if (at.major == Major::Read && !WriteOutWindows(ext->disk, at.offset, at.length))
    return complete_request(irp, kStatusUnsuccessful, 0);
  // A disk's table, when its volumes are protected together; else its single entry.
  const int index = FindVolBoxByDisk(ext->disk);
  // The table is searched only when no single entry matches, so at most one of the two numbers is
  // not negative.
  const int table = index < 0 ? FindActiveTable(ext->disk) : -1;
  if ((index < 0 && table < 0) || (at.major != Major::Read && at.major != Major::Write))
    return pass_down(ext, irp);
  // For a table, entry 0 stands in for the activity test and the sector size; TableReadWrite gets
  // the table number and works on the table as a whole.
  VolBox &v = table >= 0 ? *pMVolBox[size_t(table)][0] : *pVolBox[size_t(index)];
  if (!v.Active.load())
    return pass_down(ext, irp);
  const uint32_t sector = v.BytesPerSector;
  // The zero test comes first because the remainders after it would divide by zero. With 512-byte
  // sectors, offset 1048576 and length 4096 give first 2048 and count 8, while offset 1000 is
  // refused.
  if (sector == 0 || at.offset % sector != 0 || at.length % sector != 0)
    return complete_request(irp, kStatusInvalidParameter);
  const uint64_t first = at.offset / sector;
  const uint32_t count = at.length / sector;
  NtStatus result;
  if (at.major == Major::Read) {
    // The handlers get a bare pointer and a sector count, so the buffer has to be checked against
    // the length here.
    if (irp.read_buffer.size() < at.length)
      return complete_request(irp, kStatusInsufficientResources);
    result = table >= 0
                 ? TableReadWrite(size_t(table), irp.read_buffer.data(), nullptr, first, count)
                 : ReadHandler(v, irp.read_buffer.data(), first, count);
  } else {
    if (irp.write_data.size() < at.length)
      return complete_request(irp, kStatusInsufficientResources);
    result = table >= 0
                 ? TableReadWrite(size_t(table), nullptr, irp.write_data.data(), first, count)
                 : WriteHandler(v, irp.write_data.data(), first, count);
  }
  // The handlers answer 0 for done and 2 for a range the disk should serve itself; any other value
  // is the status the request fails with.
  if (result == 2)
    return pass_down(ext, irp);
  if (result == 0)
    return complete_request(irp, kStatusSuccess, at.length);
  return complete_request(irp, result, 0);
}

// --- Internal disk requests of the control device ---

NtStatus Driver::InternalDiskRequest(DeviceObject &device, Irp &irp) {
  const StackLocation &at = irp.current();
  // Only drivers send them: a user-mode sender never reaches below the overlay this way.
  if (!control_.is(device) || !ProtectOn.load() || g_ProtectDisk.load() < 0 ||
      irp.requestor_mode != Mode::Kernel)
    return complete_request(irp, kStatusInvalidDeviceRequest);
  // Any other code is completed with the status the request already carries.
  if (at.code != IOCTL_DISK_READ && at.code != IOCTL_DISK_WRITE)
    return complete_request(irp, irp.io_status.status, irp.io_status.information);
  if (at.input_length < 28 || irp.system_buffer.size() < 28)
    return complete_request(irp, kStatusInvalidParameter);
  const uint8_t *in = irp.system_buffer.data();
  // Copied into locals before the transfer, because a read puts its data into this same system
  // buffer and overwrites the fields.
  const uint32_t bytes = plat::le32(in);
  const uint64_t offset = plat::le64(in + 4), address = plat::le64(in + 12);
  const bool read = at.code == IOCTL_DISK_READ;
  if (read && (at.output_length == 0 || at.output_length < bytes))
    return complete_request(irp, kStatusInvalidParameter);
  if (!read && address == 0)
    return complete_request(irp, kStatusInvalidParameter);
  // The volume: the disk's single entry, or in its table the one starting where the request's
  // last field says.
  VolBox *found = nullptr;
  // A single entry that does not allow internal I/O ends the search: the table is tried only when
  // the disk has no single entry at all.
  if (const int index = FindVolBoxByDisk(g_ProtectDisk.load()); index >= 0) {
    if (pVolBox[size_t(index)]->InternalIoAllowed)
      found = pVolBox[size_t(index)].get();
  } else if (const int table = FindActiveTable(g_ProtectDisk.load()); table >= 0) {
    found = FindTableVolume(size_t(table), plat::le64(in + 20));
  }
  if (!found)
    return complete_request(irp, kStatusInvalidDeviceRequest);
  VolBox &v = *found;
  // Subtracting instead of adding keeps a huge offset from wrapping round, and the test before it
  // keeps the subtraction from going below zero. For a volume of 1000 sectors of 512 bytes (512000
  // bytes), offset 511488 leaves 512 bytes, so a request for 1024 is refused.
  if (offset % v.BytesPerSector != 0 || bytes % v.BytesPerSector != 0 ||
      offset > v.Length() * v.BytesPerSector || bytes > v.Length() * v.BytesPerSector - offset)
    return complete_request(irp, kStatusInvalidParameter);
  // Turns the volume's offset into a disk sector: a volume starting at 2048, with offset 8192 and
  // 512-byte sectors, gives 2048 + 16 = 2064.
  const uint64_t sector = v.PartitionStart + offset / v.BytesPerSector;
  const uint32_t count = bytes / v.BytesPerSector;
  Log(read ? "[VolGuard] : IOCTL_DISK_READ : StartSector = %llu, SectorNum = %u\n"
           : "[VolGuard] : IOCTL_DISK_WRITE : StartSector = %llu, SectorNum = %u\n",
      (unsigned long long)sector, count);
  bool done;
  if (read) {
    done = ReadDevSectors(v.ProtectDisk, sector, count, v.BytesPerSector, irp.system_buffer.data());
  } else {
    // The order matters: when SaveClustersBeforeDirectWrite fails, the && keeps the write from
    // happening and the request fails.
    done = SaveClustersBeforeDirectWrite(sector, count, v) &&
           WriteDevSectors(v.ProtectDisk, sector, count, v.BytesPerSector,
                           reinterpret_cast<const uint8_t *>(uintptr_t(address)));
  }
  if (!done)
    return complete_request(irp, kStatusUnsuccessful, 0);
  // Tells DispatchShutdown that the disk's cache needs a flush.
  InternalIoDone.store(true);
  return complete_request(irp, kStatusSuccess, bytes);
}

// --- Transfers below the filters ---

bool Driver::ReadDevSectors(int disk, uint64_t sector, uint32_t count, uint32_t sector_size,
                            uint8_t *to) {
  // The caller's buffer must hold count times sector_size bytes. The cast widens the product
  // first: 8388608 sectors of 512 bytes are 2^32 bytes, which would wrap to 0 in 32 bits.
  if (succeeded(read_below_filters(disk, sector, sector_size,
                                   std::span<uint8_t>(to, size_t(count) * sector_size))))
    return true;
  Log("[VolGuard] : read err2\n");
  return false;
}

bool Driver::WriteDevSectors(int disk, uint64_t sector, uint32_t count, uint32_t sector_size,
                             const uint8_t *from) {
  // The caller gets only true or false, so the log line is the one place where the actual status
  // shows.
  NtStatus last = write_below_filters(disk, sector, sector_size,
                                      std::span<const uint8_t>(from, size_t(count) * sector_size));
  if (succeeded(last))
    return true;
  Log("[VolGuard] : WriteDevSectors() write err2 , Status = 0x%08X\n", last);
  return false;
}

NtStatus Driver::FlushDiskCache(int disk) {
  auto stack = disk_stack(disk);
  if (!stack)
    return kStatusInvalidParameter;
  // Sent to the bottom of the stack, so the flush does not come back through this driver's own
  // dispatch.
  return send_simple(stack.value()->bottom(), Major::Flush).status;
}

// Returns 0 when the disk has no stack, so a caller must test the result before dividing by it.
uint32_t Driver::GetDiskSectorSize(int disk) {
  auto stack = disk_stack(disk);
  return stack ? stack.value()->sector_size() : 0;
}

// --- Settings ---

uint32_t Driver::ReadParameter(std::string_view name, uint32_t fallback) const {
  if (name.empty())
    return fallback;
  auto key =
      plat::registry::Key::open(plat::registry::Root::LocalMachine, service_key_ + "\\Parameters");
  if (!key)
    return fallback;
  auto value = key->get_dword(name);
  return value ? *value : fallback;
}

void Driver::ReadPageFileName() {
  // Cleared first, so that each early return below leaves no name from an earlier lookup and
  // IsPageFile matches nothing.
  PageFileName.clear();
  PageFileKnown = false;
  filters::PageFileName name;
  // FullPageFileName keeps a terminating zero.
  switch (filters::ReadPageFileName(FullPageFileName.size() - 1, name)) {
  case filters::PageFileLookup::Named:
    break;
  case filters::PageFileLookup::NoList:
    Log("[VolGuard] : Query reg fail!(1)\n");
    return;
  case filters::PageFileLookup::NoEntry:
    Log("[VolGuard] : OS No set pagefile.sys!\n");
    return;
  default:
    Log("[VolGuard] : error set pagefile!\n");
    return;
  }
  // Zeroing the whole buffer gives the name its terminator, whatever its length. The copy keeps
  // the low byte of each UTF-16 unit (U+0043 becomes 0x43) and is used here only for the log;
  // matching uses PageFileName.
  std::memset(FullPageFileName.data(), 0, FullPageFileName.size());
  for (size_t i = 0; i < name.full.size(); ++i)
    FullPageFileName.data()[i] = uint8_t(name.full[i] & 0xFF);
  PageFileName = name.path;
  PageFileKnown = true;
  Log("[VolGuard] : FullPageFileName=%s\n",
      reinterpret_cast<const char *>(FullPageFileName.data()));
  Log("[VolGuard] : PageFileName=%s\n", plat::text::utf16_to_utf8(PageFileName).c_str());
  Log("[VolGuard] : Query reg success!\n");
}

// Both memory types take kind_fallback when their value is missing. A 0, whether stored or passed
// as the fallback, is then turned into 1, so neither type is 0 afterwards.
void Driver::ReadProtectSettings(uint32_t kind_fallback) {
  g_dwProtectPageFile.store(ReadParameter("ProtectPageFile", 0));
  Log("[VolGuard] : g_dwProtectPageFile = %d\n", int(g_dwProtectPageFile.load()));
  g_dwNoForceShutdown = ReadParameter("NoForceShutdown", 0);
  g_UseFastFlushIndex = ReadParameter("UseFastFlushIndex", 1) != 0;
  TempMemType = ReadParameter("TempMemType", kind_fallback);
  if (TempMemType == 0) {
    Log("[VolGuard] : TempTypeValue is 0\n");
    TempMemType = 1;
  }
  IndexMemType = ReadParameter("IndexMemType", kind_fallback);
  if (IndexMemType == 0) {
    Log("[VolGuard] : IndexTypeValue is 0\n");
    IndexMemType = 1;
  }
  IndexMemorySize = ReadParameter("IndexMemorySize", 0);
  // The inverse of NoForceShutdown: 0 when that setting is nonzero, else 1.
  g_bFreeMemAtOFF.store(g_dwNoForceShutdown ? 0 : 1);
  NoForceShutdownCopy.store(uint8_t(g_dwNoForceShutdown));
}

// Accepts the value only if its size matches the record exactly. On failure g_ProtectorConfig is
// left untouched, so a short value never leaves it half filled.
bool Driver::ReadProtectorConfig() {
  auto key =
      plat::registry::Key::open(plat::registry::Root::LocalMachine, service_key_ + "\\Parameters");
  if (!key)
    return false;
  auto value = key->query_value("ProtectorConfig");
  if (!value || value->data.size() != g_ProtectorConfig.size())
    return false;
  std::memcpy(g_ProtectorConfig.data(), value->data.data(), g_ProtectorConfig.size());
  return true;
}

// Returns the bytes only when there are exactly size of them, which lets callers read fixed
// offsets without checking the length again.
std::optional<std::vector<uint8_t>> Driver::ReadFixedParameter(std::string_view name,
                                                               size_t size) const {
  auto key =
      plat::registry::Key::open(plat::registry::Root::LocalMachine, service_key_ + "\\Parameters");
  if (!key)
    return std::nullopt;
  auto value = key->query_value(name);
  if (!value || value->data.size() != size)
    return std::nullopt;
  return value->data;
}

// Works out from the record, the clock and two registry values whether an update window is open,
// then stores the resulting state and hold. When the record asks for no examination, period stays
// 0 and the decision is still made and stored.
void Driver::DecideUpdateWindow() {
  const std::span<const uint8_t, 512> record(g_ProtectorConfig);
  int period = 0;
  if (UpdateWindowExamined(record)) {
    std::optional<LocalTime> last;
    if (auto bytes = ReadFixedParameter("LastWinUpDate", 16))
      last = ParseSystemTime(std::span<const uint8_t, 16>(bytes->data(), 16));
    auto limit = ReadFixedParameter("UpStartWtoLimit", 4);
    // Needs a value of exactly 4 bytes holding 1; a missing one counts as no.
    const bool missed_counts = limit && plat::le32(limit->data()) == 1;
    const LocalTime now = ToLocalTime(plat::kernel::clock().now());
    Log("[VolGuard] : NowTime:%d:%d -- %d\n", now.hour, now.minute, now.day_of_week);
    period = CheckWinUpdatePeriod(record, now, last, missed_counts);
    if (period != 0)
      Log("[VolGuard] : In Windows Update Period\n");
  }
  const UpdateDecision decision = DecideUpdateState(record, period);
  WinUpdateState.store(decision.state);
  UpdateHold.store(decision.hold);
  static const char *kStates[] = {"NO_WINDOWS_UPDATE", "RUNNING_WINDOWS_UPDATE",
                                  "CONFIG_WINDOWS_UPDATE", "FINISH_WINDOWS_UPDATE"};
  // The mask keeps the index within the four names; WinUpdateState itself keeps the full value.
  Log("[VolGuard] : %s\n", kStates[decision.state & 3]);
}

// Takes printf arguments, so each must match its format specifier. The flag saves only the
// formatting: callers' arguments, such as the UTF-8 conversion in LearnPageFile, are evaluated
// even when printing is off.
void Driver::Log(const char *format, ...) const {
  if (!DebugPrintOn.load())
    return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

} // namespace volguard
