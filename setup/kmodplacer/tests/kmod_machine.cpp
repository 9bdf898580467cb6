// Test machines for the driver installer.
#include "setup/kmodplacer/tests/kmod_machine.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/device.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "setup/kmodplacer/kmodplacer_app.h"
#include "setup/kmodplacer/version_resource.h"
#include "testing/disk_image.h"

namespace fs = std::filesystem;
using plat::registry::Key;
using plat::registry::Root;

namespace fixture {

namespace {

// set_list and list both take their key from here, so what one writes the other reads. A class
// that is not Disk maps to the volume key.
std::string_view class_key(DeviceClass deviceClass) {
  return deviceClass == DeviceClass::Disk ? plat::device::kDiskClassKey : kVolumeClassKey;
}

} // namespace

std::vector<uint8_t> version_resource(const std::vector<VersionTable> &tables,
                                      const std::vector<uint32_t> &translations) {
  return BuildVersionResource(tables, translations);
}

std::vector<uint8_t> driver_file(const std::optional<std::string> &comments) {
  // An odd-sized head, so the block lies at no aligned offset of the file.
  const std::string head = "driver image\x01";
  std::vector<uint8_t> bytes(head.begin(), head.end());
  // The table key and the translation name the same pair: language 0411 and code page 04b0. In the
  // number the language is the low word, hence 0x04B00411.
  const auto block = version_resource({{"041104b0", comments}}, {0x04B00411});
  bytes.insert(bytes.end(), block.begin(), block.end());
  // Bytes behind the block keep its end apart from the end of the file, so a reader cannot take
  // one for the other.
  bytes.insert(bytes.end(), {'e', 'n', 'd'});
  return bytes;
}

// The order matters: the folders and the machine description come first, then the program is
// looked up, and only then does DUPLORA_BIN_DIR change and the machine become current.
KmodMachine::KmodMachine(const std::string &name) : dir_(fresh_dir("kmod_" + name)) {
  program_dir_ = dir_ / "installer";
  fs::create_directories(program_dir_);
  fs::create_directories(dir_ / "sysroot" / "Windows" / "System32" / "drivers");
  plat::Machine machine;
  machine.time_scale = 0;
  plat::VolumeSpec c;
  c.letter = 'C';
  c.folder = dir_ / "sysroot";
  machine.volumes.push_back(c);
  auto written = write_machine_folder(dir_, machine);
  // A fatal ASSERT returns from its function, which a constructor does not allow, so failures here
  // are reported with EXPECT.
  EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error().text());
  // The program is found in the build's folder before any installer's folder takes its place.
  static const fs::path program = [] {
    // Runs once per process and the path is reused. A second machine built while another one lives
    // would otherwise search that machine's installer folder.
    auto found = plat::resolve_program("KmodPlacer");
    return found ? *found : fs::path();
  }();
  EXPECT_FALSE(program.empty());
  program_ = program;
  // The value is copied because setenv may invalidate the pointer from getenv. An unset variable
  // stays nullopt, so the destructor can unset it again.
  if (const char *bin = std::getenv("DUPLORA_BIN_DIR"))
    old_bin_dir_ = bin;
  setenv("DUPLORA_BIN_DIR", program_dir_.c_str(), 1);
  on_ = std::make_unique<OnMachine>(dir_);
}

KmodMachine::~KmodMachine() {
  // The machine is left before the variable is put back. When a test holds two machines, the later
  // one is destroyed first and restores the earlier one's folder, and that one then restores the
  // original value.
  on_.reset();
  if (old_bin_dir_)
    setenv("DUPLORA_BIN_DIR", old_bin_dir_->c_str(), 1);
  else
    unsetenv("DUPLORA_BIN_DIR");
}

fs::path KmodMachine::drivers_dir() const {
  return dir_ / "sysroot" / "Windows" / "System32" / "drivers";
}

void KmodMachine::write_file(const fs::path &path, const std::vector<uint8_t> &bytes,
                             int64_t modified) {
  {
    // The inner block closes the stream before the time is set. A later close could still write
    // buffered bytes and move the modification time.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  // Turns seconds since 1970 into the clock that file times use.
  const auto time =
      std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(modified)));
  fs::last_write_time(path, time);
}

// A file that cannot be opened reads as an empty vector, not as an error.
std::vector<uint8_t> KmodMachine::read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void KmodMachine::deliver(const std::string &name, const std::vector<uint8_t> &bytes,
                          int64_t modified) {
  write_file(program_dir_ / name, bytes, modified);
}

void KmodMachine::install_file(const std::string &name, const std::vector<uint8_t> &bytes,
                               int64_t modified) {
  write_file(drivers_dir() / name, bytes, modified);
}

void KmodMachine::deliver_all(int64_t modified) {
  // The files differ in their Comments on purpose: a tag string, none at all and an empty text, so
  // one delivery covers all three forms.
  deliver("volguard.sys", driver_file("B02.0W06.0C01.0U01.0"), modified);
  deliver("RawGate.sys", driver_file(std::nullopt), modified);
  deliver("ShadowBlk.sys", driver_file(""), modified);
  deliver("ZelkShadowVol.sys", driver_file(std::nullopt), modified);
}

void KmodMachine::set_list(DeviceClass deviceClass,
                           const std::optional<std::vector<std::string>> &list) {
  // Creates the class key when the machine does not have it yet, even if the value is then only
  // deleted.
  auto key = Key::create(Root::LocalMachine, class_key(deviceClass));
  ASSERT_TRUE(key.ok());
  if (list) {
    // An empty vector still writes a value, unlike nullopt, which removes it. Deleting a value
    // that is not there is no failure, so that result is dropped.
    ASSERT_TRUE(key->set_multi_string(kUpperFiltersValue, *list).ok());
  } else {
    (void)key->delete_value(kUpperFiltersValue);
  }
}

// A missing key, a missing value and a failed read all come back as nullopt, so a caller who must
// tell them apart has to open the key itself.
std::optional<std::vector<std::string>> KmodMachine::list(DeviceClass deviceClass) const {
  auto key = Key::open(Root::LocalMachine, class_key(deviceClass));
  if (!key)
    return std::nullopt;
  auto list = key->get_multi_string(kUpperFiltersValue);
  if (!list)
    return std::nullopt;
  return *list;
}

void KmodMachine::make_product_key(const std::string &product) {
  EXPECT_TRUE(Key::create(Root::LocalMachine, std::string(kMakerKey) + "\\" + product).ok());
}

void KmodMachine::set_switch(const std::string &product, const std::string &name, uint32_t value) {
  // Creates the product key if needed, so setting a switch for a new name also adds that product
  // to the machine.
  auto key = Key::create(Root::LocalMachine, std::string(kMakerKey) + "\\" + product);
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->set_dword(name, value).ok());
}

plat::RunResult KmodMachine::run(const std::vector<std::string> &args) const {
  plat::ProcessOptions options;
  options.capture_output = true;
  auto result = plat::run(program_.string(), args, options, 60'000);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().text());
  // If the program could not be run, the test has already failed. The caller still gets a usable
  // result, with exit code 0xFFFFFFFF and no output.
  return result ? *result : plat::RunResult{0xFFFFFFFF, {}};
}

std::vector<nlohmann::json> KmodMachine::prompts() const {
  std::vector<nlohmann::json> lines;
  // The log holds one JSON object per line. When no log exists the loop does not run and the list
  // is empty; a line that is not JSON throws.
  std::ifstream in(dir_ / "run" / "prompts.log");
  for (std::string line; std::getline(in, line);)
    lines.push_back(nlohmann::json::parse(line));
  return lines;
}

std::optional<uint32_t> kmod_result_value() {
  auto key = Key::open(Root::LocalMachine, kProductKey);
  if (!key)
    return std::nullopt;
  // The caller can tell a written 0 from no value at all, which the command-line and removal tests
  // depend on.
  auto value = key->get_dword(kResultValue);
  return value ? std::optional<uint32_t>(*value) : std::nullopt;
}

} // namespace fixture
