// Device names, USB ids, media kinds and the firmware type.
#include <cstdio>
#include <cstring>
#include <string>

#include "libs/sectorkit/disk_access.h"
#include "platform/letters.h"
#include "platform/machine.h"

using namespace sectorkit;

namespace {

// Counts the terminating zero, so at most 259 characters of a name reach the caller.
constexpr size_t kModelBytes = 260;
constexpr uint32_t kRemovableMedia = 11;

// Windows' floppy media types (F5_1Pt2_512 .. F3_32M_512 and the later 3.5" kinds).
bool is_floppy_media(uint32_t media) {
  return (media >= 1 && media <= 10) || (media >= 13 && media <= 21) ||
         (media >= 23 && media <= 25);
}

// The disk behind a letter and the media type it reports; nullopt when the letter has none.
struct LetterMedia {
  int disk = -1;
  uint32_t media_type = 0;
};
// The disk object lives only inside this function; callers that need the disk afterwards open it
// again by number.
std::optional<LetterMedia> letter_media(char letter) {
  auto v = plat::letters::volume_of_letter(letter);
  if (!v || v->kind != plat::letters::VolumeEntry::Kind::Partition)
    return std::nullopt;
  auto d = open_disk(v->disk);
  if (!d)
    return std::nullopt;
  auto g = d->geometry();
  if (!g)
    return std::nullopt;
  return LetterMedia{v->disk, g->media_type};
}

void copy_text(char *out, const std::string &text) {
  std::snprintf(out, kModelBytes, "%s", text.c_str());
}

} // namespace

extern "C" {

SK_BOOL GetHardDiskTypeNumber(int disk, char model[260]) {
  return guarded<SK_BOOL>(0, [&] {
    if (!model)
      return 0;
    auto d = open_disk(disk);
    if (!d)
      return 0;
    const plat::storage::Identity id = d->identity();
    // Each text as the descriptor carries it, trailing blanks included.
    const std::string vendor = id.vendor.substr(0, kModelBytes - 1);
    const std::string product = id.model.substr(0, kModelBytes - 1);
    // A vendor that is empty or starts with a parenthesis is left out, so the product stands
    // alone. Otherwise two texts of 259 characters would join to 519, and copy_text cuts that back
    // to 259.
    if (!vendor.empty() && vendor[0] != '(')
      copy_text(model, vendor + " " + product);
    else
      copy_text(model, product);
    return 1;
  });
}

SK_BOOL GetFloppyModel(char letter, char model[260]) {
  return guarded<SK_BOOL>(0, [&] {
    if (!model)
      return 0;
    auto media = letter_media(letter);
    if (!media || !is_floppy_media(media->media_type))
      return 0;
    auto d = open_disk(media->disk);
    if (!d)
      return 0;
    copy_text(model, d->identity().model);
    return 1;
  });
}

SK_BOOL GetUsbVidPid(char letter, int *vid, int *pid) {
  return guarded<SK_BOOL>(0, [&] {
    if (!vid || !pid)
      return 0;
    // The bus test comes before the outputs are zeroed, so for a disk that is not on USB the
    // caller's values stay as they were; from here on a failure to open the disk leaves both at 0.
    if (GetBusTypeFromDriveDriveLetter(letter, nullptr) != static_cast<int>(plat::BusType::Usb))
      return 0;
    *vid = 0;
    *pid = 0;
    auto d = open_disk(GetDiskNumberFromDriveLetter(letter));
    if (!d)
      return 0;
    const plat::storage::Identity id = d->identity();
    *vid = id.usb_vendor_id;
    *pid = id.usb_product_id;
    // Both ids must be nonzero for success, though the outputs are written either way.
    return *vid != 0 && *pid != 0 ? 1 : 0;
  });
}

SK_BOOL IsFloppyDisk(char letter) {
  return guarded<SK_BOOL>(0, [&] {
    auto media = letter_media(letter);
    return media && is_floppy_media(media->media_type) ? 1 : 0;
  });
}

SK_BOOL IsRemovableDisk(int disk) {
  return guarded<SK_BOOL>(0, [&] {
    auto d = open_disk(disk);
    if (!d)
      return 0;
    auto g = d->geometry();
    // Missing geometry gives the same 0 as another media type.
    return g && g->media_type == kRemovableMedia ? 1 : 0;
  });
}

SK_BOOL IsUEFIEnvironment(void) {
  return guarded<SK_BOOL>(0, [] {
    auto m = plat::current_machine();
    // Returns 0 both for other firmware and when the machine cannot be queried, so a 0 does not
    // prove a legacy BIOS.
    return m && (*m)->firmware == plat::Firmware::Uefi ? 1 : 0;
  });
}

} // extern "C"
