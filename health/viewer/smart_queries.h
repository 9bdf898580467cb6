// The viewer's S.M.A.R.T. and drive queries through the broker: bus probe, S.M.A.R.T. enable,
// attribute, threshold and IDENTIFY pages (by the ATA requests or the SCSI miniport, by bus),
// drive geometry, and the computer's maker and model.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

inline constexpr int kMaxHealthDrives = 10;

// How a drive is asked, from the bus type its device descriptor reports.
enum DriveQueryKind : int32_t {
  kQueryMiniport = 0,     // every bus but the ones below
  kQueryAta = 1,          // ATA and SATA: the S.M.A.R.T. device-control requests
  kQueryScsiMiniport = 2, // SCSI, iSCSI, SAS
  kQueryRaidMiniport = 3, // RAID
};

struct DriveQueryRecord {
  int32_t present = 0; // 1 once the drive could be opened
  uint8_t disk_number = 0;
  int32_t kind = kQueryMiniport;
};

using SmartPage = std::array<uint8_t, 512>;

// The raw pages of disk numbers 0 to 9, as the drives return them, and how each is asked.
struct SmartPageSet {
  std::array<SmartPage, kMaxHealthDrives> attributes{};
  std::array<SmartPage, kMaxHealthDrives> thresholds{};
  std::array<SmartPage, kMaxHealthDrives> identify{};
  std::array<DriveQueryRecord, kMaxHealthDrives> records{};
};

// The kind for a STORAGE_BUS_TYPE number.
int32_t DriveQueryKindOfBus(uint32_t bus);

// Every operation opens "\\.\PhysicalDrive%d" through the broker and closes the handle again
// on every path. Disk numbers outside 0 to 9 fail (0).
// 1 when the drive could be opened (record present, number stored, kind set when the bus
// query succeeds), else 0 with the record unchanged.
int ProbeDiskBus(SmartPageSet &pages, uint8_t disk);
// The enable request's result (nonzero success).
int EnableSmart(SmartPageSet &pages, uint8_t disk);
// which: 1 thresholds, anything else attributes. 1 when the page was read and copied into
// `page`, else 0 with the page unchanged.
int ReadSmartData(SmartPageSet &pages, uint8_t disk, SmartPage &page, int which);
int ReadIdentify(SmartPageSet &pages, uint8_t disk, SmartPage &page);
// The miniport forms, used for every kind but kQueryAta.
int EnableSmartMiniport(uint8_t disk);
int ReadSmartDataMiniport(uint8_t disk, SmartPage &page, int which);
int ReadIdentifyMiniport(uint8_t disk, SmartPage &page);

struct DriveGeometry {
  uint32_t tracks_per_cylinder = 0;
  uint32_t sectors_per_track = 0;
  uint32_t cylinders = 0;
  uint32_t bytes_per_sector = 0;
  uint32_t total_sectors = 0; // low 32 bits
};
// 1 for a fixed disk on a bus other than USB and 1394 whose geometry was read, else 0.
int QueryDiskGeometryEx(uint8_t disk, DriveGeometry &geometry);
int QueryDiskGeometry(uint8_t disk, DriveGeometry &geometry);

// The computer's manufacturer and model, each at most 259 bytes (cut on a character
// boundary). 1 when the firmware tables could be read (from `dmi_folder`, by default the
// host's /sys/class/dmi/id; a test machine has none), else 0 with the texts unchanged.
int GetComputerMakerModel(std::string &maker, std::string &model,
                          const std::filesystem::path &dmi_folder = {});
