// The models behind the partition table editor and the dump dialog, without windows: entry
// fields and their packing, and the dump range's fields, sliders, type and checks.
#include <gtest/gtest.h>

#include "tools/diskinspector/dump_range_model.h"
#include "tools/diskinspector/part_table_edit.h"

namespace {

PartEntryFields Fields(const char *type, const char *boot, const char *startCyl,
                       const char *startHead, const char *startSec, const char *lba = "2048",
                       const char *count = "100") {
  return {type, boot, startCyl, startHead, startSec, "1023", "254", "63", lba, count};
}

TEST(PartTableFields, TypedFieldsKeepTheirLowBits) {
  const struct {
    PartEntryFields fields;
    uint8_t type, boot, startHead, startSectorByte, startCylinderByte;
    uint32_t lba, count;
  } cases[] = {
      // A start cylinder of 300: bits 8-9 in byte 2's top bits, 44 (0x2C) in byte 3.
      {Fields("07", "80", "300", "1", "1"), 0x07, 0x80, 1, 0x41, 0x2C, 2048, 100},
      // 1FF as a type writes FF; cylinder 1024 writes cylinder 0; sector 64 writes 0.
      {Fields("1FF", "0", "1024", "256", "64"), 0xFF, 0x00, 0, 0x00, 0x00, 2048, 100},
      // Not a number gives 0; a count past 32 bits is the highest 32-bit value.
      {Fields("zz", "x", "-", "", "abc", "12x", "99999999999"), 0, 0, 0, 0, 0, 12, UINT32_MAX},
      {Fields("ee", "00", "1023", "254", "63", "1", "4294967295"), 0xEE, 0, 254, 0xFF, 0xFF, 1,
       UINT32_MAX},
  };
  for (const auto &c : cases) {
    const PART_TABLE_ENTRY e = EntryFromFields(c.fields);
    const std::string name = c.fields[kFieldType] + "/" + c.fields[kFieldStartCyl];
    EXPECT_EQ(e.PartitionType, c.type) << name;
    EXPECT_EQ(e.BootFlag, c.boot) << name;
    EXPECT_EQ(e.StartHead, c.startHead) << name;
    EXPECT_EQ(e.StartSector, c.startSectorByte) << name;
    EXPECT_EQ(e.StartCylinder, c.startCylinderByte) << name;
    EXPECT_EQ(e.StartLba, c.lba) << name;
    EXPECT_EQ(e.SectorCount, c.count) << name;
  }
  // Shown again, a packed entry gives the values it holds.
  const PartEntryFields shown = EntryFields(EntryFromFields(Fields("7", "80", "300", "1", "1")));
  EXPECT_EQ(shown,
            (PartEntryFields{"07", "80", "300", "1", "1", "1023", "254", "63", "2048", "100"}));
}

TEST(DumpRange, FieldsAndSlidersFollowEachOther) {
  DumpRangeModel m("Model/X", 10, 1000, 1000);
  EXPECT_EQ(m.RangeText(), "0～1000");
  EXPECT_EQ(m.startSlider(), 1);
  EXPECT_EQ(m.endSlider(), 100);
  // A start above the end raises the end; a number past the highest is the highest.
  m.OnEndText("500");
  m.OnStartText("700");
  EXPECT_EQ(m.end(), 700u);
  EXPECT_EQ(m.endSlider(), 70);
  m.OnEndText("99999999999999999999999");
  EXPECT_EQ(m.end(), 1000u);
  // An end slider dragged left of the start slider snaps back onto it.
  m.OnEndSlider(20);
  EXPECT_EQ(m.endSlider(), 70);
  EXPECT_EQ(m.end(), 700u);
  m.OnStartSlider(30);
  EXPECT_EQ(m.start(), 300u);
  m.OnEndSlider(30);
  EXPECT_EQ(m.end(), 300u) << "both on one position: one sector";
  EXPECT_EQ(m.ProposedName(), "Model_X_300.txt");
  m.OnEndText("301");
  EXPECT_EQ(m.ProposedName(), "Model_X_300-301.txt");
  // An end typed below the start: "保存" raises it and refuses this time.
  m.OnEndText("5");
  m.SetPath("/tmp/d.txt");
  EXPECT_EQ(m.CheckSave(), kDumpRangeMessage);
  EXPECT_EQ(m.end(), 300u);
  EXPECT_EQ(m.CheckSave(), "");
  m.SetDumpType(kDumpRaw);
  EXPECT_EQ(m.path(), "/tmp/d.img");
  m.SetDumpType(kDumpText);
  EXPECT_EQ(m.path(), "/tmp/d.txt");
  m.SetPath("");
  EXPECT_EQ(m.CheckSave(), "保存先を設定してください。");

  // An end past 2^31 is taken in full; a one-sector disk divides by nothing.
  DumpRangeModel big("M", 0, 0, 10000000000ull);
  big.OnEndText("4294967296");
  EXPECT_EQ(big.end(), 4294967296ull);
  EXPECT_EQ(big.endSlider(), 42);
  DumpRangeModel one("M", 0, 0, 0);
  one.OnEndSlider(100);
  EXPECT_EQ(one.end(), 0u);
  EXPECT_EQ(one.startSlider(), 0);
}

} // namespace
