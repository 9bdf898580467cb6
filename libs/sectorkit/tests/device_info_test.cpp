// Device names, USB ids, removable and floppy media, firmware type.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libs/sectorkit/sectorkit.h"
#include "sk_test_machine.h"

namespace {

using sktest::TestMachine;

// Checks the exports that describe a device rather than its contents: model name, USB ids,
// removable and floppy media, and firmware type. Each test describes a machine with TestMachine,
// sets names, bus, ids or media flags on it, activates it and only then calls the exports.
// one_fat32 gives an image with a single partition of type 0c, so that a drive letter can be
// placed on partition 1. Several refused calls are also checked for leaving the caller's outputs
// as they were.
fixture::DiskImageSpec one_fat32() {
  auto spec = sktest::mbr_with_logicals();
  spec.partitions = {sktest::part(8, "0c")};
  return spec;
}

TEST(DiskModel, VendorAndProductAsTheDescriptorCarriesThem) {
  struct Case {
    const char *vendor;
    const char *product;
    const char *expected;
  };
  const Case cases[] = {
      {"", "Samsung SSD 860 EVO 500GB", "Samsung SSD 860 EVO 500GB"},
      {"SanDisk ", "Cruzer Blade", "SanDisk  Cruzer Blade"}, // the vendor's blank stays
      {"(Standard disk drives)", "WDC WD10EZEX", "WDC WD10EZEX"},
      {"Kingston", "DataTraveler 3.0", "Kingston DataTraveler 3.0"},
  };
  TestMachine m("sk_model");
  // The loop that checks the names uses the case index as the disk number, so these disks must be
  // added first and in table order.
  for (const Case &c : cases) {
    const int disk = m.add_blank(1 << 20);
    m.disk(disk).vendor = c.vendor;
    m.disk(disk).model = c.product;
  }
  const int long_name = m.add_blank(1 << 20);
  // 200 + 1 + 200 characters make 401, which must be cut to 259 and a terminator.
  m.disk(long_name).vendor = std::string(200, 'V');
  m.disk(long_name).model = std::string(200, 'P');
  m.activate();
  for (int disk = 0; disk < static_cast<int>(std::size(cases)); ++disk) {
    SCOPED_TRACE(cases[disk].expected);
    char model[260];
    // The filler leaves no zero byte in the buffer, so a missing terminator shows up in the string
    // comparison.
    std::memset(model, 'x', sizeof model);
    EXPECT_EQ(GetHardDiskTypeNumber(disk, model), 1);
    EXPECT_STREQ(model, cases[disk].expected);
  }
  // One byte more than the export may use; the last one is a guard that must still hold '#'.
  char model[261];
  std::memset(model, '#', sizeof model);
  EXPECT_EQ(GetHardDiskTypeNumber(long_name, model), 1);
  EXPECT_EQ(std::strlen(model), 259u) << "cut to the 260-byte buffer";
  EXPECT_EQ(model[260], '#') << "nothing written past the buffer";

  char untouched[260] = "keep";
  EXPECT_EQ(GetHardDiskTypeNumber(42, untouched), 0);
  EXPECT_STREQ(untouched, "keep");
  EXPECT_EQ(GetHardDiskTypeNumber(0, nullptr), 0);
}

TEST(UsbIds, IdsOfTheUsbDiskBehindALetter) {
  TestMachine m("sk_usb_ids");
  const int sata = m.add_image(one_fat32());
  const int usb = m.add_image(one_fat32());
  const int usb_no_ids = m.add_image(one_fat32());
  ASSERT_GE(usb_no_ids, 0);
  for (int d : {usb, usb_no_ids}) {
    m.disk(d).bus = plat::BusType::Usb;
    m.disk(d).removable = true;
  }
  // Only this disk gets ids. The other USB disk keeps its defaults, so the lookup for 'N' passes
  // the bus check and must still fail for want of ids.
  m.disk(usb).usb_vendor_id = 0x0781;
  m.disk(usb).usb_product_id = 0x5581;
  m.volume('S', sata, 1);
  m.volume('U', usb, 1);
  m.volume('N', usb_no_ids, 1);
  m.activate();

  int vid = -1, pid = -1;
  EXPECT_EQ(GetUsbVidPid('U', &vid, &pid), 1);
  EXPECT_EQ(vid, 0x0781);
  EXPECT_EQ(pid, 0x5581);
  EXPECT_EQ(GetUsbVidPid('u', &vid, &pid), 1);

  // The successful calls above filled both values, so they are reset to make any write by the
  // failing call visible.
  vid = pid = -1;
  EXPECT_EQ(GetUsbVidPid('S', &vid, &pid), 0);
  EXPECT_EQ(vid, -1) << "not USB: answered before any search";
  EXPECT_EQ(pid, -1);
  EXPECT_EQ(GetUsbVidPid('N', &vid, &pid), 0);
  EXPECT_EQ(GetUsbVidPid('Q', &vid, &pid), 0);
  EXPECT_EQ(GetUsbVidPid('U', nullptr, &pid), 0);
  EXPECT_EQ(GetUsbVidPid('U', &vid, nullptr), 0);
}

TEST(Media, RemovableAndFloppyFromTheDisksMediaType) {
  TestMachine m("sk_media");
  const int fixed = m.add_image(one_fat32());
  const int removable = m.add_image(one_fat32());
  ASSERT_GE(removable, 0);
  m.disk(removable).removable = true;
  m.disk(removable).bus = plat::BusType::Usb;
  m.volume('F', fixed, 1);
  m.volume('R', removable, 1);
  m.folder_volume('X', "sysroot");
  m.activate();

  EXPECT_EQ(IsRemovableDisk(fixed), 0);
  EXPECT_EQ(IsRemovableDisk(removable), 1);
  EXPECT_EQ(IsRemovableDisk(9), 0);
  // Fixed media (12) and removable media (11) are no floppy; neither is a folder volume.
  char model[260] = "keep";
  // Besides the three volumes, 'Q' has no volume and '1' is not a drive letter at all; both must
  // give 0 like the others.
  for (char letter : {'F', 'R', 'X', 'Q', '1'}) {
    SCOPED_TRACE(letter);
    EXPECT_EQ(IsFloppyDisk(letter), 0);
    EXPECT_EQ(GetFloppyModel(letter, model), 0);
  }
  EXPECT_STREQ(model, "keep");
  EXPECT_EQ(GetFloppyModel('F', nullptr), 0);
}

TEST(Firmware, UefiFromTheMachine) {
  // Each firmware kind gets a machine of its own, which goes out of scope before the next one is
  // activated.
  for (auto [firmware, expected] :
       {std::pair{plat::Firmware::Uefi, 1}, std::pair{plat::Firmware::Bios, 0}}) {
    TestMachine m("sk_firmware");
    m.add_blank(1 << 20);
    m.machine().firmware = firmware;
    m.activate();
    EXPECT_EQ(IsUEFIEnvironment(), expected);
  }
}

} // namespace
