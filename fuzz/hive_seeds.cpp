// Seeds of the hive fuzz target: hives filled by hivexregedit from the fixtures' registry texts
// (a SYSTEM-like hive, a boot store, big data, wide names, a key split under an index root),
// written into the folder named on the command line.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libs/volumelib/hive_engine.h"
#include "libs/volumelib/tests/hive_test_util.h"
#include "libs/volumelib/tests/image_host.h"

namespace {

namespace fs = std::filesystem;
using hivetest::Bytes;

const char *const kSystem = "HKEY_LOCAL_MACHINE\\SYSTEM";

// Numbering starts at 100 so that the names keep three digits, and text order matches number
// order, up to a count of 900; a count of 24 gives Svc100 to Svc123.
std::string many_keys_reg(int count) {
  std::string reg = "Windows Registry Editor Version 5.00\r\n\r\n";
  for (int i = 0; i < count; ++i)
    reg += std::string("[") + kSystem + "\\ControlSet001\\Services\\Svc" + std::to_string(100 + i) +
           "]\r\n\"Start\"=dword:00000003\r\n\r\n";
  return reg;
}

// A failed open leaves the stream in a failed state that turns the write into a no-op, so the one
// test at the end covers both.
bool write(const fs::path &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  fs::path dir = argv[1];
  std::error_code ec;
  // The error is not looked at here: a folder that could not be made shows up as a failed write of
  // the first seed.
  fs::create_directories(dir, ec);
  voltest::HostScope host;

  // A hive cell holds at most 16344 bytes of value data before it is split into segments, so 17000
  // bytes need two: 16344 and 656.
  std::string big = hivetest::system_reg();
  big += std::string("[") + kSystem +
         "\\Select]\r\n\"Current\"=" + hivetest::reg_hex(Bytes(17000, 0x31)) + "\r\n\r\n";
  // The two escaped bytes are U+03A9 in UTF-8, a letter beyond Latin-1, so the key name cannot be
  // stored at one byte per character.
  std::string wide = hivetest::system_reg();
  wide += std::string("[") + kSystem +
          "\\ControlSet001\\Services\\\xCE\xA9mega]\r\n\"Path\"=\"C:\\\\x\"\r\n\r\n";
  struct Seed {
    const char *name, *prefix;
    std::string reg;
    // Set only for the last seed, whose text is the same as that of "services".
    bool index_root;
  } seeds[] = {
      {"system", kSystem, hivetest::system_reg(), false},
      {"bcd", "HKEY_LOCAL_MACHINE\\BCD00000000",
       hivetest::bcd_reg(3, hivetest::identity(0x10), false, hivetest::identity(0x20), ".efi"),
       false},
      {"bigdata", kSystem, big, false},
      {"widenames", kSystem, wide, false},
      {"services", kSystem, hivetest::system_reg() + many_keys_reg(24), false},
      {"indexroot", kSystem, hivetest::system_reg() + many_keys_reg(24), true},
  };
  int made = 0;
  for (const auto &s : seeds) {
    std::string why;
    bool skip = false;
    Bytes hive = hivetest::make_hive(s.name, s.prefix, s.reg, &why, &skip);
    if (hive.empty()) {
      std::fprintf(stderr, "%s: %s\n", s.name, why.c_str());
      return 1;
    }
    if (s.index_root) {
      // The hive is opened over the vector's own bytes, so the split lands in what is written
      // below.
      hive_image *h = hive_open(hive.data(), static_cast<uint32_t>(hive.size()));
      bool split = h && hivetest::split_into_index_root(h, "\\ControlSet001\\Services");
      if (h)
        hive_close(h);
      if (!split) {
        std::fprintf(stderr, "%s: no room for the index root\n", s.name);
        return 1;
      }
    }
    if (!write(dir / (std::string(s.name) + ".hive"), hive))
      return 1;
    ++made;
  }
  std::printf("%d seed hives in %s\n", made, dir.c_str());
  return 0;
}
