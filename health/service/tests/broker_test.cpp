// Tests of the broker's request runner: which requests it refuses, and what the ones it runs
// answer, on a test machine.
#include "health/service/broker_service.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <unistd.h>

#include <gtest/gtest.h>

#include "health/service/smart_ioctl.h"
#include "health/service/tests/health_machine.h"
#include "platform/bytes.h"
#include "platform/text.h"
#include "testing/machine_folder.h"

namespace fs = std::filesystem;
namespace p = request_param;

namespace {

// 0x200 is where Area begins in the block, so a request built with this default has its parameters
// just past the reserved header bytes.
constexpr uint32_t kP = kViewerParamOffset;

// A request block as the viewer fills it.
struct Request {
  // The block is 512 KiB, so it lives on the heap. Owning it through unique_ptr also makes a
  // Request movable but not copyable, which is why the case loops that hold one bind it by
  // reference.
  std::unique_ptr<ServiceRequestBlock> block = std::make_unique<ServiceRequestBlock>();

  // Starting from an all-zero block means that a nonzero Result, LastError or RegistryStatus seen
  // after a run was written by that run and is not left over from setup.
  explicit Request(int32_t kind, uint32_t param = kP) {
    std::memset(block.get(), 0, sizeof *block);
    block->ParamOffset = param;
    block->RequestType = kind;
    block->EndMark = kEndMark;
  }
  // Adds the ParamOffset the block holds at the moment of the call, with no bounds check. A test
  // that plants a wild ParamOffset must therefore stay with the header fields and not call this
  // afterwards.
  uint8_t *at(uint64_t field) { return BlockBytes(block.get()) + block->ParamOffset + field; }
  // The setters return the request itself so that fields chain. A later call on the same field
  // overwrites the earlier value, which lets a test take a good request and spoil one field.
  Request &u32(uint64_t field, uint32_t v) {
    plat::put_le32(at(field), v);
    return *this;
  }
  Request &u64(uint64_t field, uint64_t v) {
    plat::put_le64(at(field), v);
    return *this;
  }
  // Writes the UTF-16LE bytes and then two zero bytes as terminator: "Other" takes 10 bytes plus
  // 2. The length is not held to the field's limit, so callers must pass text that fits.
  Request &text(uint64_t field, std::string_view s) {
    auto bytes = plat::text::utf8_to_utf16le(s);
    std::copy(bytes.begin(), bytes.end(), at(field));
    at(field)[bytes.size()] = at(field)[bytes.size() + 1] = 0;
    return *this;
  }
  // Answers come back in the same parameter area as the request, so these read with the same
  // offsets the setters use.
  uint32_t get32(uint64_t field) { return plat::le32(at(field)); }
  uint64_t get64(uint64_t field) { return plat::le64(at(field)); }
};

// A well-formed open that the broker accepts for a drive path. Tests of other dispositions or
// flags overwrite those fields on the returned request.
Request OpenRequest(std::string_view path) {
  Request r(kRequestCreateFile);
  r.u32(p::kAccess, 0xC0000000).u32(p::kShareMode, 3).u32(p::kDisposition, 3).text(p::kPath, path);
  return r;
}

// Fills in the sizes and the data offset without touching the data area, so the declared sizes may
// be lies on purpose. The data offset counts from the parameter area: with the defaults the data
// starts at 0x200 + 0x20 = 0x220 in the block.
Request IoRequest(uint64_t handle, uint32_t code, uint32_t in, uint32_t out,
                  uint32_t data = kViewerDataOffset, uint32_t param = kP) {
  Request r(kRequestDeviceIoControl, param);
  r.u64(p::kDevice, handle).u32(p::kCode, code).u32(p::kInSize, in).u32(p::kOutSize, out);
  r.u32(p::kDataOffset, data);
  return r;
}

// The key field holds the parent key for an open and the key itself for set, delete and close, so
// one builder serves those four kinds.
Request RegRequest(int32_t kind, uint64_t key, std::string_view name) {
  Request r(kind);
  r.u64(p::kKey, key).text(p::kName, name);
  return r;
}

// A refusal differs from a call that ran and failed. A refused request makes ExecuteRequest return
// false and sets both error fields to 87, whatever its kind; a failed call returns true and
// reports its own error.
bool Refused(Request &r) {
  return r.block->Result == 0 && r.block->LastError == 87 && r.block->RegistryStatus == 87;
}

// A device-control request with its input in the data area.
Request IoRequestWith(uint64_t handle, uint32_t code, const std::vector<uint8_t> &in,
                      uint32_t out) {
  // The copy goes to the default data offset, the same one IoRequest has just stored in the
  // request, so the two must change together.
  Request r = IoRequest(handle, code, static_cast<uint32_t>(in.size()), out);
  std::copy(in.begin(), in.end(), r.at(kViewerDataOffset));
  return r;
}

// The 33-byte ATA request as the viewer builds it.
std::vector<uint8_t> AtaRegisters(uint8_t features, uint8_t command, bool smart_cylinders) {
  std::vector<uint8_t> in(sendcmd_in::kSize, 0);
  // Enable brings back no data page and declares a buffer of 0; the identify and read commands
  // declare the 512 bytes of one page.
  plat::put_le32(in.data() + sendcmd_in::kBufferSize,
                 command == kAtaSmart && features == kSmartEnable ? 0 : 512);
  in[sendcmd_in::kFeatures] = features;
  // The S.M.A.R.T. command needs 0x4F and 0xC2 in the cylinder registers. The flag lets a case
  // leave them out to show that such a read is refused.
  if (smart_cylinders) {
    in[sendcmd_in::kCylinderLow] = kSmartCylinderLow;
    in[sendcmd_in::kCylinderHigh] = kSmartCylinderHigh;
  }
  in[sendcmd_in::kCommand] = command;
  return in;
}

// The miniport request as the viewer builds it: 45 bytes for enable, 60 for the reads.
std::vector<uint8_t> MiniportInput(uint32_t control, uint8_t features,
                                   uint8_t command = kAtaSmart) {
  // 60 bytes are the 28-byte head plus the 32 register bytes. The 45 of enable are the head plus
  // 17, which still covers the command byte at 28 + 10 = 38.
  const bool enable = control == kMiniportEnableSmart;
  std::vector<uint8_t> in(enable ? 45 : 60, 0);
  plat::put_le32(in.data() + srb_io::kHeaderLength, srb_io::kSize);
  std::memcpy(in.data() + srb_io::kSignature, srb_io::kSignatureText, 8);
  plat::put_le32(in.data() + srb_io::kControlCode, control);
  // The registers follow the head directly, so the sendcmd_in offsets apply from byte 28 on.
  uint8_t *regs = in.data() + srb_io::kSize;
  regs[sendcmd_in::kFeatures] = features;
  regs[sendcmd_in::kCylinderLow] = kSmartCylinderLow;
  regs[sendcmd_in::kCylinderHigh] = kSmartCylinderHigh;
  regs[sendcmd_in::kCommand] = command;
  return in;
}

// Takes its argument by value, so the caller's bytes stay whole. A size above the current one
// would pad with zeros instead of cutting.
std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

std::vector<uint8_t> PropertyQuery(uint32_t property, uint32_t type) {
  std::vector<uint8_t> in(storage_query::kQuerySize, 0);
  plat::put_le32(in.data() + storage_query::kPropertyId, property);
  plat::put_le32(in.data() + storage_query::kQueryType, type);
  return in;
}

// The refusal lines the service logged so far.
std::vector<std::string> LoggedRefusals() {
  // Reads the whole log again on each call. A log file that does not exist yet gives an empty
  // list, so tests can take a starting count before anything has been refused.
  std::vector<std::string> lines;
  std::ifstream in(BrokerLogFile());
  for (std::string line; std::getline(in, line);)
    if (line.find(" refused ") != std::string::npos)
      lines.push_back(line);
  return lines;
}

// Each test runs on its own machine folder with one drive and starts with an empty handle table.
// Requests go straight to ExecuteRequest, without the channel, its events or its lock.
class BrokerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The bus must be one that carries ATA commands, or the S.M.A.R.T. requests would fail.
    // Attribute 0x09 and the disk signature set here are the values later tests look for in the
    // answers.
    fixture::HealthDisk disk =
        fixture::health_disk("ST1000DM003", plat::BusType::Sata, {{0x09, 99, 99, 1234, 0}});
    disk.mbr_signature = 0xA1B2C3D4;
    dir_ = fixture::make_health_machine({disk});
    on_ = std::make_unique<fixture::OnMachine>(dir_);
  }
  void TearDown() override { on_.reset(); }

  // Each call adds another entry to table_ and leaves it open. The checks are EXPECTs, so after a
  // failed open the test carries on with whatever handle the block holds.
  uint64_t OpenDrive() {
    Request r = OpenRequest("\\\\.\\PhysicalDrive0");
    EXPECT_TRUE(ExecuteRequest(*r.block, table_));
    EXPECT_EQ(r.block->Result, 1u);
    return r.block->Handle;
  }

  fs::path dir_;
  std::unique_ptr<fixture::OnMachine> on_;
  BrokerHandleTable table_;
};

} // namespace

TEST_F(BrokerTest, RefusesKindsAndLayoutsItDoesNotServe) {
  // 3, 5, 8, 12 and 13 are named in ServiceRequestType and still refused; 6, -1, 14 and 0x7FFFFFFF
  // have no name there.
  for (int32_t kind : {3, 5, 6, 8, 12, 13, -1, 14, 0x7FFFFFFF}) {
    Request r(kind);
    EXPECT_FALSE(ExecuteRequest(*r.block, table_)) << kind;
    EXPECT_TRUE(Refused(r)) << kind;
  }
  // The parameter area may neither overlap the result fields nor have its fixed fields pass
  // the end mark (a close carries its handle in the header, so only the layout decides).
  struct Case {
    // RegistryStatus ends at 0x24, the lowest offset that is served. At 0x7FFFF - 0x30 the 0x30
    // bytes of file fields end exactly at the end mark, and one byte more passes it. 0xFFFFFFF0 +
    // 0x30 would wrap to 0x20 in 32 bits, so the bound must not be computed that way.
    uint32_t param;
    bool served;
  } cases[] = {{0, false},
               {0x23, false},
               {0x24, true},
               {0x7FFFF - 0x30, true},
               {0x7FFFF - 0x2F, false},
               {0xFFFFFFF0, false}};
  for (const auto &c : cases) {
    Request r(kRequestCloseHandle, 0);
    r.block->ParamOffset = c.param;
    // A served close removes its handle from the table, so each case needs a freshly opened one;
    // with a stale handle the request would be refused for that reason instead of for its layout.
    r.block->Handle = OpenDrive();
    EXPECT_EQ(ExecuteRequest(*r.block, table_), c.served) << std::hex << c.param;
  }
}

TEST_F(BrokerTest, OpensOnlyPhysicalDrives) {
  fs::path file = dir_ / "secret.txt";
  // The file really exists, so the refusal of its path comes from the path's form and not from a
  // failed open.
  std::ofstream(file) << "x";
  struct Case {
    std::string path;
    uint32_t disposition, flags;
    // Tells whether the broker runs the request, not whether the drive opens: PhysicalDrive9
    // passes the check and then fails as an open.
    bool allowed;
  } cases[] = {
      {"\\\\.\\PhysicalDrive0", 3, 0, true},
      {"\\\\.\\physicaldrive0", 3, 0, true},
      {"\\\\.\\PHYSICALDRIVE9", 3, 0, true}, // allowed, but no such drive
      {file.string(), 3, 0, false},
      {"\\\\.\\C:", 3, 0, false},
      {"\\\\.\\PhysicalDrive0\\..\\x", 3, 0, false},
      {"\\\\.\\PhysicalDrive00", 3, 0, false},
      {"\\\\.\\PhysicalDrive-1", 3, 0, false},
      {"\\\\.\\PhysicalDrive0", 2, 0, false}, // CREATE_ALWAYS
      {"\\\\.\\PhysicalDrive0", 3, 0x04000000, false},
  };
  for (const auto &c : cases) {
    Request r = OpenRequest(c.path);
    r.u32(p::kDisposition, c.disposition).u32(p::kFlags, c.flags);
    EXPECT_EQ(ExecuteRequest(*r.block, table_), c.allowed) << c.path;
    if (!c.allowed) {
      // The block started with Handle 0, so this value shows that a refused open writes the
      // invalid handle itself.
      EXPECT_EQ(r.block->Handle, kInvalidBrokerHandle) << c.path;
    }
  }
  // The open ran, so ExecuteRequest returns true; the failure shows in Result 0, the invalid
  // handle and the error code.
  Request missing = OpenRequest("\\\\.\\PhysicalDrive9");
  ASSERT_TRUE(ExecuteRequest(*missing.block, table_));
  EXPECT_EQ(missing.block->Result, 0u);
  EXPECT_EQ(missing.block->Handle, kInvalidBrokerHandle);
  EXPECT_EQ(missing.block->LastError, plat::kFileNotFound);

  // A path without its terminator within 260 characters is refused.
  Request unterminated(kRequestCreateFile);
  // 300 characters pass the limit of 260. The zeroed block does end the string at character 300,
  // so a scan that ran beyond its limit would find a terminator.
  unterminated.u32(p::kDisposition, 3);
  for (int i = 0; i < 300; ++i)
    plat::put_le16(unterminated.at(p::kPath + 2 * i), 'A');
  EXPECT_FALSE(ExecuteRequest(*unterminated.block, table_));

  // The table has a ceiling; handles closed make room again.
  table_ = BrokerHandleTable();
  // 0 stands for "none yet", so the loop keeps the first handle it gets. That handle is closed
  // further down to make room.
  uint64_t first = 0;
  for (size_t i = 0; i < BrokerHandleTable::kMaxEntries; ++i) {
    uint64_t h = OpenDrive();
    first = first ? first : h;
  }
  // A full table is a failure of the open and not a refusal: the request runs and reports
  // kTooManyOpenFiles.
  Request full = OpenRequest("\\\\.\\PhysicalDrive0");
  ASSERT_TRUE(ExecuteRequest(*full.block, table_));
  EXPECT_EQ(full.block->Result, 0u);
  EXPECT_EQ(full.block->LastError, plat::kTooManyOpenFiles);
  Request close(kRequestCloseHandle);
  close.block->Handle = first;
  ASSERT_TRUE(ExecuteRequest(*close.block, table_));
  EXPECT_EQ(close.block->Result, 1u);
  // Closing freed one place, so this open succeeds, but with a new number. A client still holding
  // the old handle therefore cannot reach the drive opened later.
  EXPECT_NE(OpenDrive(), first) << "handles are never reused";
}

TEST_F(BrokerTest, DeviceRequestsAreBoundedAndAnswered) {
  const uint64_t h = OpenDrive();
  // Output that would reach the end mark is refused; ending one byte before it is served.
  const uint32_t room = 0x7FFFF - kP - kViewerDataOffset;
  // The data starts at 0x220 and room is 0x7FDDF, so the output area ends at 0x7FFFF, right before
  // the end mark. The geometry fills just 24 of those bytes, so the bound applies to the declared
  // size and not to what is written.
  Request edge = IoRequest(h, kIoctlDiskGetDriveGeometry, 0, room);
  EXPECT_TRUE(ExecuteRequest(*edge.block, table_));
  EXPECT_EQ(edge.block->Result, 1u);
  EXPECT_EQ(edge.get32(p::kReturned), 24u);
  // Byte 20 of the geometry is its bytes-per-sector field.
  EXPECT_EQ(plat::le32(edge.at(kViewerDataOffset + 20)), 512u);
  Request over = IoRequest(h, kIoctlDiskGetDriveGeometry, 0, room + 1);
  EXPECT_FALSE(ExecuteRequest(*over.block, table_));
  EXPECT_TRUE(Refused(over));
  // In 32-bit arithmetic 0x220 + 0xFFFFFFFF comes to 0x21F, which would look in range.
  Request big_in = IoRequest(h, kIoctlDiskGetDriveGeometry, 0xFFFFFFFF, 24);
  EXPECT_FALSE(ExecuteRequest(*big_in.block, table_));

  struct Case {
    Request r;
    const char *what;
  } refused[] = {
      {IoRequest(h + 4, kIoctlDiskGetDriveGeometry, 0, 24), "a handle the service never opened"},
      {IoRequest(h, 0x70050, 0, 4096), "a control code the viewer never sends"},
      {IoRequest(h, 0x2D1080, 0, 4096), "IOCTL_STORAGE_GET_DEVICE_NUMBER"},
      {IoRequest(h, kIoctlDiskGetDriveGeometry, 0, 24, 0x10), "data over the request's fields"},
      {IoRequest(h, kIoctlScsiMiniport, 60, 557), "miniport request without signature"},
  };
  // Must be a reference, since the Request inside a case cannot be copied.
  for (auto &c : refused) {
    EXPECT_FALSE(ExecuteRequest(*c.r.block, table_)) << c.what;
    EXPECT_TRUE(Refused(c.r)) << c.what;
  }
  Request miniport = IoRequestWith(h, kIoctlScsiMiniport, MiniportInput(0x1B0506, 0), 557);
  EXPECT_FALSE(ExecuteRequest(*miniport.block, table_)) << "miniport code outside 0x1B0501-04";
  // Runs the same block again with nothing but the control code changed, so the earlier refusal is
  // down to that code.
  plat::put_le32(miniport.at(kViewerDataOffset + srb_io::kControlCode), kMiniportReadSmartAttribs);
  EXPECT_TRUE(ExecuteRequest(*miniport.block, table_));
  EXPECT_EQ(miniport.block->Result, 1u);
  // The page begins after the 28-byte head and the 16-byte head of the output record, 44 in all.
  // Its first two bytes are a revision number, so the first attribute's id is byte 2: the
  // fixture's 0x09.
  EXPECT_EQ(miniport.at(kViewerDataOffset + 44)[2], 0x09) << "first attribute id";

  // A failed call leaves the echoed input and reports no bytes.
  Request failed = IoRequestWith(h, kSmartRcvDriveData, AtaRegisters(0, kAtaIdentify, false), 100);
  EXPECT_TRUE(ExecuteRequest(*failed.block, table_));
  EXPECT_EQ(failed.block->Result, 0u);
  EXPECT_EQ(failed.get32(p::kReturned), 0u);

  // Sector 0 through ReadFile: the disk signature at byte 440.
  Request read(kRequestReadFile);
  // The two offset fields stay 0 from the constructor, which makes this a read of the first
  // sector.
  read.u64(p::kDevice, h).u32(p::kLength, 512).u32(p::kDataOffset, kViewerDataOffset);
  ASSERT_TRUE(ExecuteRequest(*read.block, table_));
  EXPECT_EQ(read.block->Result, 1u);
  EXPECT_EQ(read.get32(p::kDone), 512u);
  EXPECT_EQ(plat::le32(read.at(kViewerDataOffset + 440)), 0xA1B2C3D4u);
  Request long_read(kRequestReadFile);
  long_read.u64(p::kDevice, h).u32(p::kLength, 0x80000).u32(p::kDataOffset, kViewerDataOffset);
  EXPECT_FALSE(ExecuteRequest(*long_read.block, table_));

  Request close(kRequestCloseHandle);
  close.block->Handle = h;
  EXPECT_TRUE(ExecuteRequest(*close.block, table_));
  // Closing twice is refused and not answered with a failed Result, because the handle is no
  // longer known.
  Request again(kRequestCloseHandle);
  again.block->Handle = h;
  EXPECT_FALSE(ExecuteRequest(*again.block, table_)) << "closed handles leave the table";
  Request after = IoRequest(h, kIoctlDiskGetDriveGeometry, 0, 24);
  EXPECT_FALSE(ExecuteRequest(*after.block, table_));
}

// The steps depend on their order: the open cases yield the key, set() writes through it, the
// deletes remove the value, and the close at the end makes the key useless.
TEST_F(BrokerTest, StartupEntryOnlyInItsOneForm) {
  ASSERT_TRUE(plat::registry::Key::create(plat::registry::Root::LocalMachine, kRunKeyPath).ok());
  fs::path viewer = dir_ / "bin" / "HealthView";
  fs::create_directories(viewer.parent_path());
  // An empty file will do, since the broker judges the viewer by its place, name, owner and
  // permissions and not by its content.
  std::ofstream(viewer) << "";
  fs::path other = dir_ / "bin" / "Other";
  std::ofstream(other) << "";
  // Sets the permissions outright so that the result does not hang on the process's umask: a
  // folder its group may write makes the broker refuse the startup entry.
  fs::permissions(dir_ / "bin", fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  SetBrokerProgramFolder(dir_ / "bin");
  // The program folder is set through a free function and not through the fixture, so it would
  // outlast the test. The destructor puts it back even when an ASSERT returns early.
  struct ResetFolder {
    ~ResetFolder() { SetBrokerProgramFolder(std::nullopt); }
  } reset_folder;

  // Only HKLM's Run key opens.
  struct OpenCase {
    // The one allowed case comes last and is written in lower case, so the path is compared
    // without regard to case. 0x80000002 is refused because the parent must be the sign-extended
    // 64-bit value.
    uint64_t parent;
    std::string subkey;
    uint32_t options;
    bool allowed;
  } opens[] = {
      {0xFFFFFFFF80000001ull, kRunKeyPath, 0, false},
      {kHkeyLocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce", 0, false},
      {kHkeyLocalMachine, "SYSTEM\\CurrentControlSet\\Services", 0, false},
      {kHkeyLocalMachine, kRunKeyPath, 1, false},
      {0x80000002ull, kRunKeyPath, 0, false},
      {kHkeyLocalMachine, "software\\microsoft\\windows\\currentversion\\run", 0, true}};
  uint64_t key = 0;
  for (const auto &o : opens) {
    Request r = RegRequest(kRequestRegOpenKeyEx, o.parent, o.subkey);
    r.u32(p::kOptions, o.options).u32(p::kAccessMask, 0xF003F);
    EXPECT_EQ(ExecuteRequest(*r.block, table_), o.allowed) << o.subkey;
    if (o.allowed) {
      EXPECT_EQ(r.block->RegistryStatus, 0u);
      key = r.get64(p::kOpenedKey);
    }
  }
  // The writes below all need this key; without it they would be refused for the wrong reason and
  // the test would prove nothing.
  ASSERT_NE(key, 0u);

  // Gives the registry status when the request ran and 1000 when it was refused. The stand-out
  // value is needed because a refusal also writes a RegistryStatus, 87.
  auto set = [&](uint64_t k, std::string_view name, uint32_t type, const std::string &text,
                 int trim = 0) {
    Request r = RegRequest(kRequestRegSetValueEx, k, name);
    auto data = plat::text::utf8_to_utf16le(text);
    // Dropping one byte leaves half a UTF-16 unit at the end, which makes the size odd.
    data.resize(data.size() - trim);
    r.u32(p::kValueType, type).u32(p::kDataSize, static_cast<uint32_t>(data.size()));
    // The value's data starts at 0x830, right behind the name area: 0x30 + 1024 characters of 2
    // bytes.
    std::copy(data.begin(), data.end(), r.at(p::kValueData));
    bool ran = ExecuteRequest(*r.block, table_);
    return ran ? r.block->RegistryStatus : 1000u;
  };
  // The one accepted form: the full path in quotes, a space and the switch. The refused calls that
  // follow depart from it in the type, name, size, path, switch or key.
  const std::string good = "\"" + viewer.string() + "\" /MEDIASTART";
  EXPECT_EQ(set(key, "HealthView", 2, good), 1000u) << "REG_EXPAND_SZ";
  EXPECT_EQ(set(key, "Other", 1, good), 1000u) << "another value name";
  EXPECT_EQ(set(key, "HealthView", 1, good, 1), 1000u) << "odd size";
  EXPECT_EQ(set(key, "HealthView", 1, "\"" + other.string() + "\" /MEDIASTART"), 1000u);
  EXPECT_EQ(set(key, "HealthView", 1, "\"" + (dir_ / "HealthView").string() + "\" /MEDIASTART"),
            1000u)
      << "no such file";
  EXPECT_EQ(set(key, "HealthView", 1, "\"" + viewer.string() + "\""), 1000u) << "no switch";
  EXPECT_EQ(set(key, "HealthView", 1, "\"" + viewer.string() + "\" /MEDIASTART & rm -rf /"), 1000u);
  EXPECT_EQ(set(key, "HealthView", 1, "\"bin/HealthView\" /MEDIASTART"), 1000u) << "relative";
  EXPECT_EQ(set(key + 4, "HealthView", 1, good), 1000u) << "a key never opened";
  // Only the viewer installed in the program folder, which nobody but the service's own user
  // can place or change.
  fs::create_directories(dir_ / "elsewhere");
  std::ofstream(dir_ / "elsewhere" / "HealthView") << "";
  fs::create_directories(dir_ / "bin" / "sub");
  std::ofstream(dir_ / "bin" / "sub" / "HealthView") << "";
  for (const fs::path &path :
       {dir_ / "elsewhere" / "HealthView", dir_ / "bin" / "sub" / "HealthView"})
    EXPECT_EQ(set(key, "HealthView", 1, "\"" + path.string() + "\" /MEDIASTART"), 1000u) << path;
  // Each entry spoils the good setup in one way and then restores it, so the next entry starts
  // from the good state again.
  struct Tamper {
    const char *what;
    std::function<void()> make, undo;
  } tampers[] = {
      {"a viewer others may write",
       [&] { fs::permissions(viewer, fs::perms::others_write, fs::perm_options::add); },
       [&] { fs::permissions(viewer, fs::perms::others_write, fs::perm_options::remove); }},
      {"a program folder its group may write",
       [&] { fs::permissions(dir_ / "bin", fs::perms::group_write, fs::perm_options::add); },
       [&] { fs::permissions(dir_ / "bin", fs::perms::group_write, fs::perm_options::remove); }},
      {"a viewer of another user",
       [&] { ASSERT_EQ(::lchown(viewer.c_str(), ::geteuid() + 1, ::getegid()), 0); },
       [&] { ASSERT_EQ(::lchown(viewer.c_str(), ::geteuid(), ::getegid()), 0); }},
      {"a link in the program folder",
       [&] {
         // The real viewer moves aside and a link takes its exact path, so the path text is still
         // the accepted one and the link itself is what gets refused.
         fs::rename(viewer, dir_ / "bin" / "real");
         fs::create_symlink(dir_ / "elsewhere" / "HealthView", viewer);
       },
       [&] {
         // Removing a symlink deletes the link and not the file it points to, which leaves the
         // name free for the real viewer.
         fs::remove(viewer);
         fs::rename(dir_ / "bin" / "real", viewer);
       }},
  };
  for (const auto &t : tampers) {
    // Without root the lchown would fail and its ASSERT would fail the test, so the case is
    // skipped for other users.
    if (std::string(t.what) == "a viewer of another user" && ::geteuid() != 0)
      continue; // only root gives a file away
    t.make();
    // An EXPECT and not an ASSERT, so that undo still runs after a failure.
    EXPECT_EQ(set(key, "HealthView", 1, good), 1000u) << t.what;
    t.undo();
  }
  // Success here shows that every undo restored the setup, and that the value name is matched
  // without regard to case.
  EXPECT_EQ(set(key, "healthview", 1, good), 0u);

  // Reads the registry directly instead of through the broker, as a check that does not rely on
  // the code under test.
  auto run = plat::registry::Key::open(plat::registry::Root::LocalMachine, kRunKeyPath);
  EXPECT_EQ(*run->get_string("HealthView"), good);

  Request del = RegRequest(kRequestRegDeleteValue, key, "Other");
  EXPECT_FALSE(ExecuteRequest(*del.block, table_));
  Request del_ok = RegRequest(kRequestRegDeleteValue, key, "HealthView");
  ASSERT_TRUE(ExecuteRequest(*del_ok.block, table_));
  EXPECT_EQ(del_ok.block->RegistryStatus, 0u);
  EXPECT_FALSE(run->query_value("HealthView").ok());
  // The answer left the request's fields in place, so the same block can run again. The second
  // delete runs too, and reports that the value is gone as a registry status.
  ASSERT_TRUE(ExecuteRequest(*del_ok.block, table_));
  EXPECT_EQ(del_ok.block->RegistryStatus, plat::kFileNotFound);

  Request close = RegRequest(kRequestRegCloseKey, key, "");
  ASSERT_TRUE(ExecuteRequest(*close.block, table_));
  EXPECT_EQ(set(key, "HealthView", 1, good), 1000u) << "a closed key";
  // A device handle is no key, and a key is no device handle.
  Request as_key = RegRequest(kRequestRegCloseKey, OpenDrive(), "");
  EXPECT_FALSE(ExecuteRequest(*as_key.block, table_));
}

// The service reads a drive for the viewer's disk signature only: the first sector, nothing
// else, whatever a client asks.
TEST_F(BrokerTest, ReadsOnlyTheFirstSector) {
  const uint64_t h = OpenDrive();
  struct Case {
    uint32_t length;
    // Held as 64 bits and split into two fields below. 1 << 32 gives a low half of 0, so a check
    // of the low half alone would take it for the first sector.
    uint64_t offset;
    uint32_t data;
    bool served;
  } cases[] = {
      {512, 0, kViewerDataOffset, true},
      {256 << 10, 1 << 20, kViewerDataOffset, false},
      {512, 512, kViewerDataOffset, false},
      {1, 0, kViewerDataOffset, false},
      {513, 0, kViewerDataOffset, false},
      {4096, 0, kViewerDataOffset, false},
      {0, 0, kViewerDataOffset, false},
      {512, uint64_t{1} << 32, kViewerDataOffset, false}, // offset 0 in its low half
      {512, 0, 0x10, false},                              // data over the request's fields
  };
  // Taken before the loop so that the checks count new lines: one per refused case. A line logged
  // for a served case would upset the count at the next refusal.
  size_t refusals = LoggedRefusals().size();
  for (const auto &c : cases) {
    Request r(kRequestReadFile);
    r.u64(p::kDevice, h).u32(p::kLength, c.length).u32(p::kDataOffset, c.data);
    r.u32(p::kOffsetLow, static_cast<uint32_t>(c.offset));
    r.u32(p::kOffsetHigh, static_cast<uint32_t>(c.offset >> 32));
    // Covers the 512 bytes of the sector and 512 more. An untouched first byte then shows that a
    // refused read returned nothing, and an untouched byte 512 that a served one did not run over.
    std::memset(r.at(kViewerDataOffset), 0xEE, 1024);
    const std::string what = std::to_string(c.length) + " at " + std::to_string(c.offset);
    EXPECT_EQ(ExecuteRequest(*r.block, table_), c.served) << what;
    if (c.served) {
      EXPECT_EQ(r.block->Result, 1u);
      EXPECT_EQ(r.get32(p::kDone), 512u);
      EXPECT_EQ(plat::le32(r.at(kViewerDataOffset + 440)), 0xA1B2C3D4u);
      EXPECT_EQ(r.at(kViewerDataOffset)[512], 0xEE) << "nothing past the sector";
      continue;
    }
    EXPECT_TRUE(Refused(r)) << what;
    EXPECT_EQ(r.get32(p::kDone), 0u) << what;
    EXPECT_EQ(r.at(kViewerDataOffset)[0], 0xEE) << what << ": no drive byte comes back";
    auto lines = LoggedRefusals();
    // Must stop the test on a mismatch, because lines.back() is undefined on an empty list.
    ASSERT_EQ(lines.size(), ++refusals) << what;
    EXPECT_NE(lines.back().find("refused ReadFile"), std::string::npos) << lines.back();
  }
  // The first refused case is the second row: 256 << 10 is 262144 and 1 << 20 is 1048576.
  EXPECT_NE(LoggedRefusals()[0].find("262144 bytes at offset 1048576"), std::string::npos);

  // A client looping on refused requests cannot fill the disk through the log.
  fs::resize_file(BrokerLogFile(), kMaxBrokerLogSize);
  Request more(kRequestReadFile);
  more.u64(p::kDevice, h).u32(p::kLength, 1).u32(p::kDataOffset, kViewerDataOffset);
  // The request is still refused with the log at its limit; it is just not written down, and the
  // file keeps its size.
  EXPECT_FALSE(ExecuteRequest(*more.block, table_));
  EXPECT_EQ(fs::file_size(BrokerLogFile()), kMaxBrokerLogSize);
}

// Device-control requests run only in the forms the viewer sends: S.M.A.R.T. identify, reads
// and enable on both paths, the device descriptor and the geometry.
TEST_F(BrokerTest, DeviceControlOnlyInTheViewersForms) {
  const uint64_t h = OpenDrive();
  struct Case {
    uint32_t code;
    // The short inputs stop right at a needed field. 31 bytes are one less than the 32 of the
    // registers, a miniport request cut to 38 loses its command byte at 28 + 10, and a 4-byte
    // query has a property id but no query type.
    std::vector<uint8_t> in;
    // A read needs 16 + 512 = 528 bytes on the direct path. On the miniport path the data starts
    // at 44, so 557 holds the page with one byte to spare.
    uint32_t out;
    bool served;
    const char *what;
  } cases[] = {
      {kSmartRcvDriveData, AtaRegisters(0, kAtaIdentify, false), 528, true, "identify"},
      {kSmartRcvDriveData, AtaRegisters(kSmartReadData, kAtaSmart, true), 528, true, "attributes"},
      {kSmartRcvDriveData, AtaRegisters(kSmartReadThresholds, kAtaSmart, true), 528, true,
       "thresholds"},
      {kSmartSendDriveCommand, AtaRegisters(kSmartEnable, kAtaSmart, true), 17, true, "enable"},
      {kIoctlScsiMiniport, MiniportInput(kMiniportIdentify, 0), 557, true, "miniport identify"},
      {kIoctlScsiMiniport, MiniportInput(kMiniportReadSmartAttribs, 0), 557, true,
       "miniport attributes"},
      {kIoctlScsiMiniport, MiniportInput(kMiniportReadSmartThresholds, 0), 557, true,
       "miniport thresholds"},
      {kIoctlScsiMiniport, MiniportInput(kMiniportEnableSmart, kSmartEnable), 45, true,
       "miniport enable"},
      {kIoctlStorageQueryProperty, PropertyQuery(0, 0), 10000, true, "device descriptor"},
      {kIoctlDiskGetDriveGeometry, {}, 24, true, "geometry"},
      {kIoctlDiskGetDriveGeometryEx, {}, 40, true, "geometry EX"},

      {kSmartRcvDriveData, AtaRegisters(0, 0x20, false), 528, false, "READ SECTORS"},
      {kSmartRcvDriveData, AtaRegisters(0, 0x25, false), 528, false, "READ DMA EXT"},
      {kSmartRcvDriveData, AtaRegisters(0xD5, kAtaSmart, true), 528, false, "SMART READ LOG"},
      {kSmartRcvDriveData, AtaRegisters(kSmartReadData, kAtaSmart, false), 528, false,
       "S.M.A.R.T. read without its cylinders"},
      {kSmartRcvDriveData, AtaRegisters(kSmartEnable, kAtaSmart, true), 528, false,
       "enable sent as a read"},
      {kSmartRcvDriveData, std::vector<uint8_t>(31), 528, false, "registers cut short"},
      {kSmartSendDriveCommand, AtaRegisters(0xD4, kAtaSmart, true), 17, false,
       "SMART EXECUTE OFFLINE"},
      {kSmartSendDriveCommand, AtaRegisters(0xD6, kAtaSmart, true), 17, false, "SMART WRITE LOG"},
      {kSmartSendDriveCommand, AtaRegisters(0xD9, kAtaSmart, true), 17, false, "SMART DISABLE"},
      {kSmartSendDriveCommand, AtaRegisters(0, 0x30, false), 17, false, "WRITE SECTORS"},
      {kSmartSendDriveCommand, AtaRegisters(0, kAtaIdentify, false), 17, false,
       "identify sent as a command"},
      {kIoctlScsiMiniport, MiniportInput(0x1B0509, 0xD4), 557, false,
       "miniport offline diagnostics"},
      {kIoctlScsiMiniport, MiniportInput(kMiniportReadSmartAttribs, 0xD5), 557, false,
       "miniport read with another feature"},
      {kIoctlScsiMiniport, MiniportInput(kMiniportReadSmartAttribs, 0, 0x20), 557, false,
       "miniport read carrying READ SECTORS"},
      {kIoctlScsiMiniport, MiniportInput(kMiniportEnableSmart, 0xD9), 45, false,
       "miniport enable carrying a disable"},
      {kIoctlScsiMiniport, Cut(MiniportInput(kMiniportIdentify, 0), 38), 557, false,
       "miniport head without its registers"},
      {kIoctlStorageQueryProperty, PropertyQuery(1, 0), 10000, false, "adapter property"},
      {kIoctlStorageQueryProperty, PropertyQuery(0, 1), 10000, false, "exists query"},
      {kIoctlStorageQueryProperty, std::vector<uint8_t>(4), 10000, false, "query cut short"},
      {kIoctlDiskGetDriveGeometry, {0}, 24, false, "geometry with input"},
      {0x2D1080, {}, 4096, false, "IOCTL_STORAGE_GET_DEVICE_NUMBER"},
      {0x4D014, {}, 4096, false, "IOCTL_SCSI_PASS_THROUGH_DIRECT"},
  };
  size_t refusals = LoggedRefusals().size();
  for (auto &c : cases) {
    Request r = IoRequestWith(h, c.code, c.in, c.out);
    EXPECT_EQ(ExecuteRequest(*r.block, table_), c.served) << c.what;
    if (c.served) {
      // Result 1 means that the request both passed the broker's check and was answered by the
      // drive, so the accepted forms are tested through to the disk.
      EXPECT_EQ(r.block->Result, 1u) << c.what;
      continue;
    }
    EXPECT_TRUE(Refused(r)) << c.what;
    EXPECT_EQ(r.get32(p::kReturned), 0u) << c.what;
    auto lines = LoggedRefusals();
    ASSERT_EQ(lines.size(), ++refusals) << c.what;
    EXPECT_NE(lines.back().find("refused DeviceIoControl"), std::string::npos) << lines.back();
  }
}
