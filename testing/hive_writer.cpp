// Writes the smallest hive hivex accepts, and fills hives through hivexregedit --merge.
#include "testing/hive_writer.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>

#include "platform/bytes.h"
#include "testing/disk_image.h"

namespace fixture {
namespace fs = std::filesystem;

namespace {

// Builds registry hives for tests in two stages: an empty hive with one root key and one security
// record is laid out byte by byte in memory and written to disk, then registry text is merged into
// that file by an external tool. The empty hive depends only on the names passed in, because its
// timestamps are fixed. Before the merge, the text is rewritten so that parent keys come ahead of
// their children. The sample builders at the end touch no file: they return registry text meant
// for that merge, with the prefix their section names start with.
constexpr size_t kBaseBlock = 4096;
constexpr size_t kBinSize = 4096;
constexpr size_t kBinHeader = 0x20;
// 2021-01-01 00:00:00 UTC as a FILETIME, so hives do not change from run to run.
constexpr uint64_t kFixedTime = 132539328000000000ull;

using plat::put_le16;
using plat::put_le32;
using plat::put_le64;

// Appends a binary SID: revision, sub-authority count, a six-byte big-endian authority, then each
// sub-authority as a little-endian 32-bit value. {32, 544} gives 1 + 1 + 6 + 8 = 16 bytes, {18}
// gives 12.
void append_sid(std::vector<uint8_t> &b, std::initializer_list<uint32_t> sub_authorities) {
  b.push_back(1); // revision
  b.push_back(static_cast<uint8_t>(sub_authorities.size()));
  for (uint8_t a : {0, 0, 0, 0, 0, 5}) // SECURITY_NT_AUTHORITY
    b.push_back(a);
  for (uint32_t s : sub_authorities) {
    b.resize(b.size() + 4);
    put_le32(b.data() + b.size() - 4, s);
  }
}

// A self-relative security descriptor: owner Administrators, group SYSTEM, a DACL giving
// SYSTEM and Administrators full access to the key and its subkeys.
std::vector<uint8_t> root_security_descriptor() {
  std::vector<uint8_t> owner, group, dacl;
  append_sid(owner, {32, 544});
  append_sid(group, {18});
  std::vector<uint8_t> aces;
  for (auto sid : {std::initializer_list<uint32_t>{18}, std::initializer_list<uint32_t>{32, 544}}) {
    std::vector<uint8_t> sid_bytes;
    append_sid(sid_bytes, sid);
    size_t at = aces.size();
    aces.resize(at + 8);
    aces[at] = 0;     // ACCESS_ALLOWED_ACE_TYPE
    aces[at + 1] = 2; // CONTAINER_INHERIT_ACE
    // The ACE size covers its 8-byte header and the SID, so a reader can step to the next entry:
    // 20 for SYSTEM, 24 for Administrators.
    put_le16(aces.data() + at + 2, static_cast<uint16_t>(8 + sid_bytes.size()));
    put_le32(aces.data() + at + 4, 0x000F003F); // KEY_ALL_ACCESS
    aces.insert(aces.end(), sid_bytes.begin(), sid_bytes.end());
  }
  dacl.resize(8);
  dacl[0] = 2; // ACL_REVISION
  put_le16(dacl.data() + 2, static_cast<uint16_t>(8 + aces.size()));
  // The ACE count has to match the number of SIDs in the loop above.
  put_le16(dacl.data() + 4, 2);
  dacl.insert(dacl.end(), aces.begin(), aces.end());

  // The 20-byte header is followed by owner, group and DACL, and its offsets count from the
  // descriptor's start. With SIDs of 16 and 12 bytes they are 20, 36 and 48, and the 52-byte DACL
  // brings the total to 100. The SACL offset at 12 stays zero, meaning none.
  std::vector<uint8_t> sd(20);
  sd[0] = 1;                       // revision
  put_le16(sd.data() + 2, 0x8004); // SE_SELF_RELATIVE | SE_DACL_PRESENT
  put_le32(sd.data() + 4, 20);     // owner
  put_le32(sd.data() + 8, static_cast<uint32_t>(20 + owner.size()));                 // group
  put_le32(sd.data() + 16, static_cast<uint32_t>(20 + owner.size() + group.size())); // DACL
  sd.insert(sd.end(), owner.begin(), owner.end());
  sd.insert(sd.end(), group.begin(), group.end());
  sd.insert(sd.end(), dacl.begin(), dacl.end());
  return sd;
}

// Rounds up to a multiple of 8, the granularity of hive cells: 84 becomes 88, and 88 stays 88.
size_t round8(size_t n) { return (n + 7) & ~size_t{7}; }

// hivexregedit creates a key only under one that exists: put a section for each missing
// ancestor before the first section that needs it.
std::string with_parent_keys(const std::string &text, const std::string &prefix) {
  std::string out;
  std::vector<std::string> seen;
  // Registry key names ignore case, so a parent already seen in another spelling is not added
  // again.
  auto known = [&](const std::string &key) {
    for (const auto &s : seen)
      if (s.size() == key.size() && std::equal(s.begin(), s.end(), key.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          }))
        return true;
    return false;
  };
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    std::string line = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
    from = end == std::string::npos ? text.size() : end + 1;
    std::string bare = line;
    if (!bare.empty() && bare.back() == '\r')
      bare.pop_back();
    // Only section headers that create a key count. A header starting with "[-" deletes one, so it
    // is copied through without parents and is not recorded.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']' && bare[1] != '-') {
      std::string key = bare.substr(1, bare.size() - 2);
      if (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0) {
        // The search starts past the prefix, so neither the prefix nor the key itself gets an
        // added section. With prefix HKEY_LOCAL_MACHINE\SYSTEM, a key ending in
        // \ControlSet001\Services\disk yields the parents ending in \ControlSet001 and
        // \ControlSet001\Services, shortest first, as each must exist before the next.
        for (size_t cut = key.find('\\', prefix.size() + 1); cut != std::string::npos;
             cut = key.find('\\', cut + 1)) {
          std::string parent = key.substr(0, cut);
          if (!known(parent)) {
            out += "[" + parent + "]\n\n";
            seen.push_back(parent);
          }
        }
      }
      seen.push_back(key);
    }
    // The original line goes out with its carriage return, if any, and a last line without a
    // newline stays without one.
    out += line;
    if (end != std::string::npos)
      out += '\n';
  }
  return out;
}

} // namespace

std::vector<uint8_t> empty_hive_bytes(const std::string &root_name, const std::string &file_name) {
  // The zero fill is relied on: the root key's subkey and value counts, the unused header fields
  // and the padding after each cell are never written below.
  std::vector<uint8_t> hive(kBaseBlock + kBinSize, 0);

  // Base block.
  std::memcpy(&hive[0], "regf", 4);
  put_le32(hive.data() + 0x04, 1); // primary sequence number
  put_le32(hive.data() + 0x08, 1); // secondary: equal, so the hive was written completely
  put_le64(hive.data() + 0x0C, kFixedTime);
  put_le32(hive.data() + 0x14, 1);                                 // major version
  put_le32(hive.data() + 0x18, 5);                                 // minor version
  put_le32(hive.data() + 0x1C, 0);                                 // primary file
  put_le32(hive.data() + 0x20, 1);                                 // direct memory load format
  put_le32(hive.data() + 0x24, static_cast<uint32_t>(kBinHeader)); // root cell
  put_le32(hive.data() + 0x28, static_cast<uint32_t>(kBinSize));   // hive bins data size
  put_le32(hive.data() + 0x2C, 1);                                 // clustering factor
  // The header field holds 32 UTF-16 units. Keeping at most 31 leaves a terminating zero, and a
  // longer name keeps its tail, the part that tells files apart in a long path.
  std::string name = file_name.size() > 31 ? file_name.substr(file_name.size() - 31) : file_name;
  for (size_t i = 0; i < name.size(); ++i)
    put_le16(hive.data() + 0x30 + 2 * i, static_cast<uint8_t>(name[i]));
  // The checksum is the XOR of the 127 little-endian words before offset 508, so every header
  // field must be set before this point. The format reserves the results 0 and 0xFFFFFFFF, which
  // become 1 and 0xFFFFFFFE.
  uint32_t sum = 0;
  for (size_t at = 0; at < 508; at += 4)
    sum ^= plat::le32(hive.data() + at);
  if (sum == 0xFFFFFFFFu)
    sum = 0xFFFFFFFEu;
  if (sum == 0)
    sum = 1;
  put_le32(hive.data() + 508, sum);

  // The hive bin; cell offsets count from its start.
  const size_t bin = kBaseBlock;
  std::memcpy(&hive[bin], "hbin", 4);
  put_le32(hive.data() + bin + 0x04, 0);
  put_le32(hive.data() + bin + 0x08, static_cast<uint32_t>(kBinSize));
  put_le64(hive.data() + bin + 0x14, kFixedTime);

  // 255 characters is the registry's limit for a key name. It also bounds the layout: even then
  // the free cell starts at 496, well inside the bin.
  std::string key = root_name.empty() ? "ROOT" : root_name.substr(0, 255);
  const size_t nk_at = kBinHeader;
  // Each cell is a 4-byte size, a fixed record and variable data. For "ROOT" the key cell takes 4
  // + 76 + 4 = 84, rounded to 88, so the security cell starts at 32 + 88 = 120. That one takes 4 +
  // 20 + 100 = 124, rounded to 128, and the free cell starts at 248.
  const size_t nk_size = round8(4 + 0x4C + key.size());
  const size_t sk_at = nk_at + nk_size;
  const std::vector<uint8_t> sd = root_security_descriptor();
  const size_t sk_size = round8(4 + 0x14 + sd.size());
  const size_t free_at = sk_at + sk_size;

  // Allocated cells carry their size negated.
  put_le32(hive.data() + bin + nk_at, static_cast<uint32_t>(-static_cast<int32_t>(nk_size)));
  // Record fields are addressed from behind the size word, while the offsets stored in the hive
  // point at the size word itself.
  size_t nk = bin + nk_at + 4;
  std::memcpy(&hive[nk], "nk", 2);
  put_le16(hive.data() + nk + 0x02, 0x2C); // KEY_HIVE_ENTRY | KEY_NO_DELETE | KEY_COMP_NAME
  put_le64(hive.data() + nk + 0x04, kFixedTime);
  put_le32(hive.data() + nk + 0x10, 0);           // parent: none
  // 0xFFFFFFFF is the format's "no cell" offset. Zero would not do, since it reads as an offset
  // into the bin.
  put_le32(hive.data() + nk + 0x1C, 0xFFFFFFFFu); // subkey list
  put_le32(hive.data() + nk + 0x20, 0xFFFFFFFFu); // volatile subkey list
  put_le32(hive.data() + nk + 0x28, 0xFFFFFFFFu); // value list
  put_le32(hive.data() + nk + 0x2C, static_cast<uint32_t>(sk_at));
  put_le32(hive.data() + nk + 0x30, 0xFFFFFFFFu); // class name
  // The length is in bytes, one per character, because KEY_COMP_NAME marks the name as not being
  // UTF-16.
  put_le16(hive.data() + nk + 0x48, static_cast<uint16_t>(key.size()));
  std::memcpy(&hive[nk + 0x4C], key.data(), key.size());

  put_le32(hive.data() + bin + sk_at, static_cast<uint32_t>(-static_cast<int32_t>(sk_size)));
  size_t sk = bin + sk_at + 4;
  std::memcpy(&hive[sk], "sk", 2);
  put_le32(hive.data() + sk + 0x04, static_cast<uint32_t>(sk_at)); // the only one: links to itself
  put_le32(hive.data() + sk + 0x08, static_cast<uint32_t>(sk_at));
  put_le32(hive.data() + sk + 0x0C, 1); // referenced by the root key
  put_le32(hive.data() + sk + 0x10, static_cast<uint32_t>(sd.size()));
  std::memcpy(&hive[sk + 0x14], sd.data(), sd.size());

  // The rest of the bin is one free cell, marked by its positive size, so that the cells fill the
  // bin exactly: 4096 - 248 = 3848 for "ROOT".
  put_le32(hive.data() + bin + free_at, static_cast<uint32_t>(kBinSize - free_at));
  return hive;
}

plat::Status write_empty_hive(const fs::path &path, const std::string &root_name,
                              const std::string &file_name) {
  std::vector<uint8_t> bytes = empty_hive_bytes(root_name, file_name);
  // The error is not looked at here: if the folder could not be made, opening the file fails and
  // the check after the close reports it.
  std::error_code ec;
  if (path.has_parent_path())
    fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the stream is tested afterwards to catch a write that fails
  // only then.
  out.close();
  if (!out)
    return plat::fail(plat::kWriteFault, path.string());
  return {};
}

plat::Status make_hive(const fs::path &path, const std::string &prefix,
                       const std::string &reg_text) {
  std::string file_name = path.filename().string();
  if (auto st = write_empty_hive(path, "ROOT", file_name); !st)
    return st;
  // kNotSupported lets DUPLORA_ASSERT_FIXTURE skip the test instead of failing it. The empty hive
  // has already been written by now and stays at the path.
  if (!have_tool("hivexregedit"))
    return plat::fail(plat::kNotSupported, "hivexregedit is missing (package libwin-hivex-perl)");
  ToolOptions opt;
  opt.input = with_parent_keys(reg_text, prefix);
  // Reading the text from standard input keeps a temporary file out of the fixture folder.
  ToolRun run = run_tool({"hivexregedit", "--merge", "--prefix", prefix, path.string()}, opt);
  // A failed merge is a real failure, not a missing tool, so it gets another code and carries the
  // tool's output.
  if (run.status != 0)
    return plat::fail(plat::kInvalidData,
                      "hivexregedit --merge " + path.string() + ": " + run.output);
  return {};
}

std::string sample_system_reg(const std::string &computer_name) {
  // Select names control set 1 as current, so the keys below go under ControlSet001. Sections are
  // given only for keys with values; ancestors such as Services are left to with_parent_keys.
  const std::string k = "[HKEY_LOCAL_MACHINE\\SYSTEM";
  std::string t = "Windows Registry Editor Version 5.00\r\n\r\n";
  t += k + "\\Select]\r\n\"Current\"=dword:00000001\r\n\"Default\"=dword:00000001\r\n"
           "\"Failed\"=dword:00000000\r\n\"LastKnownGood\"=dword:00000001\r\n\r\n";
  t += k + "\\ControlSet001\\Control\\ComputerName\\ComputerName]\r\n\"ComputerName\"=\"" +
       computer_name + "\"\r\n\r\n";
  // hex(7) and hex(2) are a multi-string and an expandable string, which version 5.00 text spells
  // out as UTF-16LE bytes, terminators included.
  t += k + "\\ControlSet001\\Control\\Session Manager\\Memory Management]\r\n"
           "\"PagingFiles\"=hex(7):43,00,3a,00,5c,00,70,00,61,00,67,00,65,00,66,00,69,00,6c,00,"
           "65,00,2e,00,73,00,79,00,73,00,00,00,00,00\r\n\r\n";
  t += k + "\\ControlSet001\\Services\\disk]\r\n\"Start\"=dword:00000000\r\n"
           "\"Type\"=dword:00000001\r\n\"ImagePath\"=hex(2):53,00,79,00,73,00,74,00,65,00,6d,00,"
           "33,00,32,00,5c,00,64,00,72,00,69,00,76,00,65,00,72,00,73,00,5c,00,64,00,69,00,73,"
           "00,6b,00,2e,00,73,00,79,00,73,00,00,00\r\n\r\n";
  // "DMIO:ID:" followed by a partition GUID, as Windows records a GPT volume.
  t += k + "\\MountedDevices]\r\n\"\\\\DosDevices\\\\C:\"=hex:44,4d,49,4f,3a,49,44,3a,"
           "a0,a1,a2,a3,b0,b1,c0,c1,d0,d1,d2,d3,d4,d5,d6,d7\r\n\r\n";
  return t;
}

std::string sample_bcd_reg() {
  const std::string k = "[HKEY_LOCAL_MACHINE\\BCD00000000";
  const std::string bootmgr = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
  // This identifier is used both as the loader object's key name and as the value of an element of
  // the boot manager object, which is how the two are linked; one constant keeps them equal.
  const std::string loader = "{6a6c1f1b-59d4-11ea-9438-9402e6abd998}";
  std::string t = "Windows Registry Editor Version 5.00\r\n\r\n";
  t += k + "\\Description]\r\n\"KeyName\"=\"BCD00000000\"\r\n\"System\"=dword:00000001\r\n"
           "\"TreatAsSystem\"=dword:00000001\r\n\r\n";
  t += k + "\\Objects\\" + bootmgr + "\\Description]\r\n\"Type\"=dword:10100002\r\n\r\n";
  t += k + "\\Objects\\" + bootmgr +
       "\\Elements\\12000004]\r\n"
       "\"Element\"=\"Windows Boot Manager\"\r\n\r\n";
  t += k + "\\Objects\\" + bootmgr + "\\Elements\\23000003]\r\n\"Element\"=\"" + loader +
       "\"\r\n\r\n";
  t += k + "\\Objects\\" + loader + "\\Description]\r\n\"Type\"=dword:10200003\r\n\r\n";
  // Backslashes in a quoted value are escaped twice, for C++ and for the registry text, so four
  // here make one in the hive. Section names are not escaped in registry text and need only two.
  t += k + "\\Objects\\" + loader +
       "\\Elements\\12000002]\r\n"
       "\"Element\"=\"\\\\Windows\\\\system32\\\\winload.efi\"\r\n\r\n";
  t += k + "\\Objects\\" + loader + "\\Elements\\12000004]\r\n\"Element\"=\"Windows 10\"\r\n\r\n";
  return t;
}

} // namespace fixture
