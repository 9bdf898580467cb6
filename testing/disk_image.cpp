// Sparse disk images laid out by fdisk's script import, and the tool-running helpers.
//
// fdisk is used for every table, at 512 and 4096-byte sectors alike: sfdisk and sgdisk take
// the sector size of a plain file to be 512, while `fdisk -b` is told it. Placements are read
// back from fdisk's own dump of the table, so a fixture states what the tool did.
#include "testing/disk_image.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Builds partitioned disk image files for tests and runs the external programs this takes.
// make_disk_image creates a sparse file, turns the requested partitions into an fdisk script,
// applies it, then reads fdisk's dump back and compares it with the request before returning byte
// offsets. fresh_dir supplies an empty folder for each test process and clears up after processes
// that have died. Both rest on run_tool, which finds a program, feeds its input, collects its
// output and waits for its end. Failures come back as plat errors or as a ToolRun status with
// text.
extern char **environ;

namespace fixture {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// The short type codes sgdisk users know, as the GPT type GUIDs fdisk wants.
const std::map<std::string, std::string> &gpt_type_codes() {
  // Built on the first call. Keys must be in lower case, because gpt_type_guid lowers the code
  // before looking it up.
  static const std::map<std::string, std::string> codes = {
      {"ef00", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"}, // EFI system
      {"0c01", "E3C9E316-0B5C-4DB8-817D-F92DF00215AE"}, // Microsoft reserved
      {"0700", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"}, // Microsoft basic data
      {"2700", "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC"}, // Windows recovery
      {"4201", "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3"}, // LDM metadata
      {"4202", "AF9B60A0-1431-4F62-BC68-3311714A69AD"}, // LDM data
      {"8300", "0FC63DAF-8483-4772-8E79-3D69D8477DE4"}, // Linux filesystem
      {"8200", "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"}, // Linux swap
      {"ef02", "21686148-6449-6E6F-744E-656564454649"}, // BIOS boot
  };
  return codes;
}

bool is_guid_text(const std::string &s) {
  // The plain form without braces is required: 32 hex digits of either case with dashes at offsets
  // 8, 13, 18 and 23.
  if (s.size() != 36)
    return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-')
        return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char above 127 can have.
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

plat::Result<std::string> gpt_type_guid(const std::string &type) {
  // A full GUID passes through unchanged, so types missing from the table can still be used; other
  // text must be a known code.
  if (is_guid_text(type))
    return type;
  auto it = gpt_type_codes().find(lower(type));
  if (it == gpt_type_codes().end())
    return plat::fail(plat::kInvalidParameter, "unknown GPT type code " + type);
  return it->second;
}

// fdisk's attribute words: bits 0-2 by name, the type-specific bits 48-63 as GUID:n.
plat::Result<std::string> gpt_attribute_text(uint64_t attributes) {
  // Attributes with bits 0, 60 and 63 set give "RequiredPartition GUID:60,63"; no bits give an
  // empty string, and the caller then leaves the attrs field out.
  std::string words;
  static const char *const kNames[] = {"RequiredPartition", "NoBlockIOProtocol",
                                       "LegacyBIOSBootable"};
  for (int bit = 0; bit < 3; ++bit) {
    if (attributes & (uint64_t{1} << bit)) {
      words += words.empty() ? "" : " ";
      words += kNames[bit];
    }
  }
  // The mask covers exactly bits 3 to 47. Refusing them is better than dropping them silently,
  // since the fixture would then differ from its specification.
  if (attributes & 0x0000FFFFFFFFFFF8ull)
    return plat::fail(plat::kInvalidParameter, "GPT attribute bits 3-47 cannot be set by fdisk");
  std::string guid_bits;
  for (int bit = 48; bit < 64; ++bit) {
    if (attributes & (uint64_t{1} << bit)) {
      if (!guid_bits.empty())
        guid_bits += ',';
      guid_bits += std::to_string(bit);
    }
  }
  if (!guid_bits.empty()) {
    words += words.empty() ? "GUID:" : " GUID:";
    words += guid_bits;
  }
  return words;
}

std::string default_disk_guid() { return "0D15C0DE-D15C-4000-8000-000000000000"; }

std::string default_partition_guid(size_t index) {
  char buf[48];
  // Index 0 ends in 000000000001 and index 9 in 00000000000A. The mask keeps the number within the
  // 12 hex digits of the last group, so the text always has 36 characters.
  std::snprintf(buf, sizeof buf, "0D15C0DE-0000-4000-8000-%012llX",
                static_cast<unsigned long long>((index + 1) & 0xFFFFFFFFFFFFull));
  return buf;
}

// One partition line of fdisk's dump: "<node> : start= N, size= N, type=..., ...".
struct DumpedPartition {
  // Taken from the digits at the end of the node name; it is how make_disk_image matches a line
  // with its request.
  int number = 0;
  // Start and size are in sectors, as in the dump, and become bytes only in the final result.
  uint64_t start = 0;
  uint64_t size = 0;
};

std::vector<DumpedPartition> parse_dump(const std::string &text) {
  std::vector<DumpedPartition> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Header lines such as "label: gpt" have no blank before the colon and are skipped here.
    auto colon = line.find(" : ");
    if (colon == std::string::npos)
      continue;
    std::string node = line.substr(0, colon);
    // Walks back over the trailing digits: a node ending in ".img12" gives 12. A node without a
    // final digit is no partition and is passed over.
    size_t digits = node.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(node[digits - 1])))
      --digits;
    if (digits == node.size())
      continue;
    DumpedPartition p;
    p.number = std::atoi(node.c_str() + digits);
    auto field = [&](const char *key) -> std::optional<uint64_t> {
      // The search starts at the colon so that the image's path cannot supply a match. strtoull
      // skips the blanks after the equals sign, so "start=     2048" reads as 2048.
      auto at = line.find(key, colon);
      if (at == std::string::npos)
        return std::nullopt;
      return std::strtoull(line.c_str() + at + std::strlen(key), nullptr, 10);
    };
    auto start = field("start=");
    auto size = field("size=");
    if (!start || !size)
      continue;
    p.start = *start;
    p.size = *size;
    out.push_back(p);
  }
  return out;
}

// A file that cannot be opened gives an empty string; make_disk_image notices that by the absent
// sector-size line.
std::string read_text(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs fdisk with `commands` on its standard input, the way a person would type them.
plat::Status fdisk(const fs::path &image, uint32_t sector_size, const std::string &commands,
                   const std::string &must_say) {
  ToolOptions opt;
  opt.input = commands;
  // The C locale keeps fdisk's messages in English, which the search for must_say relies on.
  opt.env = {{"LC_ALL", "C"}};
  ToolRun run =
      run_tool({"fdisk", "--wipe", "never", "-b", std::to_string(sector_size), image}, opt);
  // In its command mode fdisk can report a failed command and carry on, so a zero status alone is
  // not proof; must_say names the text that has to appear. An empty must_say leaves only the
  // status test.
  if (run.status != 0 || (!must_say.empty() && run.output.find(must_say) == std::string::npos))
    return plat::fail(plat::kGenFailure, "fdisk on " + image.string() + ": " + run.output);
  return {};
}

// Unmounts whatever is still mounted under `dir` (a FUSE mount left by a crashed test).
void unmount_below(const fs::path &dir) {
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  std::vector<std::string> points;
  // The closing slash keeps a folder ending in p12 from matching when p1 is meant. It also means
  // that a mount on dir itself is not included.
  const std::string prefix = dir.string() + "/";
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source, point;
    fields >> source >> point;
    // The kernel writes blanks and backslashes in mount points as octal escapes.
    std::string decoded;
    for (size_t i = 0; i < point.size(); ++i) {
      // "\040" becomes a blank: three octal digits are read and skipped, and the loop's own step
      // passes the backslash.
      if (point[i] == '\\' && i + 3 < point.size()) {
        decoded += static_cast<char>(std::strtol(point.substr(i + 1, 3).c_str(), nullptr, 8));
        i += 3;
      } else {
        decoded += point[i];
      }
    }
    if (decoded.rfind(prefix, 0) == 0)
      points.push_back(decoded);
  }
  // Deepest first, so nested mounts come off before their parents.
  for (auto it = points.rbegin(); it != points.rend(); ++it) {
    // The second tool is tried only when the first is absent or fails. The -z option detaches a
    // mount that is still busy, and a mount neither tool can release is left without an error.
    for (const char *tool : {"fusermount3", "fusermount"}) {
      if (have_tool(tool) && run_tool({tool, "-u", "-z", *it}).status == 0)
        break;
    }
  }
}

} // namespace

// Replaces any file at path and returns the partitions in the order of the specification, with
// offsets and sizes in bytes. On an error the image file may remain behind, partly set up.
plat::Result<std::vector<PlacedPartition>> make_disk_image(const fs::path &path,
                                                           const DiskImageSpec &spec) {
  if (spec.sector_size != 512 && spec.sector_size != 4096)
    return plat::fail(plat::kInvalidParameter, "sector size must be 512 or 4096");
  if (spec.size_mib == 0)
    return plat::fail(plat::kInvalidParameter, "disk image size is zero");

  std::error_code ec;
  if (path.has_parent_path())
    fs::create_directories(path.parent_path(), ec);
  fs::remove(path, ec);
  {
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
      return plat::fail_errno(path.string());
    // Growing the empty file with ftruncate sets its length without writing data, which is what
    // keeps the image sparse.
    int rc = ::ftruncate(fd, static_cast<off_t>(spec.size_mib * kMiB));
    // errno is saved because close may change it before the failure is reported.
    int err = errno;
    ::close(fd);
    if (rc != 0) {
      errno = err;
      return plat::fail_errno(path.string());
    }
  }
  // An image without a table is finished here, and fdisk is not run for it.
  if (spec.style == TableStyle::None) {
    if (!spec.partitions.empty())
      return plat::fail(plat::kInvalidParameter, "partitions given for an image with no table");
    return std::vector<PlacedPartition>{};
  }

  // 2048 sectors per MiB at 512 bytes and 256 at 4096, so a start of 1 MiB is sector 2048 or 256.
  const uint64_t per_mib = kMiB / spec.sector_size;
  const bool gpt = spec.style == TableStyle::Gpt;
  std::ostringstream script;
  if (gpt) {
    // An unset GUID gets a fixed one, so repeated builds of one specification carry the same
    // identity.
    std::string disk_guid = spec.disk_guid.empty() ? default_disk_guid() : spec.disk_guid;
    if (!is_guid_text(disk_guid))
      return plat::fail(plat::kInvalidParameter, "malformed disk GUID " + disk_guid);
    script << "label: gpt\nlabel-id: " << disk_guid << "\n";
  } else {
    char id[16];
    // Always eight digits: a signature of 0x1A2B is written as 0x00001a2b.
    std::snprintf(id, sizeof id, "0x%08x", spec.mbr_signature);
    script << "label: dos\nlabel-id: " << id << "\n";
  }
  script << "unit: sectors\nsector-size: " << spec.sector_size << "\n\n";

  std::vector<int> numbers; // the number each partition is expected to get
  // On an MBR disk numbers 1 to 4 belong to primary and extended partitions and logical ones start
  // at 5. A primary, an extended and two logical partitions therefore expect 1, 2, 5 and 6.
  int next_primary = 1, next_logical = 5;
  for (size_t i = 0; i < spec.partitions.size(); ++i) {
    const PartitionSpec &p = spec.partitions[i];
    std::vector<std::string> fields;
    // A start that is not given, or a size of 0, is left out of the line and so left to fdisk; the
    // check at the end then does not compare that value.
    if (p.start_mib)
      fields.push_back("start=" + std::to_string(*p.start_mib * per_mib));
    if (p.size_mib != 0)
      fields.push_back("size=" + std::to_string(p.size_mib * per_mib));
    if (gpt) {
      if (p.logical || p.active)
        return plat::fail(plat::kInvalidParameter, "logical or active partition on GPT");
      auto type = gpt_type_guid(p.type);
      if (!type)
        return type.error();
      fields.push_back("type=" + *type);
      std::string uuid = p.unique_guid.empty() ? default_partition_guid(i) : p.unique_guid;
      if (!is_guid_text(uuid))
        return plat::fail(plat::kInvalidParameter, "malformed partition GUID " + uuid);
      fields.push_back("uuid=" + uuid);
      if (!p.name.empty()) {
        // The name stands between double quotes on a single script line, so a quote, a backslash
        // or a line break would change how the line is read.
        if (p.name.find_first_of("\"\n\\") != std::string::npos)
          return plat::fail(plat::kInvalidParameter, "partition name with a quote: " + p.name);
        fields.push_back("name=\"" + p.name + "\"");
      }
      auto attrs = gpt_attribute_text(p.gpt_attributes);
      if (!attrs)
        return attrs.error();
      if (!attrs->empty())
        fields.push_back("attrs=\"" + *attrs + "\"");
      // GPT partitions are numbered in the order of their script lines, beginning at 1.
      numbers.push_back(static_cast<int>(i) + 1);
    } else {
      // One or two hex digits are accepted, such as "7" or "0c"; the emptiness test comes first so
      // that p.type[0] exists.
      if (p.type.empty() || p.type.size() > 2 ||
          !std::isxdigit(static_cast<unsigned char>(p.type[0])) ||
          (p.type.size() == 2 && !std::isxdigit(static_cast<unsigned char>(p.type[1]))))
        return plat::fail(plat::kInvalidParameter, "MBR type must be a hex byte: " + p.type);
      fields.push_back("type=" + lower(p.type));
      if (p.active)
        fields.push_back("bootable");
      if (p.logical) {
        numbers.push_back(next_logical++);
      } else {
        // Extended partitions use up these four numbers too, as they are given without the logical
        // flag.
        if (next_primary > 4)
          return plat::fail(plat::kInvalidParameter, "more than four primary partitions");
        numbers.push_back(next_primary++);
      }
    }
    for (size_t f = 0; f < fields.size(); ++f)
      script << (f ? ", " : "") << fields[f];
    script << "\n";
  }

  const fs::path script_path = fs::path(path.string() + ".layout-in");
  const fs::path dump_path = fs::path(path.string() + ".layout-out");
  {
    std::ofstream out(script_path, std::ios::binary | std::ios::trunc);
    out << script.str();
    if (!out)
      return plat::fail(plat::kWriteFault, script_path.string());
  }
  // "I" loads the script and "w" writes the table and ends fdisk. The required phrase catches a
  // script that was rejected although fdisk ended normally.
  auto applied = fdisk(path, spec.sector_size, "I\n" + script_path.string() + "\nw\n",
                       "Script successfully applied");
  // Removed before the result is looked at, so the script goes away whether or not fdisk
  // succeeded.
  fs::remove(script_path, ec);
  if (!applied)
    return applied.error();
  // A dump left from an earlier run must go first, or it could be read as the present one.
  fs::remove(dump_path, ec);
  // "O" saves the table as a script and "q" leaves without writing, so this second run does not
  // change the image.
  auto dumped = fdisk(path, spec.sector_size, "O\n" + dump_path.string() + "\nq\n", "");
  std::string dump = read_text(dump_path);
  fs::remove(dump_path, ec);
  if (!dumped)
    return dumped.error();
  // The sector numbers are converted with spec.sector_size further on, so a dump made with another
  // size would give wrong offsets. An empty dump fails here as well.
  if (dump.find("sector-size: " + std::to_string(spec.sector_size)) == std::string::npos)
    return plat::fail(plat::kInvalidData, "fdisk did not keep the sector size: " + dump);

  std::vector<DumpedPartition> table = parse_dump(dump);
  // Equal counts rule out additional partitions; the search by number below then shows that each
  // expected one is there.
  if (table.size() != spec.partitions.size())
    return plat::fail(plat::kInvalidData, "fdisk made " + std::to_string(table.size()) +
                                              " partitions, not " +
                                              std::to_string(spec.partitions.size()) + ": " + dump);
  std::vector<PlacedPartition> placed;
  for (size_t i = 0; i < spec.partitions.size(); ++i) {
    const PartitionSpec &p = spec.partitions[i];
    // Points into table, which must not change while the pointer is in use.
    const DumpedPartition *found = nullptr;
    for (const auto &d : table)
      if (d.number == numbers[i])
        found = &d;
    if (!found)
      return plat::fail(plat::kInvalidData,
                        "fdisk did not make partition " + std::to_string(numbers[i]) + ": " + dump);
    // An explicit placement that the tool moved means the layout is not what was asked for.
    if ((p.start_mib && found->start != *p.start_mib * per_mib) ||
        (p.size_mib != 0 && found->size != p.size_mib * per_mib))
      return plat::fail(plat::kInvalidData,
                        "fdisk moved partition " + std::to_string(numbers[i]) + ": " + dump);
    // Sectors become bytes here: 2048 x 512 and 256 x 4096 are both 1048576.
    placed.push_back(
        {found->number, found->start * spec.sector_size, found->size * spec.sector_size});
  }
  return placed;
}

namespace {
// Folders of test processes that have ended: their mounts and images are left-overs.
void remove_dead_process_dirs(const fs::path &base) {
  // With the error code given, a base folder that does not exist simply yields no entries.
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(base, ec)) {
    std::string leaf = entry.path().filename().string();
    // Only a "p" followed by nothing but digits is taken for a process folder, as fresh_dir names
    // them; other entries are left alone.
    if (leaf.size() < 2 || leaf[0] != 'p' ||
        leaf.find_first_not_of("0123456789", 1) != std::string::npos)
      continue;
    long pid = std::strtol(leaf.c_str() + 1, nullptr, 10);
    // The process's own folder is kept, and 0 is excluded because kill would apply it to the whole
    // process group.
    if (pid <= 0 || pid == static_cast<long>(::getpid()))
      continue;
    // Signal 0 only asks whether the process exists. Just ESRCH means that it is gone; a refusal
    // for lack of permission means that it is alive, so its folder stays.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
      continue;
    // Unmounting comes first, otherwise remove_all would descend into the mounted contents.
    unmount_below(entry.path());
    std::error_code rm;
    fs::remove_all(entry.path(), rm);
  }
}
} // namespace

fs::path fresh_dir(const std::string &name) {
  fs::path root;
  // A variable that is set but empty counts as not set.
  if (const char *env = std::getenv("DUPLORA_FIXTURE_DIR"); env && *env)
    root = fs::absolute(env); // mount tables and child processes name folders absolutely
  else
    root = fs::temp_directory_path() / "duplora-fixtures";
  // Each test process builds under a folder of its own, so tests that CTest runs side by side
  // never rebuild a fixture another one is reading.
  static const bool swept = [&] {
    remove_dead_process_dirs(root);
    return true;
  }();
  (void)swept;
  fs::path base = root / ("p" + std::to_string(::getpid()));
  std::string safe;
  for (char c : name)
    safe += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.') ? c : '_';
  // An empty name or a dot name would lead to base itself or its parent, which would then be
  // cleared; the underscore turns ".." into "_..", an ordinary folder.
  if (safe.empty() || safe == "." || safe == "..")
    safe = "_" + safe;
  fs::path dir = base / safe;
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    // The same order as in the sweep: mounts come off before the folder is deleted.
    unmount_below(dir);
    fs::remove_all(dir, ec);
  }
  fs::create_directories(dir, ec);
  return dir;
}

fs::path find_tool(const std::string &name) {
  if (name.empty())
    return {};
  // A name with a slash is a path and is not searched for; it is returned as it stands if it may
  // be executed.
  if (name.find('/') != std::string::npos)
    return ::access(name.c_str(), X_OK) == 0 ? fs::path(name) : fs::path();
  std::vector<std::string> dirs;
  if (const char *path = std::getenv("PATH")) {
    std::string all = path;
    size_t from = 0;
    while (from <= all.size()) {
      size_t to = all.find(':', from);
      if (to == std::string::npos)
        to = all.size();
      // Empty PATH entries, which a shell takes as the current folder, are skipped.
      if (to > from)
        dirs.push_back(all.substr(from, to - from));
      from = to + 1;
    }
  }
  // Appended after PATH, so PATH wins; the sbin folders are where disk tools often live although a
  // user's PATH may lack them.
  for (const char *d : {"/usr/local/sbin", "/usr/sbin", "/sbin", "/usr/bin", "/bin"})
    dirs.emplace_back(d);
  for (const auto &d : dirs) {
    fs::path candidate = fs::path(d) / name;
    struct stat st {};
    // stat follows links, so a link to a program counts. The regular-file test is needed because
    // folders also pass X_OK.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

bool have_tool(const std::string &name) { return !find_tool(name).empty(); }

ToolRun run_tool(const std::vector<std::string> &argv) { return run_tool(argv, ToolOptions{}); }

// Standard output and standard error arrive mixed in result.output. The status is the exit code,
// 128 plus the signal number for a killed program, or 127 when the program is not found. The call
// blocks until the program has ended and sets no time limit.
ToolRun run_tool(const std::vector<std::string> &argv, const ToolOptions &options) {
  ToolRun result;
  if (argv.empty()) {
    result.output = "run_tool: no program given";
    return result;
  }
  fs::path program = find_tool(argv[0]);
  if (program.empty()) {
    result.status = 127;
    result.output = argv[0] + ": not found";
    return result;
  }

  // Everything the child needs is built before fork: after it only exec-safe calls remain.
  std::vector<std::string> env_strings;
  // Inherited variables that the options also set are dropped, so each overridden name appears
  // only with its new value.
  for (char **e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto &[k, v] : options.env)
      overridden = overridden || k == key;
    if (!overridden)
      env_strings.push_back(entry);
  }
  for (const auto &[k, v] : options.env)
    env_strings.push_back(k + "=" + v);
  // These pointers lead into env_strings, which must neither grow nor go away before execve; the
  // same holds for cargv and args.
  std::vector<char *> envp;
  for (auto &s : env_strings)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  // execve does not search PATH, so the program's found path takes the place of its name.
  args[0] = program.string();
  std::vector<char *> cargv;
  for (auto &a : args)
    cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const std::string cwd = options.cwd.string();

  int out_pipe[2];
  // Close-on-exec keeps the original descriptors out of the started program; the copies that dup2
  // makes on 0, 1 and 2 do not inherit the flag and stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.output = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  // Standard input is a socket so that writing to a child that stopped reading fails with
  // EPIPE instead of raising SIGPIPE in the test process.
  int in_pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    result.output = std::string("socketpair: ") + std::strerror(errno);
    return result;
  }
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_t pid = ::fork();
  if (pid == 0) {
    // A program without input reads /dev/null and sees the end at once; the socket serves if
    // /dev/null could not be opened.
    int in_fd = options.input.empty() && devnull >= 0 ? devnull : in_pair[1];
    ::dup2(in_fd, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(out_pipe[1], 2);
    // The child leaves with _exit so that it does not flush buffers or run exit handlers inherited
    // from the test process. 126 tells a failed change of folder from a failed start, 127.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
      ::_exit(126);
    ::execve(cargv[0], cargv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(in_pair[1]);
  if (devnull >= 0)
    ::close(devnull);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(in_pair[0]);
    result.output = std::string("fork: ") + std::strerror(errno);
    return result;
  }
  ::shutdown(in_pair[0], options.input.empty() ? SHUT_RDWR : SHUT_RD);

  size_t written = 0;
  int in_fd = options.input.empty() ? -1 : in_pair[0];
  if (in_fd < 0)
    ::close(in_pair[0]);
  int status = 0;
  bool exited = false;
  // Reading ends when every copy of the pipe's write end is closed, which is why the parent closed
  // its own copy after the fork.
  bool out_open = true;
  char buf[65536];
  // Writing and reading share one loop because doing one after the other could block both sides:
  // the child on a full output pipe, the parent on unread input.
  while (out_open) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    // The 50 ms limit lets the loop reach waitpid even if no output comes. Once the input is
    // closed only the first entry is polled.
    int n = ::poll(fds, in_fd >= 0 ? 2 : 1, 50);
    if (n < 0 && errno != EINTR)
      break;
    if (in_fd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::send(in_fd, options.input.data() + written, options.input.size() - written,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0)
        written += static_cast<size_t>(w);
      // A lasting error such as EPIPE means the child reads no more; counting the input as fully
      // written leads to the close below.
      if (w < 0 && errno != EAGAIN && errno != EINTR)
        written = options.input.size();
      // Closing the socket is what tells the child that its input has ended.
      if (written >= options.input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    // POLLHUP is included because data may remain after the writer has closed; reading goes on
    // until read returns 0.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::read(out_pipe[0], buf, sizeof buf);
      if (r > 0)
        result.output.append(buf, static_cast<size_t>(r));
      else if (r == 0 || (errno != EINTR && errno != EAGAIN))
        out_open = false;
    }
    if (!exited && out_open && ::waitpid(pid, &status, WNOHANG) == pid) {
      // The program is gone, but a daemon it started (a FUSE mount) may hold the output open:
      // take what is already there and stop reading.
      exited = true;
      // Without O_NONBLOCK the loop below would wait for the daemon that still holds the pipe;
      // with it, read fails as soon as the pipe is empty.
      int flags = ::fcntl(out_pipe[0], F_GETFL);
      ::fcntl(out_pipe[0], F_SETFL, flags | O_NONBLOCK);
      ssize_t r;
      while ((r = ::read(out_pipe[0], buf, sizeof buf)) > 0)
        result.output.append(buf, static_cast<size_t>(r));
      out_open = false;
    }
  }
  if (in_fd >= 0)
    ::close(in_fd);
  ::close(out_pipe[0]);
  // The output closed before the exit was seen, so wait here without a limit. A child already
  // collected in the loop must not be waited for again, and an interrupted wait is repeated.
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A program ended by signal 9 gives 137.
  if (WIFEXITED(status))
    result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.status = 128 + WTERMSIG(status);
  return result;
}

} // namespace fixture
