// Test machines for the partition tool.
#include "tools/sliceremover/tests/slice_machine.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace slice_test {

TestPartition Part(const std::string &type, uint64_t mib) {
  TestPartition p;
  p.spec.type = type;
  p.spec.size_mib = mib;
  return p;
}

// Builds on the two-argument form and gives the partition a volume holding one small file,
// keep.txt. A partition made without a volume gets its table entry in BuildMachine but is never
// formatted.
TestPartition Part(const std::string &type, uint64_t mib, fixture::FsKind fs,
                   const std::string &label) {
  TestPartition p = Part(type, mib);
  fixture::VolumeContent c;
  c.kind = fs;
  c.label = label;
  c.entries = {fixture::file_entry("keep.txt", "data")};
  p.volume = c;
  return p;
}

// Writes one image per disk, then machine.json describing them all. The result is indexed by disk,
// then by partition, in the order given. A failed image or volume returns its error before
// machine.json is opened.
plat::Result<std::vector<std::vector<fixture::PlacedPartition>>>
BuildMachine(const fs::path &dir, const std::vector<TestDisk> &disks,
             const MachineOptions &options) {
  std::vector<std::vector<fixture::PlacedPartition>> placed;
  std::string disks_json;
  for (size_t n = 0; n < disks.size(); ++n) {
    const TestDisk &d = disks[n];
    const std::string image = "d" + std::to_string(n) + ".img";
    fixture::DiskImageSpec spec;
    spec.style = d.style;
    spec.size_mib = d.size_mib;
    // Gives each disk its own signature: disk 0 gets 0x5A1CE000, disk 1 gets 0x5A1CE001.
    spec.mbr_signature = 0x5A1CE000 + static_cast<uint32_t>(n);
    for (const auto &p : d.partitions)
      spec.partitions.push_back(p.spec);
    auto where = fixture::make_disk_image(dir / image, spec);
    if (!where)
      return where.error();
    for (size_t i = 0; i < d.partitions.size(); ++i)
      if (d.partitions[i].volume)
        if (auto st = fixture::make_volume(dir / image, 512, (*where)[i], *d.partitions[i].volume);
            !st)
          return st.error();
    placed.push_back(*where);
    // The attributes are raw JSON members without braces or a leading comma, such as "removable":
    // true, and are spliced in after the model.
    disks_json += std::string(n ? ", " : "") + R"({"image": ")" + image + R"(", "model": "Disk )" +
                  std::to_string(n) + "\"" + (d.attributes.empty() ? "" : ", " + d.attributes) +
                  "}";
  }
  // The sys folder is the system drive in both cases; only its letter changes.
  const char letter = options.pe ? 'X' : 'C';
  fs::create_directories(dir / "sys" / "Windows" / "System32");
  if (options.pe)
    std::ofstream(dir / "sys" / "Windows" / "System32" / "wpeinit.exe") << "pe";
  std::ofstream json(dir / "machine.json");
  json << "{";
  if (options.system_disk)
    json << R"("system_disk": )" << *options.system_disk << ", ";
  json << R"("pe": )" << (options.pe ? "true" : "false") << R"(, "time_scale": 0, "disks": [)"
       << disks_json << R"(], "volumes": [{"letter": ")" << letter << R"(", "folder": "sys"})"
       << (options.volumes.empty() ? "" : ", " + options.volumes) << "]}";
  return placed;
}

fs::path SystemRoot(const fs::path &dir) { return dir / "sys"; }

fs::path TodaysLog(const fs::path &dir) {
  const plat::SystemTime t = plat::now_local();
  char name[32];
  std::snprintf(name, sizeof name, "%04d-%02d-%02d.log", t.year, t.month, t.day);
  return SystemRoot(dir) / "ProgramData" / "Pellucor" / "SliceRemover" / "Log" / name;
}

// Returns no lines when the file is missing, empty or lacks the byte-order mark. Blank lines are
// kept, but a closing CR LF adds no empty last line.
std::vector<std::string> ReadLog(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  if (bytes.size() < 2 || bytes.substr(0, 2) != "\xFF\xFE")
    return lines;
  const std::string text = plat::text::utf16le_to_utf8(
      std::span(reinterpret_cast<const uint8_t *>(bytes.data()) + 2, bytes.size() - 2));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos)
      end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    // Steps over the CR LF. For "a\r\nb" pos goes 0, 3, 6, and 6 is past the size of 4, which ends
    // the loop.
    pos = end + 2;
  }
  return lines;
}

std::map<int, std::string> SfdiskTable(const fs::path &image) {
  std::map<int, std::string> out;
  auto r = fixture::run_tool({"sfdisk", "--json", image.string()});
  // With exceptions off, unparsable output gives a discarded value, which is no object, so a
  // failed run yields an empty map.
  auto j = nlohmann::json::parse(r.output, nullptr, false);
  if (!j.is_object())
    return out;
  for (const auto &p : j["partitiontable"]["partitions"]) {
    const std::string node = p["node"].get<std::string>();
    // Takes the digits after the last non-digit: a node ending in d0.img12 gives 12.
    const int n = std::stoi(node.substr(node.find_last_not_of("0123456789") + 1));
    std::ostringstream s;
    // Start, size and type, with a star if bootable, as in "2048 32768 7*".
    s << p["start"].get<uint64_t>() << " " << p["size"].get<uint64_t>() << " "
      << p["type"].get<std::string>() << (p.value("bootable", false) ? "*" : "");
    out[n] = s.str();
  }
  return out;
}

Answers::Answers(std::vector<plat::Answer> answers) : answers_(std::move(answers)) {
  plat::set_handler([this](const plat::Question &q) -> std::optional<plat::Answer> {
    asked_.push_back(q.text);
    // An OK-only question is recorded but uses up no answer, so the list holds replies to the
    // other questions only, in order.
    if (q.buttons == plat::Buttons::Ok || next_ >= answers_.size())
      return std::nullopt;
    return answers_[next_++];
  });
}

// The handler captures this, so it must be removed before the object goes away.
Answers::~Answers() { plat::set_handler({}); }

} // namespace slice_test
