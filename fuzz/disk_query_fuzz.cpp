// libFuzzer target for the ATA and NVMe page parsers: IDENTIFY, S.M.A.R.T. data and thresholds,
// NVMe identify controller and health log, the SCSI answer to a pass-through and udev's
// encoded texts. Each page is tried as the input stands (a wrong size is refused) and cut or
// padded to its size with its checksum made right, so inputs reach the fields behind the checks.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "platform/disk_query.h"

namespace dq = plat::disk_query;

namespace {

// `size` bytes of the input from `offset` on, zero past its end.
std::vector<uint8_t> Page(std::span<const uint8_t> in, size_t offset, size_t size) {
  std::vector<uint8_t> page(size, 0);
  if (offset < in.size())
    std::memcpy(page.data(), in.data() + offset, std::min(size, in.size() - offset));
  return page;
}

// Byte 511 set so that the page's bytes add up to 0.
void Seal(std::vector<uint8_t> &page) {
  uint8_t sum = 0;
  for (size_t i = 0; i + 1 < page.size(); ++i)
    sum = static_cast<uint8_t>(sum + page[i]);
  page.back() = static_cast<uint8_t>(0x100 - sum);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  (void)dq::parse_ata_identify(in);
  (void)dq::parse_smart_attributes(in, in);
  (void)dq::parse_nvme_identify(in);
  (void)dq::parse_nvme_health(in);

  auto identify = Page(in, 0, dq::kAtaPageSize);
  (void)dq::parse_ata_identify(identify);
  identify[510] = 0xA5;
  Seal(identify);
  (void)dq::parse_ata_identify(identify);

  auto smart = Page(in, 0, dq::kAtaPageSize), thresholds = Page(in, dq::kAtaPageSize, 512);
  Seal(smart);
  Seal(thresholds);
  if (auto attributes = dq::parse_smart_attributes(smart, thresholds))
    for (const dq::SmartAttribute &a : *attributes)
      (void)a.failing();

  (void)dq::parse_nvme_identify(Page(in, 0, dq::kNvmeIdentifySize));
  (void)dq::parse_nvme_health(Page(in, 0, dq::kNvmeHealthSize));

  if (size >= 2)
    (void)dq::ata_string(in.subspan(2), data[0], data[1]);
  (void)dq::udev_decode(std::string_view(reinterpret_cast<const char *>(data), size));

  dq::ScsiAnswer answer;
  if (size >= 6) {
    answer.status = data[0];
    answer.host_status = static_cast<uint16_t>(data[1] & 0x0F);
    answer.driver_status = static_cast<uint16_t>(data[2] & 0x0F);
    answer.residual = data[3] & 1;
    answer.sense.assign(data + 4, data + std::min<size_t>(size, 4 + 64));
  }
  (void)dq::judge_pass_through(answer);
  return 0;
}
