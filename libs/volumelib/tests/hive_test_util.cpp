// Helpers of the hive and boot-store tests.
#include "hive_test_util.h"

#include <algorithm>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "libs/volumelib/hive_engine.h"
#include "platform/bytes.h"
#include "testing/disk_image.h"
#include "testing/hive_writer.h"

namespace fs = std::filesystem;

namespace hivetest {

// Test processes run side by side under CTest: every folder is their own.
static std::string unique(const std::string &name) {
  // The process id keeps processes apart, the counter keeps two calls with the same name in one
  // process apart.
  static int counter = 0;
  return name + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

const uint8_t kGptOld[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xb0, 0xb1, 0xc0, 0xc1,
                             0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7};

// A file that cannot be opened gives an empty vector, the same as an empty file.
Bytes read_bytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return Bytes(s.begin(), s.end());
}

// The caller removes the parent folder when done. The stream closes as the function returns, so
// the bytes are written out before a tool is started on the path.
fs::path write_temp(const std::string &name, const Bytes &bytes) {
  fs::path dir = fixture::fresh_dir(unique("hivetest_" + name));
  fs::path p = dir / "hive";
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return p;
}

Bytes make_hive(const std::string &name, const std::string &prefix, const std::string &reg,
                std::string *why, bool *skip) {
  fs::path dir = fixture::fresh_dir(unique("hivefix_" + name));
  fs::path p = dir / name;
  auto st = fixture::make_hive(p, prefix, reg);
  // On success neither why nor skip is written, so callers must initialise skip themselves.
  if (!st.ok()) {
    *why = st.error().text();
    *skip = st.error().code == plat::kNotSupported;
    return {};
  }
  return read_bytes(p);
}

// Writes the bytes to a temporary file, has hivexregedit export it from the root and splits the
// text into one map entry per key. Comparing two such maps shows which keys an edit touched.
bool export_hive(const Bytes &hive, std::map<std::string, std::string> *keys, std::string *output) {
  fs::path p = write_temp("export", hive);
  auto run = fixture::run_tool({"hivexregedit", "--export", p.string(), "\\"});
  std::error_code ec;
  fs::remove_all(p.parent_path(), ec);
  // Handed over before the verdict, so a caller can print what the tool said when the export
  // fails.
  if (output)
    *output = run.output;
  // The tool can end with status 0 and still complain, so its text is searched as well. Leaving
  // out the first letter matches both "Warning" and "warning".
  if (run.status != 0 || run.output.find("hivex:") != std::string::npos ||
      run.output.find("arning") != std::string::npos)
    return false;
  keys->clear();
  std::istringstream in(run.output);
  std::string line, current;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      // The line "[\Select]" gives the key "\Select". The entry is created at once, so a key
      // without values is present with empty text instead of missing.
      current = line.substr(1, line.size() - 2);
      (*keys)[current];
    } else if (!current.empty() && !line.empty()) {
      (*keys)[current] += line + "\n";
    }
  }
  // An export in which no key line was found counts as a failure.
  return !keys->empty();
}

bool hivexsh_clean(const Bytes &hive, std::string *output) {
  fs::path p = write_temp("hivexsh", hive);
  // Every key's values, depth first, through hivexsh's own walk.
  fixture::ToolOptions opt;
  opt.input = "ls\nlsval\n";
  auto run = fixture::run_tool({"hivexsh", p.string()}, opt);
  std::error_code ec;
  fs::remove_all(p.parent_path(), ec);
  if (output)
    *output = run.output;
  // A message of the hivex library counts as a failure even when the shell ends with status 0.
  return run.status == 0 && run.output.find("hivex: ") == std::string::npos;
}

// Keys of a come first, with those missing from b or different there, then the keys found in b
// alone. The result as a whole is not sorted, so callers that compare it sort it first.
std::vector<std::string> changed_keys(const std::map<std::string, std::string> &a,
                                      const std::map<std::string, std::string> &b) {
  std::vector<std::string> out;
  for (const auto &[k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || it->second != v)
      out.push_back(k);
  }
  for (const auto &[k, v] : b)
    if (!a.count(k))
      out.push_back(k);
  return out;
}

// Copies the leaf list into two new leaves, builds an index root over them and switches the key to
// it last. If an allocation fails on the way, the key still refers to its old list. The pointers
// into the image are kept across the allocations, so the buffer must stay where it is.
bool split_into_index_root(hive_image *h, const char *path) {
  uint32_t key = hive_lookup(h, 0, path, 0, 0);
  if (!key)
    return false;
  uint8_t *image = h->image;
  uint32_t list_ref;
  // hive_lookup gives an offset from the start of the file. The 4 skips the cell's size field, and
  // 0x1C is where the key record keeps its subkey list reference.
  std::memcpy(&list_ref, image + key + 4 + 0x1C, 4);
  // References count from the first bin at 4096, hence the subtraction. A key without subkeys
  // holds 0xFFFFFFFF here and is turned away by the same test.
  if (list_ref >= h->bins_end - 4096)
    return false;
  const uint8_t *list = image + 4096 + list_ref + 4;
  uint16_t count;
  std::memcpy(&count, list + 2, 2);
  // Accepts the leaf forms "lf", "lh" and "li". An index root begins with 'r', so a list that is
  // already split is refused.
  if (list[0] != 'l' || count < 2)
    return false;
  // An "li" entry is a bare 4-byte reference; "lf" and "lh" entries add four bytes of name hint or
  // hash.
  uint32_t step = list[1] == 'i' ? 4 : 8;
  uint32_t halves[2];
  // An odd count puts the extra entry into the second half: 5 entries become 2 and 3.
  uint16_t sizes[2] = {static_cast<uint16_t>(count / 2), static_cast<uint16_t>(count - count / 2)};
  for (int part = 0; part < 2; ++part) {
    halves[part] = hive_alloc_cell(h, 0, 4 + sizes[part] * step);
    if (!halves[part])
      return false;
    uint8_t *leaf = image + halves[part] + 4;
    std::memcpy(leaf, list, 2);
    std::memcpy(leaf + 2, &sizes[part], 2);
    // The second half starts sizes[0] entries into the old list, so the two leaves read one after
    // the other keep the sorted order that lookups need.
    std::memcpy(leaf + 4, list + 4 + part * sizes[0] * step, sizes[part] * step);
  }
  // The 12 bytes are two of signature, two of count and two 4-byte references.
  uint32_t ri = hive_alloc_cell(h, 0, 12);
  if (!ri)
    return false;
  uint8_t *r = image + ri + 4;
  std::memcpy(r, "ri", 2);
  uint16_t two = 2;
  std::memcpy(r + 2, &two, 2);
  for (int part = 0; part < 2; ++part) {
    uint32_t ref = halves[part] - 4096;
    std::memcpy(r + 4 + 4 * part, &ref, 4);
  }
  // Freed after the halves are copied and the new cells are allocated, so none of the new cells
  // can land on the list while it is still being read.
  hive_free_cell(h, 4096 + list_ref);
  uint32_t ri_ref = ri - 4096;
  std::memcpy(image + key + 4 + 0x1C, &ri_ref, 4);
  return true;
}

bool point_value_data(hive_image *h, const char *key, const char *value, uint32_t target) {
  uint32_t v = hive_find_value(h, hive_lookup(h, 0, key, 0, 0), value);
  // The target is counted from the start of the file. Anything below 4096 lies in the base block
  // and cannot be expressed as a reference.
  if (!v || target < 4096)
    return false;
  uint32_t ref = target - 4096;
  // Eight bytes into the value record, behind the cell's size field, is the data reference. The
  // stored length is left alone, so the value must be one whose data lies in a cell of its own,
  // not a short one kept inside this field.
  std::memcpy(h->image + v + 4 + 8, &ref, 4);
  return true;
}

// The bytes 0a ff give "hex:0a,ff"; an empty vector gives "hex:" with nothing after it.
std::string reg_hex(const Bytes &bytes, const char *kind) {
  std::string s = std::string(kind) + ":";
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    if (i)
      s += ",";
    s += buf;
  }
  return s;
}

// Backslashes and quotes in the name are escaped, so \DosDevices\C: with type 3 starts as
// "\\DosDevices\\C:"=hex(3): in the text. It does not fit dword values, which the export writes as
// dword: and eight digits.
std::string export_line(const std::string &name, uint32_t type, const Bytes &bytes) {
  std::string quoted;
  for (char c : name) {
    if (c == '\\' || c == '"')
      quoted.push_back('\\');
    quoted.push_back(c);
  }
  return "\"" + quoted + "\"=" + reg_hex(bytes, ("hex(" + std::to_string(type) + ")").c_str());
}

// Puts a zero byte after each character, which is right for ASCII text alone: "ab" becomes 61 00
// 62 00, then 00 00 when terminated.
Bytes wide(const std::string &text, bool terminate) {
  Bytes out;
  for (char c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  if (terminate) {
    out.push_back(0);
    out.push_back(0);
  }
  return out;
}

std::string system_reg() {
  const std::string k = "[HKEY_LOCAL_MACHINE\\SYSTEM";
  std::string t = "Windows Registry Editor Version 5.00\r\n\r\n";
  t += k + "\\Select]\r\n\"Current\"=dword:00000001\r\n\"Default\"=dword:00000001\r\n"
           "\"LastKnownGood\"=dword:00000002\r\n\r\n";
  for (const char *cs : {"ControlSet001", "ControlSet002"}) {
    t += k + "\\" + cs +
         "\\Services\\disk]\r\n\"Start\"=dword:00000000\r\n\"Type\"=dword:00000001\r\n\r\n";
    t += k + "\\" + cs +
         "\\Services\\volguard\\Parameters]\r\n\"ProtectorConfig\"=hex:00,01,02,03\r\n"
         "\"Enabled\"=\"0\"\r\n\"Label\"=\"old label\"\r\n\r\n";
    t += k + "\\" + cs + "\\Services\\Tcpip]\r\n\"Start\"=dword:00000002\r\n\r\n";
  }
  // This service exists in ControlSet001 alone, which gives that set four services and
  // ControlSet002 three. A test counts on the four.
  t += k + "\\ControlSet001\\Services\\DiffLedger]\r\n\"BrevaneDriver_Info\"=" +
       reg_hex(Bytes(36, 0x5A)) + "\r\n\r\n";
  // A GPT record is this 8-byte prefix followed by the 16-byte partition identity, 24 bytes
  // together.
  Bytes gpt = {'D', 'M', 'I', 'O', ':', 'I', 'D', ':'};
  gpt.insert(gpt.end(), kGptOld, kGptOld + 16);
  // An MBR record is the 4-byte disk signature and the 8-byte start offset, both little-endian: 44
  // 33 22 11, then 00 00 10 00 00 00 00 00.
  Bytes mbr(12);
  for (int i = 0; i < 4; ++i)
    mbr[i] = static_cast<uint8_t>(kMbrSig >> (8 * i));
  for (int i = 0; i < 8; ++i)
    mbr[4 + i] = static_cast<uint8_t>(kMbrOffset >> (8 * i));
  Bytes other_mbr = mbr;
  // Byte 2 of the offset goes from 0x10 to 0x50, which moves the start from 1048576 to 5242880
  // while the signature stays.
  other_mbr[4 + 2] ^= 0x40; // another partition on the same disk
  t += k + "\\MountedDevices]\r\n";
  t += "\"\\\\DosDevices\\\\C:\"=" + reg_hex(gpt) + "\r\n";
  t += "\"\\\\DosDevices\\\\D:\"=" + reg_hex(mbr) + "\r\n";
  t += "\"\\\\DosDevices\\\\E:\"=" + reg_hex(gpt) + "\r\n";
  t += "\"\\\\DosDevices\\\\F:\"=" + reg_hex(other_mbr) + "\r\n";
  Bytes other_gpt = gpt;
  other_gpt[23] ^= 0x01; // another partition
  t += "\"\\\\DosDevices\\\\H:\"=" + reg_hex(other_gpt) + "\r\n";
  t += "\"\\\\??\\\\Volume{0a0b0c0d-0000-0000-0000-000000000001}\"=" + reg_hex(gpt) + "\r\n";
  // A record of 28 bytes of text, so it has the length of neither the 24-byte GPT form nor the
  // 12-byte MBR form.
  t += "\"\\\\DosDevices\\\\G:\"=" + reg_hex(wide("\\??\\SCSI#CdRom", false)) + "\r\n\r\n";
  return t;
}

const char *const kBootMgr = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";

// The index is added to the last group, so loader 2 ends in 9402e6ab0002 and the identifiers sort
// in the order of their index.
std::string loader_guid(int i) {
  char b[48];
  std::snprintf(b, sizeof b, "{6a6c1f1b-59d4-11ea-9438-%012llx}",
                0x9402e6ab0000ull + static_cast<unsigned>(i));
  return b;
}

// Steps of 3 from the seed, wrapping at 256: seed 0x10 gives 10, 13, 16 and so on up to 3d.
Bytes identity(uint8_t seed) {
  Bytes b(16);
  for (int i = 0; i < 16; ++i)
    b[i] = static_cast<uint8_t>(seed + i * 3);
  return b;
}

// Overwrites without growing the vector, so b must already reach at + v.size().
static void put(Bytes &b, size_t at, const Bytes &v) {
  std::copy(v.begin(), v.end(), b.begin() + at);
}

// Lays out 88 bytes: a 16-byte header, then a device of 0x48 = 72 bytes. Within the element the
// partition identity is at 32, the style at 52 and the disk identity at 56. The style byte stays
// zero for GPT.
Bytes device_element(const Bytes &part, bool mbr, const Bytes &disk) {
  Bytes e(88, 0);
  e[16] = 6; // partition device
  e[24] = 0x48;
  put(e, 32, part);
  if (mbr)
    e[52] = 1; // 2^32
  put(e, 56, disk);
  return e;
}

// The inner device has the layout of device_element moved on by 52 bytes: 32 becomes 84 and 56
// becomes 108. The 0x77 filler makes a stray write outside the two identities visible when a whole
// element is compared.
Bytes nested_element(const Bytes &part, const Bytes &disk) {
  Bytes e(140, 0x77); // the outer file device's own bytes
  e[16] = 3;          // file device holding a partition device
  put(e, 84, part);
  put(e, 108, disk);
  return e;
}

// Writes the whole store as registry text. The default entry is loader 1, so entries must be at
// least 2 for the default to name a loader that exists.
std::string bcd_reg(int entries, const Bytes &part, bool mbr, const Bytes &disk,
                    const std::string &ext) {
  const std::string k = "[HKEY_LOCAL_MACHINE\\BCD00000000\\Objects\\";
  std::string t = "Windows Registry Editor Version 5.00\r\n\r\n";
  std::string order;
  for (int i = 0; i < entries; ++i)
    order += loader_guid(i) + std::string(1, '\0');
  // A second zero ends the list of zero-terminated strings. The explicit one-character string is
  // needed because a "\0" literal would append nothing.
  order += std::string(1, '\0');
  Bytes order_bytes;
  for (char c : order) {
    order_bytes.push_back(static_cast<uint8_t>(c));
    order_bytes.push_back(0);
  }
  auto el = [&](const std::string &obj, const std::string &type, const std::string &data) {
    return k + obj + "\\Elements\\" + type + "]\r\n\"Element\"=" + data + "\r\n\r\n";
  };
  t += k + kBootMgr + "\\Description]\r\n\"Type\"=dword:10100002\r\n\r\n";
  t += el(kBootMgr, "11000001", reg_hex(device_element(part, mbr, disk), "hex(3)"));
  t += el(kBootMgr, "24000001", reg_hex(order_bytes, "hex(7)"));
  t += el(kBootMgr, "23000003", reg_hex(wide(loader_guid(1)), "hex(1)"));
  for (int i = 0; i < entries; ++i) {
    std::string g = loader_guid(i);
    // Every loader but the first boots from the given partition; the first from another one.
    Bytes p = i == 0 ? identity(0xC0) : part;
    t += k + g + "\\Description]\r\n\"Type\"=dword:10200003\r\n\r\n";
    t += el(g, "11000001", reg_hex(device_element(p, mbr, disk), "hex(3)"));
    t += el(g, "21000001", reg_hex(device_element(p, mbr, disk), "hex(3)"));
    t += el(g, "12000002", reg_hex(wide("\\Windows\\system32\\winload" + ext), "hex(1)"));
  }
  // This entry is left out of the display order, so functions that go through the boot menu do not
  // meet it.
  std::string rec = "{0ce4991b-e6b3-4b16-b23c-5e0d9250e5d9}";
  t += k + rec + "\\Description]\r\n\"Type\"=dword:10200003\r\n\r\n";
  t += el(rec, "11000001", reg_hex(nested_element(part, disk), "hex(3)"));
  t += el(rec, "21000001", reg_hex(nested_element(part, disk), "hex(3)"));
  t += el(rec, "12000002", reg_hex(wide("\\Windows\\system32\\winload" + ext), "hex(1)"));
  std::string sdi = "{7619dcc8-fafe-11d9-b411-000476eba25f}";
  t += k + sdi + "\\Description]\r\n\"Type\"=dword:30000000\r\n\r\n";
  t += el(sdi, "31000003", reg_hex(device_element(part, mbr, disk), "hex(3)"));
  t += el(sdi, "12000002", reg_hex(wide("\\EFI\\Microsoft\\Boot\\memtest.efi"), "hex(1)"));
  return t;
}

static void put32(Bytes &b, size_t at, uint32_t v) { plat::put_le32(b.data() + at, v); }
static void put64(Bytes &b, size_t at, uint64_t v) { plat::put_le64(b.data() + at, v); }

void set_sequences(Bytes &hive, uint32_t primary, uint32_t secondary) {
  put32(hive, 4, primary);
  put32(hive, 8, secondary);
  // Comes last, since both sequence numbers lie within the 508 bytes the checksum covers.
  put32(hive, 0x1FC, checksum_of(hive));
}

// Starts with the primary's base block, so the log shares its time stamp and sequence numbers, and
// appends one padded and hashed record for each entry.
Bytes make_log(const Bytes &primary, const std::vector<LogEntry> &entries) {
  const uint64_t seed = 0x82EF4D887A4E55C5ull;
  Bytes log(primary.begin(), primary.begin() + 512);
  put32(log, 0x1C, 6); // a new-format log
  put32(log, 0x1FC, checksum_of(log));
  for (const auto &e : entries) {
    size_t body = 40 + 8 * e.pages.size();
    for (const auto &p : e.pages)
      body += p.bytes.size();
    // Rounds up to whole sectors: one 512-byte page makes 40 + 8 + 512 = 560 bytes, stored as
    // 1024.
    size_t size = (body + 511) / 512 * 512;
    Bytes b(size, 0);
    std::memcpy(b.data(), "HvLE", 4);
    put32(b, 4, static_cast<uint32_t>(size));
    put32(b, 12, e.sequence);
    put32(b, 16, e.bins_size);
    put32(b, 20, static_cast<uint32_t>(e.pages.size()));
    // Page data follows the last descriptor, in the same order as the descriptors.
    size_t at = 40 + 8 * e.pages.size();
    for (size_t i = 0; i < e.pages.size(); ++i) {
      put32(b, 40 + 8 * i, e.pages[i].offset);
      put32(b, 44 + 8 * i, static_cast<uint32_t>(e.pages[i].bytes.size()));
      std::copy(e.pages[i].bytes.begin(), e.pages[i].bytes.end(), b.begin() + at);
      at += e.pages[i].bytes.size();
    }
    put64(b, 24, hive_marvin32(b.data() + 40, static_cast<uint32_t>(size - 40), seed));
    // Covers the first 32 bytes, in which the hash at 24 lies, so it has to be computed after that
    // one is stored.
    put64(b, 32, hive_marvin32(b.data(), 32, seed));
    log.insert(log.end(), b.begin(), b.end());
  }
  return log;
}

Bytes make_old_log(const Bytes &primary, uint32_t sequence, const std::vector<LogPage> &pages) {
  Bytes log(primary.begin(), primary.begin() + 512);
  put32(log, 4, sequence);
  put32(log, 8, sequence);
  put32(log, 0x1C, 1); // an old-format log
  put32(log, 0x1FC, checksum_of(log));
  uint32_t bins = static_cast<uint32_t>(primary[0x28] | primary[0x29] << 8 | primary[0x2A] << 16 |
                                        static_cast<uint32_t>(primary[0x2B]) << 24);
  // One bit stands for 512 bytes of bins: 8192 bytes need 16 bits, so two bytes behind the 4-byte
  // signature.
  Bytes vec(4 + bins / 512 / 8, 0);
  std::memcpy(vec.data(), "DIRT", 4);
  // A page at offset 4608 is page 9, which sets bit 1 of the second bitmap byte.
  for (const auto &p : pages)
    vec[4 + p.offset / 512 / 8] |= static_cast<uint8_t>(1u << (p.offset / 512 % 8));
  log.insert(log.end(), vec.begin(), vec.end());
  // Pads the vector so that the page data begins on a sector boundary.
  log.resize((log.size() + 511) / 512 * 512, 0);
  // Pages in the order of their bits.
  std::vector<LogPage> sorted = pages;
  // The format stores no page offsets: the n-th page belongs to the n-th set bit, so pages in
  // another order would be replayed to the wrong places.
  std::sort(sorted.begin(), sorted.end(),
            [](const LogPage &a, const LogPage &b) { return a.offset < b.offset; });
  for (const auto &p : sorted)
    log.insert(log.end(), p.bytes.begin(), p.bytes.end());
  return log;
}

std::vector<LogPage> changed_pages(const Bytes &from, const Bytes &to) {
  std::vector<LogPage> out;
  // Skips the base block and stores offsets relative to the first bin. Pages beyond the end of
  // from count as changed, and a tail shorter than 512 bytes in to is not looked at.
  for (size_t at = 4096; at + 512 <= to.size(); at += 512)
    if (at + 512 > from.size() ||
        !std::equal(to.begin() + at, to.begin() + at + 512, from.begin() + at))
      out.push_back(
          {static_cast<uint32_t>(at - 4096), Bytes(to.begin() + at, to.begin() + at + 512)});
  return out;
}

// XORs the 127 little-endian words before the checksum field at 508. Two results are reserved by
// the format: all ones becomes 0xFFFFFFFE and zero becomes 1.
uint32_t checksum_of(const Bytes &hive) {
  uint32_t sum = 0;
  for (size_t at = 0; at < 508; at += 4)
    sum ^= static_cast<uint32_t>(hive[at]) | static_cast<uint32_t>(hive[at + 1]) << 8 |
           static_cast<uint32_t>(hive[at + 2]) << 16 | static_cast<uint32_t>(hive[at + 3]) << 24;
  return sum == 0xFFFFFFFFu ? 0xFFFFFFFEu : (sum == 0 ? 1 : sum);
}

} // namespace hivetest
