// duplora-demo-disks: the demo's sample machines and its starts of the copies in a PC emulator,
// made with the boot set-up's end-to-end kit (the same bootable sources and the same emulator
// starts as the boot tests).
//
//   duplora-demo-disks machines NAME:mbr|gpt:TARGET_MIB ...
//       One boot-media machine per argument, below $DUPLORA_FIXTURE_DIR: disk 0 a bootable
//       Windows-like source (mbr: our boot program, an active System Reserved NTFS and Windows;
//       gpt: ESP, MSR, Windows and a recovery partition), disk 1 an empty target of TARGET_MIB
//       MiB. The source's volumes have the letters Windows PE gives them (every NTFS or FAT
//       volume of a basic data or MBR partition; none for the ESP, the MSR and the recovery
//       partition). Prints "NAME<TAB>FOLDER" for each.
//   duplora-demo-disks start-bios IMAGE WORK
//       Starts the image on a BIOS machine (SeaBIOS); 0 when the active partition's boot record
//       ran, 1 when not, 3 when the emulator is missing. Prints the screen's last text.
//   duplora-demo-disks start-uefi IMAGE WORK TEXT
//       Starts the image on a UEFI machine (OVMF); 0 when TEXT shows on its serial console, 1 when
//       not, 3 when the emulator or OVMF is missing. Prints the console's line with TEXT.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "duplora/copyrun/e2e_boot_tests/boot_e2e_kit.h"
#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "platform/main_guard.h"

namespace fs = std::filesystem;

namespace {

int usage() {
  std::fprintf(stderr, "usage: duplora-demo-disks machines NAME:mbr|gpt:TARGET_MIB ...\n"
                       "       duplora-demo-disks start-bios IMAGE WORK\n"
                       "       duplora-demo-disks start-uefi IMAGE WORK TEXT\n");
  return 2;
}

// The letters Windows PE gives the source's volumes: the first NTFS or FAT volume of a basic
// data or MBR partition is C:, the next D:, and so on; the ESP, the MSR and the recovery
// partition get none.
void LetterAsBootMedia(e2e::SourceDisk &source) {
  char next = 'C';
  for (e2e::PartPlan &part : source.parts) {
    const std::string type = part.spec.type;
    const bool data = type == "07" || type == "0b" || type == "0c" || type == "0700";
    const bool volume = part.content == e2e::Content::Ntfs || part.content == e2e::Content::Fat32 ||
                        part.content == e2e::Content::Fat16;
    part.letter = data && volume ? next++ : 0;
  }
}

int Machines(const std::vector<std::string> &specs) {
  std::unique_ptr<e2e::SourceDisk> mbr, gpt;
  for (const std::string &spec : specs) {
    std::stringstream in(spec);
    std::string name, style, mib;
    std::getline(in, name, ':');
    std::getline(in, style, ':');
    std::getline(in, mib);
    const uint64_t targetMib = std::strtoull(mib.c_str(), nullptr, 10);
    if (name.empty() || (style != "mbr" && style != "gpt") || targetMib == 0)
      return usage();
    std::unique_ptr<e2e::SourceDisk> &source = style == "mbr" ? mbr : gpt;
    if (!source) {
      source = std::make_unique<e2e::SourceDisk>(
          style == "mbr" ? boote2e::MakeMbrWindows("demo_mbr", 64, 0, true)
                         : boote2e::MakeGptWindows("demo_gpt", true));
      if (!source->why.empty()) {
        std::fprintf(stderr, "duplora-demo-disks: the %s source cannot be made: %s\n",
                     style.c_str(), source->why.c_str());
        return source->skip ? 3 : 1;
      }
      LetterAsBootMedia(*source);
    }
    e2e::MachinePlan plan;
    plan.targetMib = targetMib;
    e2e::CopyMachine machine("demo_" + name, *source, plan);
    if (!machine.why.empty()) {
      std::fprintf(stderr, "duplora-demo-disks: machine %s: %s\n", name.c_str(),
                   machine.why.c_str());
      return machine.skip ? 3 : 1;
    }
    std::printf("%s\t%s\n", name.c_str(), machine.dir().c_str());
  }
  return 0;
}

// `text` without the terminal's control sequences (ESC [ ... letter) and other control bytes
// but line ends.
std::string Plain(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x1B && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i])))
        ++i;
      continue;
    }
    if (c >= 0x20 || c == '\n')
      out += static_cast<char>(c);
  }
  return out;
}

// The text from the last `what` in `text` to the end of its line (or the next `what`), its
// blanks squeezed.
std::string LineWith(const std::string &text, const std::string &what) {
  const size_t at = text.rfind(what);
  if (at == std::string::npos)
    return {};
  const size_t end = text.find('\n', at);
  std::string line;
  for (char c : text.substr(at, end == std::string::npos ? std::string::npos : end - at))
    if (!(c == ' ' && (line.empty() || line.back() == ' ')))
      line += c;
  while (!line.empty() && line.back() == ' ')
    line.pop_back();
  return line;
}

int Start(bool uefi, const fs::path &image, const fs::path &work, const std::string &text) {
  std::string why;
  if (!boote2e::HaveEmulator(uefi, &why)) {
    std::printf("%s\n", why.c_str());
    return 3;
  }
  std::error_code ec;
  fs::create_directories(work, ec);
  if (uefi) {
    const std::string serial = Plain(boote2e::UefiSerial(image, work));
    const std::string line = LineWith(serial, text);
    std::printf("%s\n", line.empty() ? "(the console never showed it)" : line.c_str());
    return line.empty() ? 1 : 0;
  }
  // The screen is one text of 25 rows of 80 characters.
  std::string screen = boote2e::BiosScreen(image, work);
  for (size_t row = 80; row < screen.size(); row += 81)
    screen.insert(row, 1, '\n');
  const std::string line = LineWith(screen, boote2e::kNtfsBootRecordText);
  std::printf("%s\n", line.empty() ? "(the boot record's text never showed)" : line.c_str());
  return line.empty() ? 1 : 0;
}

int Run(int argc, char **argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "machines")
    return Machines({args.begin() + 1, args.end()});
  if (args.size() == 3 && args[0] == "start-bios")
    return Start(false, args[1], args[2], {});
  if (args.size() == 4 && args[0] == "start-uefi")
    return Start(true, args[1], args[2], args[3]);
  return usage();
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
