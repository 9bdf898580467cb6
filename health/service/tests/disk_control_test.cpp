// Tests of the drive queries the broker answers: both S.M.A.R.T. paths, the device descriptor
// and the geometry, on drives of several buses.
#include "health/service/disk_control.h"

#include <cstring>

#include <gtest/gtest.h>

#include "health/service/smart_ioctl.h"
#include "health/service/tests/health_machine.h"
#include "platform/bytes.h"
#include "testing/machine_folder.h"

namespace {

// Sends raw control requests to DiskDeviceControl and checks the answers byte by byte: the
// returned length, fields at fixed offsets and error codes. The fixture writes a machine folder
// with three drives, which the tests open by index. Two helpers build the inputs, one for the ATA
// register path and one for the miniport path. The expected S.M.A.R.T. pages come from the same
// fixture functions and the same kAttrs that filled the drives, so both sides of each comparison
// agree by construction.
const std::vector<fixture::SmartAttr> kAttrs = {{0x05, 100, 100, 0, 36}, {0xC2, 40, 55, 41, 0}};

// Both cylinder registers hold the S.M.A.R.T. key values in every request, so a refusal in these
// tests comes from the feature, the command or a buffer size.
std::vector<uint8_t> SmartRegisters(uint8_t features, uint8_t command) {
  std::vector<uint8_t> in(sendcmd_in::kSize, 0);
  plat::put_le32(in.data(), 512);
  in[sendcmd_in::kFeatures] = features;
  in[sendcmd_in::kCylinderLow] = kSmartCylinderLow;
  in[sendcmd_in::kCylinderHigh] = kSmartCylinderHigh;
  in[sendcmd_in::kCommand] = command;
  return in;
}

// The bytes after the header stay zero: no feature or command register is filled in, so the
// control code alone selects the page. The signature is copied as 8 bytes without a terminator.
std::vector<uint8_t> MiniportRequest(uint32_t control) {
  std::vector<uint8_t> in(60, 0);
  plat::put_le32(in.data() + srb_io::kHeaderLength, srb_io::kSize);
  std::memcpy(in.data() + srb_io::kSignature, srb_io::kSignatureText, 8);
  plat::put_le32(in.data() + srb_io::kControlCode, control);
  return in;
}

class DiskControlTest : public ::testing::Test {
protected:
  // The list order gives the drive numbers: 0 is SATA, 1 is USB, 2 is NVMe. The USB drive gets the
  // same pages as the SATA one, so a refusal there comes from its bus and not from missing data.
  void SetUp() override {
    fixture::HealthDisk usb = fixture::health_disk("Flash", plat::BusType::Usb, kAttrs);
    usb.vendor = "USBDISK";
    usb.removable = true;
    dir_ = fixture::make_health_machine({
        fixture::health_disk("ST1000DM003", plat::BusType::Sata, kAttrs),
        usb,
        fixture::health_disk("NVMe SSD", plat::BusType::Nvme),
    });
    on_ = std::make_unique<fixture::OnMachine>(dir_);
  }
  void TearDown() override { on_.reset(); }
  // The result is unwrapped without a check, so n must be the number of a drive made in SetUp.
  static plat::storage::Disk Open(int n) { return std::move(plat::storage::Disk::open(n)).value(); }

  std::filesystem::path dir_;
  std::unique_ptr<fixture::OnMachine> on_;
};

} // namespace

// Asks for each of the three pages on both paths and compares the bytes, then covers the enable
// command, malformed or unsupported requests, and the drives of other buses.
TEST_F(DiskControlTest, SmartPagesOnBothPaths) {
  plat::storage::Disk sata = Open(0);
  const auto attributes = fixture::smart_attribute_page(kAttrs);
  const auto thresholds = fixture::smart_threshold_page(kAttrs);
  struct Case {
    uint8_t features, command, miniport_code;
    std::vector<uint8_t> page;
  } cases[] = {{kSmartReadData, kAtaSmart, 0x02, attributes},
               {kSmartReadThresholds, kAtaSmart, 0x03, thresholds},
               {0, kAtaIdentify, 0x01, *sata.ata_identify()}};
  for (const auto &c : cases) {
    // 528 is a 16-byte head plus the 512-byte page. The pages are mostly zeros, so the 0xEE fill
    // exposes bytes the call left unwritten.
    std::vector<uint8_t> out(528, 0xEE);
    auto n =
        DiskDeviceControl(sata, kSmartRcvDriveData, SmartRegisters(c.features, c.command), out);
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(*n, 528u);
    EXPECT_EQ(plat::le32(out.data()), 512u);
    EXPECT_TRUE(std::equal(c.page.begin(), c.page.end(), out.begin() + 16));

    // The answer needs 44 + 512 = 556 bytes. The one spare byte shows that the returned count is
    // the length of the answer and not of the buffer.
    std::vector<uint8_t> answer(557, 0);
    auto m = DiskDeviceControl(sata, kIoctlScsiMiniport,
                               MiniportRequest(0x1B0500 | c.miniport_code), answer);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(*m, 556u);
    EXPECT_EQ(std::memcmp(answer.data() + 4, "SCSIDISK", 8), 0);
    // The page starts at 44: the 28-byte miniport header, then the same 16-byte head as on the ATA
    // path.
    EXPECT_TRUE(std::equal(c.page.begin(), c.page.end(), answer.begin() + 44));
  }
  // Enabling answers the 16-byte head on the ATA path and the 44-byte one on the miniport.
  std::vector<uint8_t> out(17);
  EXPECT_EQ(*DiskDeviceControl(sata, kSmartSendDriveCommand,
                               SmartRegisters(kSmartEnable, kAtaSmart), out),
            16u);
  std::vector<uint8_t> answer(45);
  EXPECT_EQ(
      *DiskDeviceControl(sata, kIoctlScsiMiniport, MiniportRequest(kMiniportEnableSmart), answer),
      44u);

  // The first three rows each change one part of a request that succeeded above: the feature, the
  // command, or the output size (527 instead of 528).
  struct Bad {
    uint32_t code;
    std::vector<uint8_t> in;
    size_t out;
    uint32_t error;
    const char *what;
  } bad[] = {
      {kSmartRcvDriveData, SmartRegisters(0xDA, kAtaSmart), 528, plat::kInvalidFunction,
       "another S.M.A.R.T. feature"},
      {kSmartRcvDriveData, SmartRegisters(kSmartReadData, 0x25), 528, plat::kInvalidFunction,
       "another ATA command"},
      {kSmartRcvDriveData, SmartRegisters(kSmartReadData, kAtaSmart), 527,
       plat::kInsufficientBuffer, "output one byte short"},
      {kSmartRcvDriveData, std::vector<uint8_t>(31), 528, plat::kInvalidParameter,
       "input too short"},
      {kIoctlScsiMiniport, std::vector<uint8_t>(60), 557, plat::kInvalidParameter,
       "miniport request without signature"},
      {kIoctlScsiMiniport, MiniportRequest(0x1B0505), 557, plat::kInvalidFunction,
       "unknown miniport code"},
      {0x70050, {}, 4096, plat::kInvalidFunction, "another control code"},
  };
  for (const auto &b : bad) {
    std::vector<uint8_t> o(b.out);
    auto r = DiskDeviceControl(sata, b.code, b.in, o);
    ASSERT_FALSE(r.ok()) << b.what;
    EXPECT_EQ(r.error().code, b.error) << b.what;
  }

  // A USB bridge and an NVMe drive pass no ATA commands, whatever pages the drive has.
  for (int n : {1, 2}) {
    // The 557-byte output below is large enough for either path, so its size cannot be the cause
    // of a refusal.
    plat::storage::Disk other = Open(n);
    std::vector<uint8_t> o(557);
    EXPECT_EQ(
        DiskDeviceControl(other, kSmartRcvDriveData, SmartRegisters(kSmartReadData, kAtaSmart), o)
            .error()
            .code,
        plat::kInvalidFunction);
    EXPECT_FALSE(
        DiskDeviceControl(other, kIoctlScsiMiniport, MiniportRequest(kMiniportReadSmartAttribs), o)
            .ok());
    EXPECT_FALSE(
        DiskDeviceControl(other, kSmartSendDriveCommand, SmartRegisters(kSmartEnable, kAtaSmart), o)
            .ok());
  }
}

TEST_F(DiskControlTest, DeviceDescriptorAndGeometry) {
  // Twelve zero bytes ask for property 0, the device descriptor, with the standard query type.
  std::vector<uint8_t> query(12, 0);
  plat::storage::Disk usb = Open(1);
  std::vector<uint8_t> d(10000, 0xEE);
  auto n = DiskDeviceControl(usb, kIoctlStorageQueryProperty, query, d);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(plat::le32(d.data() + 4), *n);
  EXPECT_EQ(plat::le32(d.data()), 40u);
  EXPECT_EQ(plat::le32(d.data() + 28), 7u) << "bus type USB";
  EXPECT_EQ(d[10], 1) << "removable";
  // A descriptor field holds the text's offset from the start of the descriptor, or 0 for no text,
  // shown here as "-". The lambda reads d by reference, so it also serves the SATA answer written
  // there later.
  auto text = [&d](uint32_t field) {
    uint32_t off = plat::le32(d.data() + field);
    return off ? std::string(reinterpret_cast<const char *>(d.data() + off)) : std::string("-");
  };
  EXPECT_EQ(text(12), "USBDISK");
  EXPECT_EQ(text(16), "Flash");
  EXPECT_EQ(text(24), "SN0001");
  // No vendor text: offset 0.
  plat::storage::Disk sata = Open(0);
  // The buffer still holds the USB answer, so the vendor offset must be actively overwritten with
  // 0.
  ASSERT_TRUE(DiskDeviceControl(sata, kIoctlStorageQueryProperty, query, d).ok());
  EXPECT_EQ(plat::le32(d.data() + 12), 0u);
  EXPECT_EQ(text(16), "ST1000DM003");
  // A short buffer takes the head of the descriptor; one below its size field fails.
  std::vector<uint8_t> head(12);
  EXPECT_EQ(*DiskDeviceControl(sata, kIoctlStorageQueryProperty, query, head), 12u);
  std::vector<uint8_t> tiny(7);
  // Version and size take 4 bytes each, so 7 is one byte too few.
  EXPECT_EQ(DiskDeviceControl(sata, kIoctlStorageQueryProperty, query, tiny).error().code,
            plat::kInsufficientBuffer);
  plat::put_le32(query.data(), 1); // the adapter property
  EXPECT_EQ(DiskDeviceControl(sata, kIoctlStorageQueryProperty, query, d).error().code,
            plat::kNotSupported);

  // Geometry of a 1 MiB image: 255 heads, 63 sectors, 0 cylinders; the EX form adds the size.
  std::vector<uint8_t> g(40, 0xEE);
  // 32 is the 24-byte geometry plus the 8-byte disk size. The image has 2048 sectors, fewer than
  // the 255 * 63 = 16065 of one cylinder, hence 0 cylinders.
  EXPECT_EQ(*DiskDeviceControl(sata, kIoctlDiskGetDriveGeometryEx, {}, g), 32u);
  EXPECT_EQ(plat::le32(g.data() + 8), 12u) << "fixed media";
  EXPECT_EQ(plat::le32(g.data() + 12), 255u);
  EXPECT_EQ(plat::le32(g.data() + 16), 63u);
  EXPECT_EQ(plat::le32(g.data() + 20), 512u);
  EXPECT_EQ(plat::le64(g.data() + 24), uint64_t{1} << 20);
  EXPECT_EQ(*DiskDeviceControl(usb, kIoctlDiskGetDriveGeometry, {}, g), 24u);
  EXPECT_EQ(plat::le32(g.data() + 8), 11u) << "removable media";
  std::vector<uint8_t> short_out(23);
  EXPECT_EQ(DiskDeviceControl(sata, kIoctlDiskGetDriveGeometry, {}, short_out).error().code,
            plat::kInsufficientBuffer);
}
