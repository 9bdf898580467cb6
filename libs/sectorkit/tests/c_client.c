/* A C program that includes the SectorKit export header and uses the library on a one-disk
 * machine it builds in the folder given as its argument. Exits 0 when every answer is right. */
#include "libs/sectorkit/sectorkit.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/* Builds a one-disk machine from an image file and a small machine.json, then drives the exports
   from plain C, which also proves that the header compiles as C and that the exports link. The
   folder is set up and named in DUPLORA_MACHINE before the first library call. main then writes a
   hand-made MBR through a handle, reads it back by disk number and checks size, table and disk
   type against it. A wrong answer only raises failures, so the remaining checks still run and the
   count decides the exit code; a setup error ends the run with 2. */
static int failures = 0;

static void expect(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

/* With a positive total the file is stretched by writing one zero byte at total - 1: size 0 and
   total 2097152 put a single byte at offset 2097151. A total of 0 leaves just the size bytes. The
   result of fclose counts too, because buffered data may fail to reach the file only then. */
static int write_file(const char *path, const void *data, size_t size, long total) {
  FILE *f = fopen(path, "wb");
  if (!f)
    return 0;
  int ok = fwrite(data, 1, size, f) == size;
  if (total > 0) /* extend to the full size, leaving a hole */
    ok = ok && fseek(f, total - 1, SEEK_SET) == 0 && fputc(0, f) != EOF;
  return fclose(f) == 0 && ok;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: c_client <machine folder>\n");
    return 2;
  }
  const char *dir = argv[1];
  char path[4096];
  char parent[4096];
  snprintf(parent, sizeof parent, "%s", dir);
  /* Only the last parent level is created, and its result is ignored because the mkdir of dir
     below fails if the parent is still not there. */
  char *slash = strrchr(parent, '/');
  if (slash) {
    *slash = 0;
    mkdir(parent, 0755);
  }
  if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
    perror(dir);
    return 2;
  }
  snprintf(path, sizeof path, "%s/disk0.img", dir);
  remove(path);
  if (!write_file(path, "", 0, 2L * 1024 * 1024))
    return 2;
  snprintf(path, sizeof path, "%s/machine.json", dir);
  const char *json = "{ \"time_scale\": 0, \"disks\": [ { \"image\": \"disk0.img\" } ] }\n";
  if (!write_file(path, json, strlen(json), 0))
    return 2;
  setenv("DUPLORA_MACHINE", dir, 1);

  unsigned char sector[512];
  memset(sector, 0, sizeof sector);
  memcpy(sector, "C client boot code", 18);
  PART_TABLE_ENTRY entry;
  memset(&entry, 0, sizeof entry);
  entry.BootFlag = 0x80;
  entry.PartitionType = 0x07;
  entry.StartLba = 2048;
  entry.SectorCount = 1024;
  /* The packed struct is copied as raw bytes, so the little-endian fields of the table come out
     right only on a little-endian host. */
  memcpy(sector + 446, &entry, sizeof entry);
  sector[510] = 0x55;
  sector[511] = 0xAA;

  SK_HANDLE h = OpenHardDisk(0);
  expect(h != SK_INVALID_HANDLE_VALUE && h != NULL, "OpenHardDisk(0) opens the disk");
  expect(WriteSectorByHandle(h, 0, 1, sector, 512) != 0, "WriteSectorByHandle writes sector 0");
  expect(CloseHardDisk(h) != 0, "CloseHardDisk closes the handle");

  unsigned char back[512];
  /* A filler that differs from the sector, so a read that claims success without filling the
     buffer fails the comparison. */
  memset(back, 0xEE, sizeof back);
  expect(ReadSector(0, 0, 1, back, 512) != 0, "ReadSector reads sector 0");
  expect(memcmp(back, sector, sizeof sector) == 0, "ReadSector gives what was written");

  uint32_t bps = 0;
  uint64_t total = 0;
  expect(GetDiskSectorInfo(0, &bps, &total) != 0, "GetDiskSectorInfo answers");
  expect(bps == 512 && total == 4096, "2 MiB disk of 512-byte sectors");

  PART_TABLE_ENTRY table[4];
  int has_signature = -1;
  expect(GetPartitionTable(0, 0, table, &has_signature) != 0, "GetPartitionTable answers");
  expect(has_signature == 1, "boot signature seen");
  expect(table[0].PartitionType == 0x07 && table[0].StartLba == 2048 &&
             table[0].SectorCount == 1024 && table[1].PartitionType == 0,
         "entries read back");
  expect(GetDiskType(0) == 1, "an MBR disk");

  expect(OpenHardDisk(256) == SK_INVALID_HANDLE_VALUE, "disk 256 is refused, not disk 0");
  expect(ReadSector(1, 0, 1, back, 512) == 0, "a missing disk does not read");
  expect(IsEnableSSDSecureErase() == 0, "secure erase is never offered");

  if (failures == 0)
    printf("c_client: all answers right\n");
  return failures == 0 ? 0 : 1;
}
