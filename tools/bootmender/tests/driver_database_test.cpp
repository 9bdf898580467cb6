// Tests of the driver database: record search, damaged files, and file extraction.
#include "tools/bootmender/engine/driver_database.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/file_contents.h"
#include "testing/gtest_helpers.h"
#include "tools/bootmender/tests/bootmender_fixture.h"

namespace fs = std::filesystem;
using bmtest::BuildDatabase;
using bmtest::SdbEntry;

namespace {

// Both ids are set alike, so a search by either finds the entry. Tests that must tell the two
// searches apart change serviceId afterwards.
SdbEntry Entry(const std::string &id, int generation = 7, int is64 = 1) {
  SdbEntry e;
  e.modelId = id;
  e.serviceId = id;
  e.generation = generation;
  e.is64Bit = is64;
  return e;
}

// The result is the record's byte offset in the database. 0 can mean "not found" because the
// 1024-byte head comes first and no record starts there.
uint64_t Find(const std::vector<uint8_t> &db, const std::string &id, int gen = 7, int is64 = 1) {
  SdbMemory source(db);
  return FindDriverRecord(source, id, gen, is64);
}

TEST(DriverDatabaseTest, RecordSearch) {
  const std::string id = "PCI\\VEN_8086&DEV_2922";
  EXPECT_EQ(Find(BuildDatabase({}), id), 0u);
  // Records are 1024 bytes long and follow the head, so these four start at 1024, 2048, 3072 and
  // 4096. The second is the 32-bit one; the last two are equal.
  auto db = BuildDatabase({Entry("PCI\\VEN_1&DEV_2"), Entry(id, 7, 0), Entry(id), Entry(id)});
  EXPECT_EQ(Find(db, id), 1024u + 2 * 1024u);           // the nearer of two wins
  EXPECT_EQ(Find(db, "pci\\ven_8086&dev_2922"), 3072u); // ignoring case
  EXPECT_EQ(Find(db, id, 7, 0), 2048u);                 // bitness must match
  EXPECT_EQ(Find(db, id, 6, 1), 0u);
  // The reserved area lies between head and records: 3 x 100 = 300 bytes move the first record
  // from 1024 to 1324.
  EXPECT_EQ(Find(BuildDatabase({Entry(id)}, 3, 100), id), 1024u + 300u);
}

TEST(DriverDatabaseTest, DamagedDatabasesFindNothingBeyondTheirEnd) {
  const std::string id = "PCI\\VEN_8086&DEV_2922";
  auto db = BuildDatabase({Entry(id)});
  // A count far beyond the records, and a record cut short at the end of the file.
  std::vector<uint8_t> many = db;
  const uint32_t huge = 0xFFFFFFFF;
  // Offset 16 of the head holds the record count. The search must still find the real record, and
  // for an unknown id it must stop at the end of the data instead of trusting the count.
  std::memcpy(many.data() + 16, &huge, 4);
  EXPECT_EQ(Find(many, id), 1024u);
  EXPECT_EQ(Find(many, "PCI\\VEN_9999"), 0u);
  // 500 of the record's 1024 bytes remain. Its id is among them, but an incomplete record must not
  // match.
  std::vector<uint8_t> cut(db.begin(), db.begin() + 1024 + 500);
  EXPECT_EQ(Find(cut, id), 0u);
  // A reserved area whose size would wrap 32 bits puts the records beyond the file.
  std::vector<uint8_t> wrapped = db;
  // 0x10000 x 0x10000 is 2^32, which is 0 in 32 bits. The record would then be found at 1024, so
  // the product has to be taken in 64 bits.
  const uint32_t units = 0x10000, unitSize = 0x10000;
  std::memcpy(wrapped.data() + 24, &units, 4);
  std::memcpy(wrapped.data() + 32, &unitSize, 4);
  EXPECT_EQ(Find(wrapped, id), 0u);
  EXPECT_EQ(Find(std::vector<uint8_t>(100, 0xFF), id), 0u); // no whole head

  SdbEntry revised = Entry(id);
  revised.serviceId = id + "&REV_01";
  auto revisedDb = BuildDatabase({Entry("PCI\\VEN_1&DEV_1"), revised});
  SdbMemory plain(revisedDb), cutSource(cut), manySource(many);
  SDB_RECORD record;
  // This search goes by the service's hardware id, not the model id. The device's id carries a
  // SUBSYS part that the record lacks, and it must match all the same.
  EXPECT_TRUE(FindServiceRecord(plain, id + "&SUBSYS_12345678&REV_01", 7, 1, record));
  EXPECT_EQ(FieldText(record.service.hardwareId), id + "&REV_01");
  EXPECT_FALSE(FindServiceRecord(plain, "PCI\\VEN_9999", 7, 1, record));
  EXPECT_FALSE(FindServiceRecord(cutSource, id, 7, 1, record));
  // The one-by-one search compares the count as a signed number: the top bit lists nothing.
  EXPECT_FALSE(FindServiceRecord(manySource, id, 7, 1, record));
}

TEST(DriverDatabaseTest, PackagesAreCheckedBeforeUse) {
  auto db = BuildDatabase({Entry("PCI\\VEN_1&DEV_2")});
  SdbMemory source(db);
  SDB_RECORD record;
  ASSERT_TRUE(ReadDatabaseRecord(source, ReadDatabaseHead(source), 0, record));
  SDB_PACKAGE_HEAD head;
  ASSERT_TRUE(ReadPackageHead(source, record.packageHeadOffset, head));
  EXPECT_EQ(PackageFileName(head), "teststor.sys");
  // Ten bytes are too few for a package head. With the largest offset, adding the head's size
  // would wrap round to a small number, so the check must not rely on that sum.
  EXPECT_FALSE(ReadPackageHead(source, db.size() - 10, head));
  EXPECT_FALSE(ReadPackageHead(source, ~uint64_t{0}, head));
  // The name is joined to the drivers folder, so anything that could lead elsewhere is refused:
  // empty and dot names, both kinds of slash, and a drive colon.
  for (const char *bad : {"", ".", "..", "..\\..\\system32\\config\\system", "a/b", "c:x"}) {
    SDB_PACKAGE_HEAD named{};
    SetFieldText(named.driverFileName, bad);
    EXPECT_FALSE(PackageFileName(named)) << bad;
  }
  // The field holds 32 characters. With no terminator in it, reading must end with the field and
  // give 32 letters.
  SDB_PACKAGE_HEAD unterminated{};
  for (auto &c : unterminated.driverFileName)
    c = u'a';
  EXPECT_EQ(PackageFileName(unterminated), std::string(32, 'a'));

  std::string copied;
  // Appends, because the range may arrive in several pieces.
  auto sink = [&](std::span<const uint8_t> piece) {
    copied.append(reinterpret_cast<const char *>(piece.data()), piece.size());
    return true;
  };
  EXPECT_TRUE(CopyDatabaseRange(source, head.driverOffset, head.driverSize, sink));
  EXPECT_EQ(copied, "MZ test driver");
  // One byte too many: the range starts four bytes before the end. The next start plus 8 wraps
  // round to 5, which would look like a valid end. An empty range exactly at the end is allowed.
  EXPECT_FALSE(CopyDatabaseRange(source, db.size() - 4, 5, sink));
  EXPECT_FALSE(CopyDatabaseRange(source, ~uint64_t{0} - 2, 8, sink));
  EXPECT_TRUE(CopyDatabaseRange(source, db.size(), 0, sink));
}

class DriverDatabaseFiles : public ::testing::Test {
protected:
  void SetUp() override { DUPLORA_ASSERT_FIXTURE(machine_.SetUp({})); }
  bmtest::RepairMachine machine_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  const std::string drivers_ = "X:\\windows\\system32\\drivers";
};

TEST_F(DriverDatabaseFiles, ExtractsDriverInfAndCatalog) {
  SdbEntry e = Entry("PCI\\VEN_8086&DEV_2922");
  // The two ids differ here on purpose: the driver is looked up by service id, the INF and catalog
  // by model id. So the REV_02 id finds the driver, but ExtractInfFile refuses it below and
  // creates no file.
  e.serviceId = "PCI\\VEN_8086&DEV_2922&REV_02";
  e.infText = "[Version]\nClass=SCSIAdapter\n";
  // The length is given because the text starts with a zero byte and would otherwise be empty. It
  // shows that catalogs are copied as bytes, not as text.
  e.catBytes = std::string("\0cat\xff", 5);
  machine_.WriteDatabase(BuildDatabase({Entry("PCI\\VEN_1&DEV_1"), e}));

  SDB_RECORD record{};
  std::string name;
  ASSERT_TRUE(ExtractDriverFile(record, 7, name, drivers_,
                                "PCI\\VEN_8086&DEV_2922&SUBSYS_B0051458&REV_02", 1));
  EXPECT_EQ(name, "teststor.sys");
  EXPECT_EQ(FieldText(record.hardwareId), "PCI\\VEN_8086&DEV_2922");
  EXPECT_EQ(fixture::file_contents(machine_.Target("windows/system32/drivers/teststor.sys")),
            "MZ test driver");
  EXPECT_FALSE(ExtractDriverFile(record, 6, name, drivers_, "PCI\\VEN_8086&DEV_2922&REV_02", 1));

  ASSERT_TRUE(ExtractInfFile("pci\\ven_8086&dev_2922", 7, 1, "X:\\windows\\inf\\oem0.inf"));
  EXPECT_EQ(fixture::file_contents(machine_.Target("windows/inf/oem0.inf")), e.infText);
  ASSERT_TRUE(ExtractCatFile("PCI\\VEN_8086&DEV_2922", 7, 1, "X:\\windows\\inf\\x.cat"));
  EXPECT_EQ(fixture::file_contents(machine_.Target("windows/inf/x.cat")), e.catBytes);
  EXPECT_FALSE(ExtractInfFile("PCI\\VEN_8086&DEV_2922&REV_02", 7, 1, "X:\\windows\\inf\\n.inf"));
  EXPECT_FALSE(fs::exists(machine_.Target("windows/inf/n.inf")));

  uint32_t offset = 0, size = 0;
  EXPECT_TRUE(
      GetInfLocation(WorkingDatabasePath(), "PCI\\VEN_8086&DEV_2922", 7, 1, offset, size, nullptr));
  EXPECT_EQ(size, e.infText.size());
  // Looking up a database that is not there must not make one.
  const std::string absent = (machine_.Program() / "absent.sdb").string();
  EXPECT_FALSE(GetCatLocation(absent, "PCI\\VEN_8086&DEV_2922", 7, 1, offset, size, nullptr));
  EXPECT_FALSE(fs::exists(absent));
}

TEST_F(DriverDatabaseFiles, DamagedPackagesWriteNothing) {
  const std::string id = "PCI\\VEN_8086&DEV_2922";
  SdbEntry traversal = Entry(id);
  // Joined to the drivers folder this names X:\windows\system32\config\system, the copy's SYSTEM
  // hive, so its content is compared before and after.
  traversal.fileName = "..\\config\\system";
  machine_.WriteDatabase(BuildDatabase({traversal}));
  const std::string hiveBefore = fixture::file_contents(machine_.SystemHive());
  SDB_RECORD record{};
  std::string name = "unchanged";
  EXPECT_FALSE(ExtractDriverFile(record, 7, name, drivers_, id, 1));
  // A failed extraction leaves the caller's name as it was.
  EXPECT_EQ(name, "unchanged");
  EXPECT_EQ(fixture::file_contents(machine_.SystemHive()), hiveBefore);

  // The driver's bytes said to run past the end of the file.
  auto db = BuildDatabase({Entry(id)});
  SdbMemory source(db);
  SDB_RECORD r;
  ASSERT_TRUE(ReadDatabaseRecord(source, ReadDatabaseHead(source), 0, r));
  // The driver's bytes start behind the head and records, so a size equal to the whole file must
  // end past it. Not even a partial file may appear.
  const uint32_t tooBig = static_cast<uint32_t>(db.size());
  std::memcpy(db.data() + r.packageHeadOffset + 72, &tooBig, 4);
  const uint64_t farInf = uint64_t{1} << 40 | 16; // only the low 32 bits count: 16
  std::memcpy(db.data() + r.packageHeadOffset + 84, &farInf, 8);
  machine_.WriteDatabase(db);
  EXPECT_FALSE(ExtractDriverFile(record, 7, name, drivers_, id, 1));
  EXPECT_FALSE(fs::exists(machine_.Target("windows/system32/drivers/teststor.sys")));
  uint32_t offset = 0, size = 0;
  ASSERT_TRUE(GetInfLocation(WorkingDatabasePath(), id, 7, 1, offset, size, nullptr));
  EXPECT_EQ(offset, 16u);

  // Without a working database both extractions fail, and opening it must not create an empty one.
  fs::remove(machine_.Program() / kWorkingDatabaseName);
  EXPECT_FALSE(ExtractDriverFile(record, 7, name, drivers_, id, 1));
  EXPECT_FALSE(ExtractInfFile(id, 7, 1, "X:\\windows\\inf\\oem0.inf"));
  EXPECT_FALSE(fs::exists(machine_.Program() / kWorkingDatabaseName));
}

} // namespace
