// The driver files the build delivers beside the driver installer.
#include "setup/kmodplacer/delivered_drivers.h"

#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "setup/kmodplacer/version_resource.h"

namespace fs = std::filesystem;

namespace {

// Japanese, Unicode: the string table the delivered files carry.
constexpr uint32_t kJapaneseUnicode = 0x04B00411;

} // namespace

std::vector<const FilterDriver *> DeliveredDrivers() {
  return {&kVolGuard, &kRawGate, &kShadowBlk, &kZelkShadowVol};
}

std::vector<uint8_t> DeliveredDriverFile(const FilterDriver &driver) {
  const std::string head = std::string(driver.displayName) +
                           ": this driver runs inside the suite's programs; this file carries "
                           "its version.\n";
  std::vector<uint8_t> bytes(head.begin(), head.end());
  std::optional<std::string> comments;
  // The drivers are told apart by address, not by content, so a copy of kVolGuard passed in here
  // would yield a file without tags.
  if (&driver == &kVolGuard)
    comments = std::string(kVolGuardVersionTags);
  // The table's name gives the language first, 0411 then 04b0, while the number holds the language
  // in its low word, so 0x04B00411 means the same pair.
  const auto block = BuildVersionResource({{"041104b0", comments}}, {kJapaneseUnicode},
                                          std::string(driver.displayName));
  bytes.insert(bytes.end(), block.begin(), block.end());
  return bytes;
}

plat::Status WriteDeliveredDriverFiles(const fs::path &folder) {
  for (const FilterDriver *driver : DeliveredDrivers()) {
    const fs::path file = folder / std::string(driver->file);
    fs::path temp = file;
    temp += ".new";
    const std::vector<uint8_t> bytes = DeliveredDriverFile(*driver);
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char *>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
      out.close();
      // The stream buffers, so a full disk may show only when close flushes; testing after close
      // catches open, write and flush failures alike.
      if (!out)
        return plat::fail(plat::kWriteFault, temp.string());
    }
    std::error_code ec;
    // Renaming inside one folder swaps in the finished file, so a failed write leaves the earlier
    // one untouched. Files already replaced stay when a later one fails.
    fs::rename(temp, file, ec);
    if (ec) {
      fs::remove(temp, ec);
      return plat::fail(plat::kWriteFault, file.string());
    }
  }
  return {};
}
