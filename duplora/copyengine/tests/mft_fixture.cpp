// Test support of the NTFS object model: memory partition, record builder, real NTFS fixture.
#include "duplora/copyengine/tests/mft_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "duplora/diskmodel/sector_io.h"
#include "platform/bytes.h"
#include "platform/machine.h"
#include "testing/machine_folder.h"
#include "testing/volumes.h"

namespace fs = std::filesystem;

namespace mfttest {

namespace {

// Rounds up to a multiple of 8, as attributes and their bodies are aligned: 54 becomes 56, and 56
// stays 56.
uint32_t Align8(uint32_t v) { return (v + 7) & ~7u; }

// Writes the low bytes of v, lowest first, over bytes that must already exist; the vector is not
// grown. 0x1234 in two bytes is stored as 34 12.
void PutLe(std::vector<uint8_t> &b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, so
// callers check the tool's status first.
std::string ReadText(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteText(const fs::path &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// FUSE 3 installs its unmount helper under the first name, FUSE 2 under the second.
std::string Unmounter() { return fixture::have_tool("fusermount3") ? "fusermount3" : "fusermount"; }

// ntfs-3g writes the volume out after its unmount returns: waits (bounded) until no process
// has the file open.
void WaitUnused(const fs::path &file) {
  // The links under /proc/<pid>/fd hold resolved absolute paths, so the file's own path has to be
  // resolved before the two can be compared.
  const fs::path target = fs::canonical(file);
  // 400 rounds with 25 ms between them, so about ten seconds of sleep at most before giving up
  // quietly.
  for (int round = 0; round < 400; ++round) {
    bool used = false;
    // Processes can end during the scan, and the fd folders of others may not be readable. The
    // error codes let such entries be passed over instead of throwing.
    std::error_code ec;
    for (const auto &proc : fs::directory_iterator("/proc", ec)) {
      std::error_code ec2;
      for (const auto &fd : fs::directory_iterator(proc.path() / "fd", ec2)) {
        std::error_code ec3;
        if (fs::read_symlink(fd.path(), ec3) == target) {
          used = true;
          break;
        }
      }
      if (used)
        break;
    }
    if (!used)
      return;
    ::usleep(25000);
  }
}

// Fills the mounted volume and notes what it wrote in out, so tests can compare against names and
// contents without reading the volume another way. Returns an empty string on success and
// otherwise what went wrong.
std::string Fill(const fs::path &root, NtfsDiskImage &out) {
  // Notes the content under its path relative to the root and then writes it, so the expected
  // bytes and the file come from one source.
  auto put = [&](const std::string &rel, const std::string &bytes) {
    out.files[rel] = bytes;
    return WriteText(root / rel, bytes);
  };
  if (!put("small.txt", "hello from a resident record\n") ||
      !put("big.bin", fixture::pattern_bytes(300000, 7)))
    return "cannot write the files";
  fs::create_directories(root / "many");
  for (int i = 0; i < 150; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "file_%03d.txt", i);
    out.manyNames.push_back(name);
    if (!put(std::string("many/") + name, "n" + std::to_string(i)))
      return "cannot write many/";
  }
  // Enough long names that the directory index grows a level below its root's INDX node.
  fs::create_directories(root / "deep");
  for (int i = 0; i < 300; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "deep_entry_%03d_with_a_rather_long_name.txt", i);
    // Just the names are kept for this folder; its one-byte contents are not entered in files.
    out.deepNames.push_back(name);
    if (!WriteText(root / "deep" / name, "d"))
      return "cannot write deep/";
  }
  // Four more names of 200 characters overflow one record: the file gets an attribute list
  // and extension records holding its $FILE_NAME attributes.
  fs::create_directories(root / "links");
  if (!put("links/target.dat", "linked content\n"))
    return "cannot write links/target.dat";
  for (int i = 0; i < 4; ++i) {
    // "link", a digit and "_" make 6 characters, and 194 more make 200. Such a name needs 66 + 400
    // bytes of value and a 24-byte header, 496 after alignment, so four of them cannot share a
    // 1024-byte record.
    std::string name =
        "link" + std::to_string(i) + "_" + std::string(194, static_cast<char>('a' + i));
    out.linkNames.push_back(name);
    std::error_code ec;
    fs::create_hard_link(root / "links/target.dat", root / "links" / name, ec);
    if (ec)
      return "cannot make a hard link: " + ec.message();
  }
  // A hole between two written pieces.
  int fd = ::open((root / "sparse.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    return "cannot create sparse.bin";
  const std::string piece = fixture::pattern_bytes(8192, 9);
  // The second write starts at 512 KiB, so bytes 4096 to 524287 are never written and the file
  // system can leave them as a hole.
  bool ok = ::pwrite(fd, piece.data(), 4096, 0) == 4096 &&
            ::pwrite(fd, piece.data() + 4096, 4096, 512 * 1024) == 4096;
  ::close(fd);
  // The expected content has the hole as zeros, since that is how it must read back.
  std::string sparse(512 * 1024 + 4096, '\0');
  std::memcpy(sparse.data(), piece.data(), 4096);
  std::memcpy(sparse.data() + 512 * 1024, piece.data() + 4096, 4096);
  out.files["sparse.bin"] = sparse;
  return ok ? "" : "cannot write sparse.bin";
}

// Makes the disk image once: partition table, separate volume file, mount, fill, unmount, copy
// into the partition. An empty string means success. skip is set where the host lacks a tool or
// cannot mount, so that callers can tell this from a real failure.
std::string Build(NtfsDiskImage &out, bool *skip) {
  for (const char *tool : {"mkntfs", "ntfs-3g", "ntfsls", "ntfscat", "ntfsinfo", "ntfsresize"})
    if (!fixture::have_tool(tool)) {
      *skip = true;
      return std::string(tool) + " is not installed";
    }
  if (!fixture::fuse_available()) {
    *skip = true;
    return "FUSE is not available: ntfs-3g cannot fill the fixture";
  }
  const fs::path dir = fixture::fresh_dir("mft_ntfs_image");
  out.image = dir / "disk.img";
  fixture::DiskImageSpec spec;
  spec.style = fixture::TableStyle::Mbr;
  // The 32 MiB partition starts at 1 MiB, which leaves free space behind it on the 40 MiB disk.
  spec.size_mib = 40;
  fixture::PartitionSpec p;
  p.size_mib = 32;
  p.start_mib = 1;
  p.type = "07";
  spec.partitions.push_back(p);
  auto placed = fixture::make_disk_image(out.image, spec);
  if (!placed)
    return placed.error().text();
  // Later steps use the place reported back by the image maker, not the one asked for.
  out.part = placed->at(0);
  // The volume is made as a file of its own with exactly the partition's length, because ntfs-3g
  // mounts it directly; it goes into the image once it is complete.
  const fs::path volume = dir / "volume.ntfs";
  fixture::VolumeContent content;
  content.kind = fixture::FsKind::Ntfs;
  content.cluster_size = 4096;
  content.label = "MFTTEST";
  if (auto st =
          fixture::make_volume_file(volume, out.part.length, 512, out.part.offset / 512, content);
      !st)
    return st.error().text();
  const fs::path mount = dir / "mnt";
  fs::create_directories(mount);
  auto mounted = fixture::run_tool({"ntfs-3g", volume.string(), mount.string()});
  if (mounted.status != 0) {
    *skip = true;
    return "ntfs-3g cannot mount here: " + mounted.output;
  }
  // The result is held back instead of returned at once, so that the volume is unmounted even when
  // filling it failed.
  std::string why = Fill(mount, out);
  ::sync();
  auto unmounted = fixture::run_tool({Unmounter(), "-u", mount.string()});
  // Copying before the driver has let go of the file could take a volume that is only partly
  // written.
  WaitUnused(volume);
  // A fill error is reported ahead of an unmount error, as it came first.
  if (!why.empty())
    return why;
  if (unmounted.status != 0)
    return "unmount failed: " + unmounted.output;
  if (auto st = fixture::copy_into(volume, out.image, out.part.offset, out.part.length); !st)
    return st.error().text();
  return "";
}

} // namespace

// Sets the geometry by hand instead of opening a drive, over a zeroed buffer that plays the
// volume. The cluster count follows from the sizes: 1 MiB in 4096-byte clusters is 256. Records by
// number need InstallMft first, as the table's place is not set here.
MemoryPartition::MemoryPartition(uint32_t sectorSize, uint32_t clusterSize, uint32_t recordSize,
                                 size_t volumeBytes)
    : volume(volumeBytes, 0) {
  m_BytesPerSector = sectorSize;
  m_BytesPerCluster = clusterSize;
  m_SectorsPerCluster = clusterSize / sectorSize;
  m_BytesPerFileRecord = recordSize;
  m_ClusterCount = volumeBytes / clusterSize;
}

// Copies the smaller of the two lengths. Returns 0 with the buffer untouched when the range leaves
// the volume or touches failReads.
int MemoryPartition::Read(uint64_t offset, unsigned bufferSize, void *buffer, unsigned length) {
  const uint64_t n = std::min(bufferSize, length);
  // The offset is tested first, so the subtraction cannot wrap below zero. A sum of offset and n
  // could overflow instead.
  if (offset > volume.size() || n > volume.size() - offset)
    return 0;
  // failReads is half open: with {100, 101} a read of bytes 98 to 103 fails, while one that ends
  // before byte 100 or starts at 101 goes through.
  if (offset < failReads.second && offset + n > failReads.first)
    return 0;
  std::memcpy(buffer, volume.data() + offset, n);
  return 1;
}

int MemoryPartition::Write(uint64_t offset, unsigned bufferSize, const void *source,
                           unsigned length) {
  const uint64_t n = std::min(bufferSize, length);
  if (offset > volume.size() || n > volume.size() - offset)
    return 0;
  std::memcpy(volume.data() + offset, source, n);
  // Counts successful calls of Write alone. Tests compare it with 0 to show that a refused edit
  // left the volume alone.
  ++writes;
  return 1;
}

// Lays down record 0, whose $DATA describes the file table itself, and then lets the partition
// load it. With 16 clusters of 4096 bytes and 1024-byte records the table has room for records 0
// to 63.
int MemoryPartition::InstallMft(uint64_t mftCluster, uint64_t clusters) {
  m_MFTCluster = mftCluster;
  RecordBuilder mft;
  mft.size = m_BytesPerFileRecord;
  mft.number = 0;
  // Header 0x22 means two length bytes and two offset bytes. For 16 clusters at cluster 100 the
  // list is 22 10 00 64 00 00. Offsets are signed, so both values have to stay below 0x8000.
  std::vector<uint8_t> runs = {0x22};
  auto append = [&](uint64_t v) {
    runs.push_back(static_cast<uint8_t>(v));
    runs.push_back(static_cast<uint8_t>(v >> 8));
  };
  append(clusters);
  append(mftCluster);
  runs.push_back(0);
  mft.attributes.push_back(Resident(0x10, std::vector<uint8_t>(48, 0), 0));
  mft.attributes.push_back(
      NonResident(0x80, runs, 0, clusters - 1, clusters * m_BytesPerCluster, 1));
  // PutRecord depends on m_MFTCluster, which is why that is set at the top.
  PutRecord(0, mft.Build());
  return LoadMFTRecord();
}

// Treats the table as one contiguous piece: with the table at cluster 100, record 30 is at 409600
// + 30720 = 440320.
void MemoryPartition::PutRecord(uint64_t number, const std::vector<uint8_t> &bytes) {
  Put(m_MFTCluster * m_BytesPerCluster + number * m_BytesPerFileRecord, bytes);
}

// Prepares the volume behind the partition's back: it neither counts as a write nor looks at
// failReads. The caller keeps the range inside the volume.
void MemoryPartition::Put(uint64_t offset, const std::vector<uint8_t> &bytes) {
  std::memcpy(volume.data() + offset, bytes.data(), bytes.size());
}

// Returns a copy, so later writes do not change it; the range must lie within the volume.
std::vector<uint8_t> MemoryPartition::Bytes(uint64_t offset, size_t length) const {
  return std::vector<uint8_t>(volume.begin() + static_cast<ptrdiff_t>(offset),
                              volume.begin() + static_cast<ptrdiff_t>(offset + length));
}

RawAttribute Resident(uint32_t type, std::vector<uint8_t> value, uint16_t id, std::u16string name) {
  RawAttribute a;
  a.type = type;
  a.value = std::move(value);
  a.id = id;
  a.name = std::move(name);
  return a;
}

RawAttribute NonResident(uint32_t type, std::vector<uint8_t> runs, uint64_t startVcn,
                         uint64_t lastVcn, uint64_t allocated, uint16_t id, std::u16string name) {
  RawAttribute a;
  a.type = type;
  a.nonResident = true;
  a.runs = std::move(runs);
  a.startVcn = startVcn;
  a.lastVcn = lastVcn;
  // The three sizes start out equal. Tests that need a shorter content or a sparse one change the
  // fields of the returned value.
  a.allocated = a.dataSize = a.initialized = allocated;
  a.id = id;
  a.name = std::move(name);
  return a;
}

// Lays out one attribute as header, name, then value or run list, with the body and the total
// length aligned to 8. A 48-byte value gives 24 + 48 = 72 bytes; a four-byte run list gives 64 + 4
// = 68, padded to 72.
std::vector<uint8_t> AttributeBytes(const RawAttribute &a) {
  // Non-resident attributes with flags have a further 8-byte field, the compressed size at offset
  // 64, so their header is 72 bytes long.
  const uint32_t header = a.nonResident ? (a.flags != 0 ? 72u : 64u) : 24u;
  const uint32_t nameBytes = 2 * static_cast<uint32_t>(a.name.size());
  const uint32_t body = Align8(header + nameBytes);
  const uint32_t length =
      Align8(body + static_cast<uint32_t>(a.nonResident ? a.runs.size() : a.value.size()));
  std::vector<uint8_t> b(length, 0);
  PutLe(b, 0, a.type, 4);
  PutLe(b, 4, length, 4);
  b[8] = a.nonResident ? 1 : 0;
  b[9] = static_cast<uint8_t>(a.name.size());
  // The name follows the header directly; an unnamed attribute has offset 0.
  PutLe(b, 10, a.name.empty() ? 0 : header, 2);
  PutLe(b, 12, a.flags, 2);
  PutLe(b, 14, a.id, 2);
  for (size_t i = 0; i < a.name.size(); ++i)
    PutLe(b, header + 2 * i, a.name[i], 2);
  if (a.nonResident) {
    PutLe(b, 16, a.startVcn, 8);
    PutLe(b, 24, a.lastVcn, 8);
    PutLe(b, 32, body, 2);
    PutLe(b, 40, a.allocated, 8);
    PutLe(b, 48, a.dataSize, 8);
    PutLe(b, 56, a.initialized, 8);
    if (a.flags != 0)
      PutLe(b, 64, a.compressed, 8);
    std::copy(a.runs.begin(), a.runs.end(), b.begin() + body);
  } else {
    PutLe(b, 16, a.value.size(), 4);
    PutLe(b, 20, body, 2);
    std::copy(a.value.begin(), a.value.end(), b.begin() + body);
  }
  return b;
}

// Writes header, attributes and end marker, then applies the update sequence unless told not to.
// The attributes go in as given, with no check of order or ids, so a test can build odd records;
// together they must fit into size.
std::vector<uint8_t> RecordBuilder::Build(bool applyFixups) const {
  std::vector<uint8_t> r(size, 0);
  // One word for the sequence number and one per block: 1024 / 512 + 1 = 3.
  const uint32_t count = size / stride + 1;
  PutLe(r, 0, 0x454C4946, 4);
  PutLe(r, 4, 0x30, 2);
  PutLe(r, 6, count, 2);
  PutLe(r, 16, sequence, 2);
  PutLe(r, 18, links, 2);
  // The first attribute follows the update sequence array: 0x30 + 6 = 54, aligned to 56.
  const uint32_t first = Align8(0x30 + 2 * count);
  PutLe(r, 20, first, 2);
  PutLe(r, 22, flags, 2);
  PutLe(r, 28, size, 4);
  PutLe(r, 32, baseReference, 8);
  PutLe(r, 40, attributes.size(), 2);
  PutLe(r, 44, number, 4);
  uint32_t at = first;
  for (const RawAttribute &a : attributes) {
    std::vector<uint8_t> bytes = AttributeBytes(a);
    std::copy(bytes.begin(), bytes.end(), r.begin() + at);
    at += static_cast<uint32_t>(bytes.size());
  }
  PutLe(r, at, 0xFFFFFFFF, 4);
  // The used size includes the end marker and 4 bytes of padding. In the plain record the
  // attributes take 72, 112 and 72 bytes from 56 on, so the marker is at 312 and the used size is
  // 320.
  PutLe(r, 24, at + 8, 4);
  if (applyFixups) {
    PutLe(r, 0x30, usn, 2);
    // For each block the last word is saved in the array before the sequence number replaces it;
    // the other order would lose it. Block 0 saves bytes 510 and 511 at 0x32, block 1 saves 1022
    // and 1023 at 0x34.
    for (uint32_t block = 0; block + 1 < count; ++block) {
      const uint32_t end = (block + 1) * stride - 2;
      r[0x30 + 2 * (block + 1)] = r[end];
      r[0x30 + 2 * (block + 1) + 1] = r[end + 1];
      PutLe(r, end, usn, 2);
    }
  }
  return r;
}

// A $FILE_NAME value has 66 fixed bytes and then the name in UTF-16. Times and sizes stay zero.
// Byte 64 counts characters, so a name can have at most 255, and byte 65 is the namespace, 1 for
// Win32.
std::vector<uint8_t> FileNameValue(uint64_t parentReference, const std::u16string &name) {
  std::vector<uint8_t> v(66 + 2 * name.size(), 0);
  PutLe(v, 0, parentReference, 8);
  v[64] = static_cast<uint8_t>(name.size());
  v[65] = 1;
  for (size_t i = 0; i < name.size(); ++i)
    PutLe(v, 66 + 2 * i, name[i], 2);
  return v;
}

std::vector<uint8_t> Le(uint64_t value, int bytes) {
  std::vector<uint8_t> b(static_cast<size_t>(bytes));
  PutLe(b, 0, value, bytes);
  return b;
}

// Builds the image on the first call and hands out the same one afterwards. A failure is
// remembered as well, so later tests report it at once instead of trying again. The image is
// shared, so tests must write to copies of it.
std::string NtfsImage(const NtfsDiskImage **out, bool *skip) {
  static NtfsDiskImage built;
  static std::string failure;
  static bool tried = false, skipped = false;
  if (!tried) {
    tried = true;
    failure = Build(built, &skipped);
  }
  *skip = skipped;
  *out = &built;
  return failure;
}

// Gives a test its own writable disk with the fixture on it. A step that fails leaves its reason
// in m_Why and returns; m_Ready is set at the very end, once the drive is open.
NtfsMachine::NtfsMachine(const std::string &name) {
  m_Why = NtfsImage(&m_Fixture, &m_Skip);
  if (!m_Why.empty())
    return;
  coretest::TestDisk disk;
  // The disk gets exactly the image's size, since the image is copied over it next.
  disk.bytes = fs::file_size(m_Fixture->image);
  m_Machine = std::make_unique<coretest::MachineScope>(name, std::vector<coretest::TestDisk>{disk});
  const fs::path image = m_Machine->Image(0);
  // The image is mostly empty, so keeping its holes makes the copy small and quick.
  auto copy =
      fixture::run_tool({"cp", "--sparse=always", m_Fixture->image.string(), image.string()});
  if (copy.status != 0) {
    m_Why = "cannot copy the fixture image: " + copy.output;
    return;
  }
  plat::Machine machine;
  machine.time_scale = 0;
  machine.disks.push_back(
      fixture::machine_disk(image, "Test Disk", "SN-0", plat::BusType::Sata, 512));
  plat::VolumeSpec c;
  c.letter = 'C';
  c.folder = m_Machine->dir() / "sysroot";
  machine.volumes.push_back(c);
  // Drive E is the fixture's partition, number 1 on disk 0, while C is a plain folder.
  plat::VolumeSpec e;
  e.letter = 'E';
  e.disk = 0;
  e.partition = 1;
  machine.volumes.push_back(e);
  if (auto st = fixture::write_machine_folder(m_Machine->dir(), machine); !st) {
    m_Why = st.error().text();
    return;
  }
  // The order matters: the machine's description is written, the machine is reset, and then the
  // drive is opened.
  plat::reset_machine();
  m_Disk = OpenPhysicalDrive(0);
  if (m_Disk == nullptr) {
    m_Why = "disk 0 of the test machine does not open";
    return;
  }
  m_Ready = true;
}

// The body runs before the members are destroyed, so the disk is closed while the machine folder
// still exists.
NtfsMachine::~NtfsMachine() { ClosePhysicalDrive(m_Disk); }

// Describes the partition the way a drive scan would. Positions are in 512-byte sectors, so a
// start at 1 MiB is sector 2048. The disk handle is lent and stays owned by this object.
LogicDRIVE NtfsMachine::Drive() {
  LogicDRIVE d{};
  d.DiskHandleRef = reinterpret_cast<uintptr_t>(m_Disk);
  d.DiskByte = 0x80;
  d.DriveLetter = 'E';
  d.PartitionType = 7;
  d.FileSystem = kFsNtfs;
  d.StartSector = m_Fixture->part.offset / 512;
  d.SectorCount = m_Fixture->part.length / 512;
  return d;
}

// The partition works through this object's disk handle, so it should be declared after the
// machine and go away before it.
int NtfsMachine::Open(CProtectedNTFSPartition &partition) {
  const LogicDRIVE drive = Drive();
  return partition.Open(&drive);
}

// Copies the partition out of the disk image afresh on each call, so the ntfs tools see what has
// been written up to now. The same path is used each time, which replaces the file from an earlier
// call.
fs::path NtfsMachine::ExtractVolume() {
  const fs::path out = m_Machine->dir() / "volume.ntfs";
  std::error_code ec;
  fs::remove(out, ec);
  (void)fixture::extract_partition(m_Machine->Image(0), m_Fixture->part, out);
  return out;
}

// Looks a path up with ntfsls and returns its record number, or UINT64_MAX when it is not listed.
// "links/target.dat" is split into folder "/links" and name "target.dat"; a path without a slash
// is looked up in "/".
uint64_t NtfsMachine::RecordOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "/" : "/" + path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto run = fixture::run_tool({"ntfsls", "-i", "-p", folder, ExtractVolume().string()});
  std::istringstream lines(run.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    uint64_t number = 0;
    std::string found;
    // Each line is a number and a name. The name is taken to the end of the line, so spaces inside
    // it are kept, and lines without a leading number are passed over.
    if (fields >> number && std::getline(fields >> std::ws, found) && found == name)
      return number;
  }
  return UINT64_MAX;
}

std::string NtfsMachine::Info(uint64_t record) {
  return fixture::run_tool(
             {"ntfsinfo", "-f", "-i", std::to_string(record), ExtractVolume().string()})
      .output;
}

// Reads a file by path, or by record number when the argument begins with #: "#40" becomes "-i
// 40". On failure out is left unchanged.
bool NtfsMachine::Cat(const std::string &pathOrRecord, std::string *out) {
  const fs::path volume = ExtractVolume();
  const fs::path target = m_Machine->dir() / "cat.out";
  // The shell takes the target path as $0 and the rest as "$@", so no path needs quoting. The
  // content goes to a file and is read back from there in binary.
  std::vector<std::string> argv = {"sh", "-c", "ntfscat \"$@\" > \"$0\"", target.string()};
  if (!pathOrRecord.empty() && pathOrRecord[0] == '#') {
    argv.insert(argv.end(), {"-i", pathOrRecord.substr(1)});
  }
  argv.push_back(volume.string());
  if (pathOrRecord.empty() || pathOrRecord[0] != '#')
    argv.push_back(pathOrRecord);
  if (fixture::run_tool(argv).status != 0)
    return false;
  *out = ReadText(target);
  return true;
}

std::vector<std::string> NtfsMachine::List(const std::string &folder) {
  auto run = fixture::run_tool({"ntfsls", "-p", folder, ExtractVolume().string()});
  std::vector<std::string> names;
  std::istringstream lines(run.output);
  std::string line;
  // Drops the folder's own entries "." and "..", which leaves the names a test has put there.
  while (std::getline(lines, line))
    if (!line.empty() && line != "." && line != "..")
      names.push_back(line);
  return names;
}

// Uses ntfsresize as a consistency check: -i just gathers information, and the tool refuses a
// volume it finds inconsistent. It runs on an extracted copy, so the test disk is not touched.
bool NtfsMachine::ResizeAccepts(std::string *output) {
  auto run = fixture::run_tool({"ntfsresize", "-i", "-f", ExtractVolume().string()});
  if (output != nullptr)
    *output = run.output;
  return run.status == 0;
}

// Takes an offset from the start of the volume and adds the partition's start to read from the
// disk image.
std::vector<uint8_t> NtfsMachine::VolumeBytes(uint64_t offset, size_t length) {
  return m_Machine->ImageBytes(0, m_Fixture->part.offset + offset, length);
}

} // namespace mfttest
