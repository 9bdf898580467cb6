// VolGuard's control interface: the length checks of every request it serves, the checks of
// the enable request's numbers, and the caller's rights.
#include <functional>

#include "drivers/volguard/tests/volguard_rig.h"

namespace vgtest {
namespace {

using namespace volguard;

// One row of the table below. The request `code` is sent with `input` and an answer buffer of
// `output` bytes. A nonzero `error` is compared with the failure's code. The byte count in
// `answered` is compared only when `error` is 0.
struct LengthCase {
  const char *name;
  uint32_t code;
  std::vector<uint8_t> input;
  size_t output;
  uint32_t error; // 0: answered, with `answered` bytes
  uint32_t answered;
};

// Builds the four-byte little-endian input of the requests that take one number, so 101 becomes 65
// 00 00 00 in hex.
std::vector<uint8_t> Le32Bytes(uint32_t value) {
  std::vector<uint8_t> bytes(4);
  PutLe32(bytes, 0, value);
  return bytes;
}

// Builds the input of a frozen read: the first sector in bytes 0 to 7, the sector count in bytes 8
// to 11. A `size` below 12 gives a cut request. The buffer is still built at 12 bytes, so that
// both numbers are stored within it, and only then resized; a size of 11 drops the count's top
// byte.
std::vector<uint8_t> ReadEwf(uint64_t first, uint32_t count, size_t size = 12) {
  std::vector<uint8_t> bytes(std::max<size_t>(size, 12));
  PutLe64(bytes, 0, first);
  PutLe32(bytes, 8, count);
  bytes.resize(size);
  return bytes;
}

// The bitmaps of several volumes: their count, their lengths, then their bytes; `have` bytes
// of bitmap follow the lengths.
std::vector<uint8_t> Bitmaps(std::vector<uint32_t> lengths, size_t have) {
  // `have` is independent of the sum of the lengths, so a row can announce more than it carries.
  // Bitmaps({1, 2}, 3) is 4 + 8 + 3 = 15 bytes and consistent, while Bitmaps({1, 4}, 4) announces
  // 5 bitmap bytes and brings 4.
  std::vector<uint8_t> bytes(4 + 4 * lengths.size() + have, 0x5A);
  PutLe32(bytes, 0, uint32_t(lengths.size()));
  for (size_t i = 0; i < lengths.size(); ++i)
    PutLe32(bytes, 4 + 4 * i, lengths[i]);
  return bytes;
}

// Works on its own copy and drops the last byte, which makes a well-formed request one byte too
// short. The input must not be empty, because pop_back needs an element.
std::vector<uint8_t> Shortened(std::vector<uint8_t> bytes) {
  bytes.pop_back();
  return bytes;
}

// The rows run in order against one protected disk, so they share its state. No row may end the
// protection, because the last one expects its enable to be refused on a disk that is already
// protected, and the check after the loop reads the error that this refusal leaves behind.
TEST(VolGuardControl, EveryRequestChecksItsLengths) {
  Rig rig("vg_lengths");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_TRUE(rig.enable(1).ok());
  const uint32_t bad = plat::kInvalidFunction; // STATUS_INVALID_DEVICE_REQUEST
  // Rows mostly come in groups around a limit, with the refused sizes beside the accepted one. The
  // usage answer takes exactly 8 bytes, so 16 is refused as well as 4. A frozen read of 2 sectors
  // needs 2 * 512 = 1024 bytes of room, so 1023 fails. The read that starts at kDiskSectors - 1
  // has its second sector just past the end. For the volumes' internal requests a count of 26
  // passes and 27 does not.
  const std::vector<LengthCase> cases = {
      {"state without room", IOCTL_GET_EWF_STATE, {}, 0, bad, 0},
      {"state", IOCTL_GET_EWF_STATE, {}, 1, 0, 1},
      {"error without room", IOCTL_GET_EWF_ERROR, {}, 0, bad, 0},
      {"error", IOCTL_GET_EWF_ERROR, {}, 1, 0, 1},
      {"usage of 4", IOCTL_GET_EWF_USAGE, {}, 4, bad, 0},
      {"usage of 16", IOCTL_GET_EWF_USAGE, {}, 16, bad, 0},
      {"usage", IOCTL_GET_EWF_USAGE, {}, 8, 0, 8},
      {"several-volume usage of 4", IOCTL_EWF_INFO, {}, 4, bad, 0},
      {"several-volume usage of 16", IOCTL_EWF_INFO, {}, 16, bad, 0},
      {"several-volume usage, input of 4", IOCTL_EWF_INFO, Le32Bytes(1), 8, bad, 0},
      {"several-volume usage of a single volume", IOCTL_EWF_INFO, std::vector<uint8_t>(8), 8, bad,
       0},
      {"volume bitmaps without input", IOCTL_GET_MULTDRIVER_BITMAP, {}, 256, bad, 0},
      {"volume bitmaps, none", IOCTL_GET_MULTDRIVER_BITMAP, Bitmaps({}, 0), 256, bad, 0},
      {"volume bitmaps, 27", IOCTL_GET_MULTDRIVER_BITMAP, Bitmaps(std::vector<uint32_t>(27, 1), 27),
       256, bad, 0},
      {"volume bitmaps, lengths cut", IOCTL_GET_MULTDRIVER_BITMAP, Shortened(Bitmaps({1, 1}, 0)),
       256, bad, 0},
      {"volume bitmaps longer than the input", IOCTL_GET_MULTDRIVER_BITMAP, Bitmaps({1, 4}, 4), 256,
       bad, 0},
      {"volume bitmap of no bytes", IOCTL_GET_MULTDRIVER_BITMAP, Bitmaps({0, 2}, 2), 256, bad, 0},
      {"volume bitmaps, short answer room", IOCTL_GET_MULTDRIVER_BITMAP, Bitmaps({1, 2}, 3), 255,
       plat::kInsufficientBuffer, 0},
      {"volume bitmaps", IOCTL_GET_MULTDRIVER_BITMAP, Bitmaps({1, 2}, 3), 256, 0, 256},
      {"volumes' temporary disk without input", IOCTL_SET_MULTDRIVER_EWFFILE_DISK, {}, 0, bad, 0},
      {"volumes' temporary disk, 27", IOCTL_SET_MULTDRIVER_EWFFILE_DISK, Le32Bytes(27), 0, bad, 0},
      {"volumes' temporary disk", IOCTL_SET_MULTDRIVER_EWFFILE_DISK, Le32Bytes(2), 0, 0, 0},
      {"volumes' internal requests without input",
       IOCTL_MULTDRIVER_ALLOW_INTERNAL_IO,
       {},
       0,
       bad,
       0},
      {"volumes' internal requests, 27", IOCTL_MULTDRIVER_ALLOW_INTERNAL_IO, Le32Bytes(27), 0, bad,
       0},
      {"volumes' internal requests", IOCTL_MULTDRIVER_ALLOW_INTERNAL_IO, Le32Bytes(26), 0, 0, 0},
      {"volumes' boot track of an unprotected table",
       IOCTL_MULTDRIVER_PROTECT_MBR,
       {},
       0,
       plat::kNotEnoughMemory,
       0},
      {"volumes' partition tables ragged", IOCTL_MULTDRIVER_PROTECT_EXPARTTABLE,
       std::vector<uint8_t>(12), 0, bad, 0},
      {"volumes' partition tables 27", IOCTL_MULTDRIVER_PROTECT_EXPARTTABLE,
       std::vector<uint8_t>(27 * 8), 0, bad, 0},
      {"volumes' partition tables of an unprotected table", IOCTL_MULTDRIVER_PROTECT_EXPARTTABLE,
       std::vector<uint8_t>(16), 0, plat::kNotEnoughMemory, 0},
      {"percent without input", IOCTL_SET_FLUSH_PERCENT_YXEN, {}, 0, bad, 0},
      {"percent 0", IOCTL_SET_FLUSH_PERCENT_YXEN, Le32Bytes(0), 0, bad, 0},
      {"percent 101", IOCTL_SET_FLUSH_PERCENT_YXEN, Le32Bytes(101), 0, bad, 0},
      {"percent 100", IOCTL_SET_FLUSH_PERCENT_YXEN, Le32Bytes(100), 0, 0, 0},
      {"bitmap without input", IOCTL_GET_BITMAP, {}, 256, bad, 0},
      {"bitmap, short answer room", IOCTL_GET_BITMAP, {1, 2}, 255, plat::kInsufficientBuffer, 0},
      {"bitmap", IOCTL_GET_BITMAP, {1, 2}, 256, 0, 256},
      {"page file name short", IOCTL_GET_PAGEFILENAME, {}, 255, bad, 0},
      {"page file name", IOCTL_GET_PAGEFILENAME, {}, 256, 0, 256},
      {"frozen read short input", IOCTL_READ_EWF, ReadEwf(0, 1, 11), 512, plat::kNotEnoughMemory,
       0},
      {"frozen read of nothing", IOCTL_READ_EWF, ReadEwf(0, 0), 0, 0, 0},
      {"frozen read without room", IOCTL_READ_EWF, ReadEwf(0, 2), 1023, plat::kInsufficientBuffer,
       0},
      {"frozen read", IOCTL_READ_EWF, ReadEwf(0, 2), 1024, 0, 1024},
      {"frozen read past the disk", IOCTL_READ_EWF, ReadEwf(Rig::kDiskSectors - 1, 2), 1024,
       plat::kNotEnoughMemory, 0},
      {"unmanaged memory short", IOCTL_GET_UNMANAGED_MEMORY_SIZE, {}, 7, bad, 0},
      {"unmanaged memory", IOCTL_GET_UNMANAGED_MEMORY_SIZE, {}, 8, 0, 8},
      {"chipset short", IOCTL_ZELK_RAMDISK_GET_CHIPSET_ID, {}, 3, bad, 0},
      {"chipset", IOCTL_ZELK_RAMDISK_GET_CHIPSET_ID, {}, 4, 0, 4},
      {"volume length short", IOCTL_SET_VOLUME_LENGTH, std::vector<uint8_t>(7), 0, bad, 0},
      {"volume length", IOCTL_SET_VOLUME_LENGTH, std::vector<uint8_t>(8), 8, 0, 8},
      {"partition tables none", IOCTL_PROTECT_EXPARTTABLE, {}, 0, bad, 0},
      {"partition tables ragged", IOCTL_PROTECT_EXPARTTABLE, std::vector<uint8_t>(12), 0, bad, 0},
      {"partition tables 27", IOCTL_PROTECT_EXPARTTABLE, std::vector<uint8_t>(27 * 8), 0, bad, 0},
      {"partition tables", IOCTL_PROTECT_EXPARTTABLE, std::vector<uint8_t>(16), 0, 0, 0},
      {"user value short", IOCTL_SET_USER_VALUE, {1, 2, 3}, 0, bad, 0},
      {"user value", IOCTL_SET_USER_VALUE, Le32Bytes(7), 4, 0, 4},
      {"get user value short", IOCTL_GET_USER_VALUE, {}, 3, bad, 0},
      {"get user value", IOCTL_GET_USER_VALUE, {}, 4, 0, 4},
      {"update hold none", IOCTL_SET_UPDATE_HOLD, {}, 1, bad, 0},
      {"update hold", IOCTL_SET_UPDATE_HOLD, {1}, 1, 0, 1},
      {"get update hold short", IOCTL_GET_UPDATE_HOLD, {}, 0, bad, 0},
      {"internal io done short", IOCTL_GET_INTERNAL_IO_DONE, {}, 0, bad, 0},
      {"windows update short", IOCTL_GET_WINUPDATE_STATE, {}, 0, bad, 0},
      {"set windows update none", IOCTL_SET_WINUPDATE_STATE, {}, 1, bad, 0},
      {"nothing", IOCTL_EWF_NOP, {}, 0, 0, 0},
      {"several disks", IOCTL_MULTDRIVER_ENABLE_EWF_YXEN_NEW, std::vector<uint8_t>(60), 28, bad, 0},
      {"several disks' flush without a table", IOCTL_MULTDRIVER_FLUSH_EWF_YXEN, {}, 0, 0, 0},
      {"enable, short head", IOCTL_ENABLE_EWF_NEW, std::vector<uint8_t>(22), 28, bad, 22},
      {"enable, list shorter than its count", IOCTL_ENABLE_EWF_NEW, Shortened(Rig::Request(1)), 28,
       bad, 28},
      {"enable of a protected disk", IOCTL_ENABLE_EWF_NEW, Rig::Request(1), 28, bad, 28},
  };
  auto disk = Rig::Open(0);
  for (const LengthCase &c : cases) {
    // The buffer has exactly the row's length, because that length is what the driver is being
    // tested on.
    std::vector<uint8_t> output(c.output, 0xEE);
    auto got = disk.control(c.code, c.input, output);
    if (c.error == 0) {
      // The assertion has to come before the value is read, since a failed result holds no byte
      // count. It also ends the test at the first row that goes wrong, so later rows never run on
      // an unexpected state.
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.answered) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().code, c.error) << c.name;
    }
  }
  // This depends on the enable of a protected disk being the last row. A row added after it that
  // records another error would change the answer.
  EXPECT_EQ(rig.query(IOCTL_GET_EWF_ERROR), kEwfErrorAlreadyProtected);
  ASSERT_TRUE(rig.flush().ok());
}

// `change` receives a valid request and spoils it, either by altering bytes in place or by
// replacing the whole vector.
struct EnableCase {
  const char *name;
  std::function<void(std::vector<uint8_t> &)> change;
};

TEST(VolGuardControl, AnEnableWhoseNumbersDoNotFitItsDisksIsRefused) {
  Rig rig("vg_enable_checks");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  using R = std::vector<uint8_t>;
  // The edits use fixed offsets in the packed request: volume start at 0, volume length at 8,
  // start of the cluster area at 16, sectors per cluster at 20, file system at 21, mode at 22,
  // capacity at 23 and the extent count at 27. For the first extent the length is at 33 and the
  // start at 37; the second extent's length follows at 45, which is 12 bytes after the first
  // one's.
  const std::vector<EnableCase> cases = {
      {"unknown file system", [](R &r) { r[21] = 4; }},
      {"no sectors per cluster", [](R &r) { r[20] = 0; }},
      {"cluster area past the volume", [](R &r) { PutLe32(r, 16, uint32_t(kLength)); }},
      {"volume past its disk", [](R &r) { PutLe64(r, 0, Rig::kDiskSectors - 100); }},
      {"length past its disk", [](R &r) { PutLe64(r, 8, Rig::kDiskSectors); }},
      {"all-memory mode, too little memory for the pre-data",
       [](R &r) { r = Rig::AllMemoryRequest(0, true); }},
      {"all-memory mode, more memory than the machine has",
       [](R &r) { r = Rig::AllMemoryRequest(0xFFFFFFFF, false); }},
      {"all-memory mode, memory head cut short",
       [](R &r) {
         // The request is otherwise acceptable in form; losing its last byte leaves the memory
         // head incomplete.
         r = Rig::AllMemoryRequest(1, false);
         r.pop_back();
       }},
      {"all-memory mode, list cut short",
       [](R &r) {
         r = Rig::AllMemoryRequest(1, true);
         r.pop_back();
       }},
      {"all-memory mode, store smaller than its capacity",
       [](R &r) { r = Rig::AllMemoryRequest(1, true, 10000); }},
      {"unknown mode", [](R &r) { r[22] = 2; }},
      {"no capacity", [](R &r) { PutLe32(r, 23, 0); }},
      {"extent past its disk", [](R &r) { PutLe64(r, 37, Rig::kDiskSectors - 10); }},
      {"empty extent", [](R &r) { PutLe32(r, 33, 0); }},
      {"no extent", [](R &r) { r[27] = r[28] = 0; }},
      {"store too small for the file index",
       [](R &r) {
         // In mode 3 both extents are cut to 10 sectors, so the store offers 20 in all. Shrinking
         // only one would leave the other at its full length.
         r[22] = 3;
         PutLe32(r, 33, 10);
         PutLe32(r, 45, 10);
       }},
  };
  for (const EnableCase &c : cases) {
    // A new valid request for each case keeps the changes from adding up, so a refusal belongs to
    // the one change named.
    std::vector<uint8_t> request = Rig::Request(1);
    c.change(request);
    // The mode is taken from the changed request, so the argument and byte 22 agree even where the
    // case altered the mode.
    auto refused = rig.enable(request[22], request);
    ASSERT_FALSE(refused.ok()) << c.name;
    // A refusal must leave the disk unprotected. Otherwise the next case could be refused for
    // meeting a protected disk and would prove nothing about its own numbers.
    EXPECT_EQ(rig.query(IOCTL_GET_EWF_STATE), 0) << c.name;
  }
  auto disk = Rig::Open(0);
  std::vector<uint8_t> answer(28);
  // The enable is sent directly here, with no bitmap request just before it. The same
  // Rig::Request(1) is accepted through rig.enable below, so its numbers are not what gets it
  // refused.
  auto without_bitmap = disk.control(IOCTL_ENABLE_EWF_NEW, Rig::Request(1), answer);
  EXPECT_FALSE(without_bitmap.ok()) << "without a bitmap nothing would be protected";
  // This is the control for the whole table: the unchanged request works on this rig, after all
  // the refusals.
  ASSERT_TRUE(rig.enable(1).ok()) << "the right numbers still enable";
  ASSERT_TRUE(rig.flush().ok());
}

// The list head's capacity is a promise of the sender: the flush index is sized by the slots
// the store can really hold, so a huge capacity cannot make the enable ask for gigabytes.
TEST(VolGuardControl, ACapacityBeyondItsStoreSizesNothingByItself) {
  Rig rig("vg_capacity_promise");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  // Taken after the load, so that what the driver allocates while loading does not count against
  // the enable.
  const auto before = plat::kernel::pool().usage(kPoolTag);
  ASSERT_TRUE(rig.enable(kModeMemory, Rig::Request(kModeMemory, 0xFFFFFF00u)).ok());
  const auto after = plat::kernel::pool().usage(kPoolTag);
  // The limit is 64 MiB. A capacity of 0xFFFFFF00 slots would need almost 512 MiB at just one bit
  // per slot, so any index sized by the announced capacity exceeds it clearly. The second reading
  // is taken before the flush, while the enable's memory is still held.
  EXPECT_LT(after.bytes - before.bytes, uint64_t(64) << 20);
  EXPECT_EQ(rig.query(IOCTL_GET_EWF_STATE), 1);
  ASSERT_TRUE(rig.flush().ok());
}

TEST(VolGuardControl, PrivateRequestsNeedAnAdministratorAndTheirAccess) {
  Rig rig("vg_callers");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  {
    // The caller counts as an ordinary user until the end of this block. The enable after the
    // block needs the administrator's rights back, so it must stay outside.
    CallerScope user(false);
    auto disk = Rig::Open(0);
    uint8_t state = 0;
    // One byte of room is enough for this query, as the length table shows, so the refusal comes
    // from the caller's rights and not from the buffer.
    EXPECT_EQ(disk.control(IOCTL_GET_EWF_STATE, {}, std::span(&state, 1)).error().code,
              plat::kAccessDenied);
    // This must really be refused: had it taken effect, the enable after the block would meet a
    // protected disk and fail.
    EXPECT_EQ(rig.enable(1).error().code, plat::kAccessDenied);
    std::vector<uint8_t> trim(8);
    auto passed = disk.control(IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, trim, {});
    // The error code tells the two paths apart. A check of the caller in this driver would give
    // kAccessDenied; kInvalidFunction shows that the request went on without one.
    EXPECT_EQ(passed.error().code, plat::kInvalidFunction) << "a system request passes down";
  }
  ASSERT_TRUE(rig.enable(1).ok());
  // The caller is an administrator again but this handle is opened for reading only, so the
  // refusals below come from the handle's access alone.
  auto reader = Rig::Open(0, false);
  uint8_t state = 0;
  auto asked = reader.control(IOCTL_GET_EWF_STATE, {}, std::span(&state, 1));
  ASSERT_TRUE(asked.ok()) << "a query needs reading only";
  EXPECT_EQ(state, 1);
  std::vector<uint8_t> frozen(512);
  EXPECT_TRUE(reader.control(IOCTL_READ_EWF, ReadEwf(0, 1), frozen).ok());
  // Requests that change the protection need more than read access, unlike the state query and the
  // frozen read above.
  EXPECT_EQ(reader.control(IOCTL_FLUSH_EWF, {}, {}).error().code, plat::kAccessDenied);
  EXPECT_EQ(reader.control(IOCTL_PROTECT_MBR, {}, {}).error().code, plat::kAccessDenied);
  EXPECT_EQ(rig.query(IOCTL_GET_EWF_STATE), 1) << "still protected";
  // The wrong flush code for the protection is refused and changes nothing.
  auto disk = Rig::Open(0);
  // The protection was set up by the plain enable, so the owned flush code does not match it, even
  // from an administrator with a writable handle.
  EXPECT_FALSE(disk.control(IOCTL_FLUSH_EWF_OWNED, {}, {}).ok());
  EXPECT_EQ(rig.query(IOCTL_GET_EWF_STATE), 1);
  ASSERT_TRUE(rig.flush().ok());
  EXPECT_TRUE(rig.flush().ok()) << "a flush of an unprotected disk succeeds at once";
}

// The three requests that answer the page file's name give the first entry of the system's
// paging-file list up to its sizes, zero-filled to 256 bytes; a list without a usable first
// entry (none, no drive, too long to answer whole) gives 256 zero bytes.
TEST(VolGuardControl, TheRequestsAnswerThePageFileName) {
  struct Case {
    const char *name;
    std::vector<std::string> paging_files; // empty: no value
    std::string answered;
  };
  // `answered` is the path without its sizes, and an empty string stands for 256 zero bytes. The
  // last path has 3 + 300 = 303 characters, which cannot fit in 256, and it must come back as
  // zeros and not as a cut name.
  const Case cases[] = {
      {"with sizes", {"C:\\pagefile.sys 2048 4096", "D:\\pagefile.sys"}, "C:\\pagefile.sys"},
      {"without sizes", {"E:\\swap\\pagefile.sys"}, "E:\\swap\\pagefile.sys"},
      {"no value", {}, ""},
      {"no drive", {"pagefile.sys 16 32"}, ""},
      {"too long", {"C:\\" + std::string(300, 'p')}, ""},
  };
  int n = 0;
  for (const Case &c : cases) {
    // Each case gets a rig of its own under a numbered name, because the paging-file list has to
    // be in place before the driver is loaded.
    Rig rig("vg_page_file_name_" + std::to_string(n++));
    // With an empty list the value is not written at all, which is the case of a missing value and
    // not of an empty one.
    if (!c.paging_files.empty()) {
      auto memory = plat::registry::Key::create(
          plat::registry::Root::LocalMachine,
          "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management");
      ASSERT_TRUE(memory && memory->set_multi_string("PagingFiles", c.paging_files).ok());
    }
    ASSERT_EQ(rig.load(), kStatusSuccess) << c.name;
    std::vector<uint8_t> expected(256, 0);
    // Only the name is copied over the zeros, so the comparison also covers the fill behind it.
    std::copy(c.answered.begin(), c.answered.end(), expected.begin());
    auto disk = Rig::Open(0);
    // The 0xEE fill shows up any byte the driver leaves unwritten. It is renewed before the next
    // two requests, since a correct answer left over from the previous one would hide a request
    // that wrote nothing.
    std::vector<uint8_t> page(256, 0xEE);
    ASSERT_TRUE(disk.control(IOCTL_GET_PAGEFILENAME, {}, page).ok()) << c.name;
    EXPECT_EQ(page, expected) << c.name;
    page.assign(256, 0xEE);
    // The two bitmap requests take the bitmap as input and answer with the page file's name, not
    // with bitmap data.
    ASSERT_TRUE(disk.control(IOCTL_GET_BITMAP, Rig::Bitmap(), page).ok()) << c.name;
    EXPECT_EQ(page, expected) << c.name;
    page.assign(256, 0xEE);
    // The input is consistent, with lengths 4 + 2 = 6 and six bitmap bytes behind them, 18 bytes
    // in all, so it passes the length checks and reaches the answer.
    ASSERT_TRUE(disk.control(IOCTL_GET_MULTDRIVER_BITMAP, Bitmaps({4, 2}, 6), page).ok()) << c.name;
    EXPECT_EQ(page, expected) << c.name;
  }
}

} // namespace
} // namespace vgtest
