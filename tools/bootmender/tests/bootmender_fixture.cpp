// Test machines for the repair engine, driver databases and hive exports.
#include "tools/bootmender/tests/bootmender_fixture.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "platform/text.h"
#include "testing/disk_image.h"
#include "testing/hive_writer.h"
#include "tools/bootmender/engine/driver_database.h"

namespace fs = std::filesystem;
namespace reg = plat::registry;

namespace bmtest {

// Supplies the repair tests with a driver database built in memory, a test machine in a fresh
// folder, and registry contents as maps they can compare. RepairMachine::SetUp must come before
// the helpers that write to the running registry, since it makes the hives and machine.json and
// then switches the process to that machine; the destructor undoes the switch. ExportHive and
// RunningRegistry turn a hive file and the live registry into the same form, with upper-cased
// paths and names.
std::vector<uint8_t> BuildDatabase(const std::vector<SdbEntry> &entries, uint32_t units,
                                   uint32_t unitSize) {
  // The record table follows the head and the reserved units: 2 units of 512 bytes put it 1024
  // bytes after the head. Widening units first keeps the product out of 32-bit arithmetic.
  const size_t recordsAt = kSdbHeadSize + size_t{units} * unitSize;
  // The whole record table is reserved as zeros now, so everything appended later gets its final
  // offset.
  std::vector<uint8_t> out(recordsAt + entries.size() * kSdbRecordSize, 0);
  SDB_HEAD head{};
  head.recordCount = static_cast<uint32_t>(entries.size());
  head.reservedUnitCount = units;
  head.reservedUnitSize = unitSize;
  std::memcpy(out.data(), &head, sizeof head);
  // Returns the offset at which the data begins. The insert may move the buffer, so offsets are
  // kept and not pointers into out.
  auto append = [&](const void *data, size_t size) {
    uint64_t at = out.size();
    const auto *p = static_cast<const uint8_t *>(data);
    out.insert(out.end(), p, p + size);
    return at;
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    const SdbEntry &e = entries[i];
    SDB_PACKAGE_HEAD package{};
    SetFieldText(package.driverFileName, e.fileName);
    package.driverOffset = append(e.driverBytes.data(), e.driverBytes.size());
    package.driverSize = static_cast<uint32_t>(e.driverBytes.size());
    package.infOffset = append(e.infText.data(), e.infText.size());
    package.infSize = e.infText.size();
    package.catOffset = append(e.catBytes.data(), e.catBytes.size());
    package.catSize = e.catBytes.size();
    SDB_RECORD record{};
    // Written from the inside out: the three file contents first, then the package head holding
    // their offsets, and last the record holding the offset of that head.
    record.packageHeadOffset = append(&package, sizeof package);
    SetFieldText(record.hardwareId, e.modelId);
    SetFieldText(record.driverDesc, e.description);
    record.service.errorControl = e.errorControl;
    record.service.type = e.type;
    SetFieldText(record.service.hardwareId, e.serviceId);
    SetFieldText(record.service.classGuid, e.classGuid);
    SetFieldText(record.service.serviceName, e.serviceName);
    SetFieldText(record.service.displayName, e.displayName);
    record.windowsGeneration = static_cast<uint32_t>(e.generation);
    record.is64Bit = static_cast<uint32_t>(e.is64Bit);
    std::memcpy(out.data() + recordsAt + i * kSdbRecordSize, &record, sizeof record);
  }
  return out;
}

namespace {

// Both ways of filling a HiveExport use this, so their keys agree whatever case the registry kept.
std::string Upper(const std::string &s) { return plat::text::to_upper_windows(s); }

std::vector<uint8_t> HexBytes(const std::string &text) {
  std::vector<uint8_t> out;
  std::stringstream ss(text);
  // "01,00,ff" gives three bytes. Empty pieces, as after a trailing comma, are skipped, and stoul
  // passes over the leading spaces that continued lines bring along.
  for (std::string byte; std::getline(ss, byte, ',');)
    if (!byte.empty())
      out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

ExportedValue ParseData(const std::string &data) {
  ExportedValue v;
  if (data.rfind("dword:", 0) == 0) {
    // The digits are hexadecimal: "dword:0000000a" is 10 and becomes the bytes 0a 00 00 00.
    return Dword(static_cast<uint32_t>(std::stoul(data.substr(6), nullptr, 16)));
  } else if (data.rfind("hex:", 0) == 0) {
    v.type = reg::kRegBinary;
    v.data = HexBytes(data.substr(4));
  } else if (data.rfind("hex(", 0) == 0) {
    // In "hex(7):41,00" the bracket closes at position 5, so the type is the one character \"7\"
    // and the bytes start at position 7.
    size_t close = data.find("):");
    v.type = static_cast<uint32_t>(std::stoul(data.substr(4, close - 4), nullptr, 16));
    v.data = HexBytes(data.substr(close + 2));
  } else if (data.size() >= 2 && data.front() == '"') {
    v.type = reg::kRegSz;
    std::vector<uint8_t> bytes = plat::text::utf8_to_utf16le(data.substr(1, data.size() - 2));
    v.data = bytes;
  }
  // Text in none of these forms comes back as the unfilled value.
  return v;
}

} // namespace

void PrintTo(const ExportedValue &value, std::ostream *out) {
  *out << "type " << value.type << ":";
  // Each byte prints as two digits, high half first, so 0x1f appears as "1f".
  static const char digits[] = "0123456789abcdef";
  for (uint8_t b : value.data)
    *out << ' ' << digits[b >> 4] << digits[b & 15];
}

std::vector<uint8_t> Utf16(const std::string &text) { return plat::text::utf8_to_utf16le(text); }

ExportedValue Dword(uint32_t value) {
  // The least significant byte goes first, as the registry stores a REG_DWORD: 0x12345678 becomes
  // 78 56 34 12.
  return {reg::kRegDword,
          {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
           static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)}};
}

HiveExport ExportHive(const fs::path &file) {
  const std::string prefix = "HKEY_LOCAL_MACHINE\\H";
  auto run =
      fixture::run_tool({"hivexregedit", "--export", "--prefix", prefix, file.string(), "\\"});
  HiveExport out;
  // A failed export gives an empty map, which a test cannot tell from a hive without keys; even an
  // empty root would otherwise add the path "".
  if (run.status != 0)
    return out;
  std::stringstream lines(run.output);
  // logical gathers a value that runs over several lines until one comes without a backslash at
  // its end.
  std::string key, logical;
  for (std::string line; std::getline(lines, line);) {
    // The carriage return has to go first, or the backslash before it would not be seen as the
    // last character.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    logical += line;
    if (!logical.empty() && logical.back() == '\\' && logical.front() != '[') {
      logical.pop_back();
      continue;
    }
    std::string l = logical;
    logical.clear();
    size_t first = l.find_first_not_of(' ');
    if (first == std::string::npos)
      continue;
    l = l.substr(first);
    if (l.front() == '[') {
      // "[HKEY_LOCAL_MACHINE\H\Select]" loses its brackets and the prefix, and then the leading
      // backslash, leaving "Select"; the root becomes the empty path.
      key = l.substr(1, l.size() - 2).substr(prefix.size());
      if (!key.empty() && key.front() == '\\')
        key.erase(0, 1);
      // The lookup alone creates the entry, so a key without values is still present in the map.
      out[Upper(key)];
      continue;
    }
    std::string name;
    size_t i = 0;
    if (l[0] == '@') {
      // The default value is stored under the empty name.
      i = 1;
    } else if (l[0] == '"') {
      // A backslash makes the next character literal, so an escaped quote does not end the name.
      for (i = 1; i < l.size() && l[i] != '"'; ++i) {
        if (l[i] == '\\' && i + 1 < l.size())
          ++i;
        name += l[i];
      }
      // Steps over the closing quote, to where the equals sign is expected.
      ++i;
    } else {
      // Other lines, such as the version line at the top, carry no value.
      continue;
    }
    if (i < l.size() && l[i] == '=')
      out[Upper(key)][Upper(name)] = ParseData(l.substr(i + 1));
  }
  return out;
}

namespace {

void Walk(const reg::Key &key, const std::string &path, HiveExport &out) {
  // Entered before the values are read, so a key whose values cannot be read appears as an empty
  // one.
  auto &values = out[Upper(path)];
  for (const auto &v : key.values().value_or(std::vector<reg::NamedValue>{}))
    values[Upper(v.name)] = ExportedValue{v.type, v.data};
  // A subkey that does not open is left out together with everything beneath it.
  for (const auto &name : key.subkeys().value_or(std::vector<std::string>{}))
    if (auto sub = key.open_subkey(name); sub.ok())
      Walk(*sub, path.empty() ? name : path + "\\" + name, out);
}

} // namespace

HiveExport RunningRegistry() {
  HiveExport out;
  // An empty path opens the root itself, so the paths in the map start with the hive, as in
  // "SYSTEM\SELECT".
  if (auto root = reg::Key::open(reg::Root::LocalMachine, ""); root.ok())
    Walk(*root, "", out);
  return out;
}

std::string SystemReg(const std::string &more) {
  // The added text comes after the disk key and a blank line, so it must open with a key header of
  // its own; bare values would land in the disk key.
  return "Windows Registry Editor Version 5.00\r\n\r\n"
         "[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\r\n\"Current\"=dword:00000001\r\n"
         "\"Default\"=dword:00000001\r\n\r\n"
         "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\disk]\r\n"
         "\"Start\"=dword:00000000\r\n\r\n" +
         more;
}

RepairMachine::~RepairMachine() {
  reg::set_admin_override(std::nullopt);
  // An empty oldBin_ stands for a variable that was not set, so it is removed and not set to an
  // empty text.
  if (oldBin_)
    setenv("DUPLORA_BIN_DIR", oldBin_->c_str(), 1);
  else
    unsetenv("DUPLORA_BIN_DIR");
  on_.reset();
}

plat::Status RepairMachine::SetUp(const MachineOptions &options) {
  // Under this folder "target" plays the copied Windows on X: and "running" the live one on C:, as
  // the volumes in machine.json state.
  dir_ = fixture::fresh_dir("bootmender_" + name_);
  for (const char *folder :
       {"target/windows/system32/drivers", "target/windows/inf",
        "target/windows/system32/catroot/{F750E6C3-38EE-11D1-85E5-00C04FC295EE}",
        "running/Windows/System32/drivers", "program"})
    fs::create_directories(dir_ / folder);
  // An empty option selects the default hive text; a test that passes its own replaces the default
  // entirely.
  if (auto s = fixture::make_hive(SystemHive(), "HKEY_LOCAL_MACHINE\\SYSTEM",
                                  options.systemReg.empty() ? SystemReg() : options.systemReg);
      !s.ok())
    return s;
  std::string software = options.softwareReg.empty()
                             ? "Windows Registry Editor Version 5.00\r\n\r\n"
                               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\"
                               "CurrentVersion]\r\n\"CurrentVersion\"=\"6.3\"\r\n"
                               "\"CurrentBuild\"=\"19045\"\r\n"
                               "\"ProductName\"=\"Windows 10 Pro\"\r\n\r\n"
                               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\"
                               "CurrentVersion]\r\n\"ProgramFilesDir (x86)\"=\"C:\\\\Program "
                               "Files (x86)\"\r\n"
                             : options.softwareReg;
  if (auto s = fixture::make_hive(SoftwareHive(), "HKEY_LOCAL_MACHINE\\SOFTWARE", software);
      !s.ok())
    return s;
  // hardwareJson has to be valid JSON, because parse throws otherwise.
  nlohmann::json j = {
      {"time_scale", 0},
      {"pe", true},
      {"volumes",
       {{{"letter", "C"}, {"folder", "running"}}, {{"letter", "X"}, {"folder", "target"}}}},
      {"hardware", nlohmann::json::parse(options.hardwareJson)}};
  // The temporary stream closes at the end of this statement, so the file is complete before
  // OnMachine is given the folder.
  std::ofstream(dir_ / "machine.json") << j.dump(2);
  // The old value is saved before it is overwritten, for the destructor to put back.
  if (const char *bin = std::getenv("DUPLORA_BIN_DIR"))
    oldBin_ = bin;
  setenv("DUPLORA_BIN_DIR", Program().c_str(), 1);
  on_ = std::make_unique<fixture::OnMachine>(dir_);
  reg::set_admin_override(true);
  // Asks for the machine once, so that a description that cannot be loaded fails here and not
  // later inside a test.
  auto machine = plat::current_machine();
  if (!machine.ok())
    return machine.error();
  return {};
}

void RepairMachine::WriteDatabase(const std::vector<uint8_t> &bytes) const {
  // Goes to the program folder that DUPLORA_BIN_DIR names, replacing a database written earlier.
  std::ofstream out(Program() / kWorkingDatabaseName, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void RepairMachine::RunningText(const std::string &key, const std::string &name,
                                const std::string &text) const {
  // Creates the key when needed. Failures are not reported, so a value that could not be written
  // shows only as missing when a test looks for it.
  auto k = reg::Key::create(reg::Root::LocalMachine, key);
  if (k.ok())
    (void)k->set_string(name, text);
}

void RepairMachine::RunningDword(const std::string &key, const std::string &name,
                                 uint32_t value) const {
  auto k = reg::Key::create(reg::Root::LocalMachine, key);
  if (k.ok())
    (void)k->set_dword(name, value);
}

void RepairMachine::RunningMulti(const std::string &key, const std::string &name,
                                 const std::vector<std::string> &strings) const {
  // Each element becomes one string of the multi-string value; errors are passed over as in
  // RunningText.
  auto k = reg::Key::create(reg::Root::LocalMachine, key);
  if (k.ok())
    (void)k->set_multi_string(name, strings);
}

} // namespace bmtest
