// Bootable ISO images over libisofs.
#include "rescueforge/app/iso_image_maker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <libburn/libburn.h>
#include <libisofs/libisofs.h>

#include "rescueforge/app/build_report.h"
#include "rescueforge/builder/builder_paths.h"

namespace {

// libisofs keeps global state, so it is set up once per process, however many makers are
// constructed and on whichever threads.
void InitIsofs() {
  static std::once_flag once;
  std::call_once(once, [] {
    iso_init_with_flag(1);
    // File names of the source tree are read as UTF-8 whatever the process locale says; otherwise
    // names such as Japanese ones could be converted wrongly.
    iso_set_local_charset(const_cast<char *>("UTF-8"), 0);
    // The library neither queues nor prints messages. Failures are seen through return codes
    // alone, so each call that matters has to be checked.
    iso_set_msgs_severities(const_cast<char *>("NEVER"), const_cast<char *>("NEVER"),
                            const_cast<char *>("RescueForge"));
  });
}

// Hidden from every directory tree but written into the image, as El Torito boot images are.
constexpr int kHiddenButWritten =
    LIBISO_HIDE_ON_RR | LIBISO_HIDE_ON_JOLIET | LIBISO_HIDE_ON_1999 | LIBISO_HIDE_BUT_WRITE;

// Gives up the image reference on every return path of MakeIso, which has many early exits.
struct ImageHolder {
  IsoImage *image = nullptr;
  ~ImageHolder() {
    if (image)
      iso_image_unref(image);
  }
};

// Adds a boot file held in memory as a hidden node of the root.
int AddHiddenFile(IsoImage *image, const char *name, const std::string &data) {
  IsoStream *stream = nullptr;
  // The memory stream takes the buffer over and releases it with free(), so it must come from
  // malloc and not from new. At least 1 byte is asked for, as malloc(0) may return null.
  auto *copy = static_cast<unsigned char *>(std::malloc(data.size() ? data.size() : 1));
  if (!copy)
    return ISO_OUT_OF_MEM;
  std::copy(data.begin(), data.end(), copy);
  int r = iso_memory_stream_new(copy, data.size(), &stream);
  if (r < 0) {
    // The buffer passes to the stream only on success; after a failure it is still owned here.
    std::free(copy);
    return r;
  }
  IsoFile *file = nullptr;
  r = iso_tree_add_new_file(iso_image_get_root(image), name, stream, &file);
  if (r < 0)
    return r;
  iso_node_set_hidden(reinterpret_cast<IsoNode *>(file), kHiddenButWritten);
  return 1;
}

} // namespace

CIsoImageMaker::CIsoImageMaker() { InitIsofs(); }
CIsoImageMaker::~CIsoImageMaker() = default;

// Reads the whole boot file into memory, so MakeIso no longer needs the file. An empty file is
// refused, since it could not serve as a boot image.
int CIsoImageMaker::LoadBootFile(const std::string &path, std::string &data) {
  auto host = rescueforge::BuilderHostPath(path, plat::fs::Access::Read);
  if (!host) {
    error_ = "can not open the File Handle";
    return 0;
  }
  std::ifstream in(*host, std::ios::binary);
  if (!in) {
    error_ = "can not open the File Handle";
    return 0;
  }
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad() || data.empty()) {
    error_ = "can not read the boot file";
    return 0;
  }
  return 1;
}

int CIsoImageMaker::SetBiosAndUefiBootImages(const std::string &biosBootFile,
                                             const std::string &uefiBootFile,
                                             const std::string &volumeName) {
  // The flags are cleared first and set only after both files are loaded. If the second load
  // fails, the first buffer is already replaced, but MakeIso ignores it because `bios_` is false.
  bios_ = uefi_ = false;
  if (!LoadBootFile(biosBootFile, biosImage_) || !LoadBootFile(uefiBootFile, uefiImage_))
    return 0;
  bios_ = uefi_ = true;
  volumeName_ = volumeName;
  return 1;
}

int CIsoImageMaker::SetBiosBootImage(const std::string &bootFile, const std::string &volumeName) {
  bios_ = uefi_ = false;
  if (!LoadBootFile(bootFile, biosImage_))
    return 0;
  bios_ = true;
  volumeName_ = volumeName;
  return 1;
}

int CIsoImageMaker::SetUefiBootImage(const std::string &bootFile, const std::string &volumeName) {
  bios_ = uefi_ = false;
  if (!LoadBootFile(bootFile, uefiImage_))
    return 0;
  uefi_ = true;
  volumeName_ = volumeName;
  return 1;
}

// Builds the image tree in libisofs, then pulls the finished ISO as a stream of blocks into a
// file. One of the Set methods should come before it, since the volume name and boot entries are
// taken from there; with neither flag set the image gets no boot entry.
int CIsoImageMaker::MakeIso(const std::string &sourceFolder, const std::string &isoPath) {
  error_.clear();
  if (sourceFolder.empty() || isoPath.empty()) {
    error_ = "no source folder or image path";
    return 0;
  }
  auto source = rescueforge::BuilderHostPath(sourceFolder, plat::fs::Access::Read);
  auto target = rescueforge::BuilderHostPath(isoPath, plat::fs::Access::Write);
  std::error_code ec;
  if (!source || !target || !std::filesystem::is_directory(*source, ec)) {
    error_ = "the source folder or the image path cannot be reached";
    return 0;
  }
  ImageHolder holder;
  if (iso_image_new(volumeName_.c_str(), &holder.image) < 0) {
    error_ = "get the IFileSystemImage failed";
    return 0;
  }
  IsoImage *image = holder.image;
  // Links are stored as links, so the image does not draw in content from outside the source
  // folder.
  iso_tree_set_follow_symlinks(image, 0);
  if (iso_tree_add_dir_rec(image, iso_image_get_root(image), source->c_str()) < 0) {
    error_ = "adding the source folder failed";
    return 0;
  }
  ElToritoBootImage *boot = nullptr;
  const char *catalog = "/rf_boot.catalog";
  if (bios_) {
    if (AddHiddenFile(image, "rf_bios_boot", biosImage_) < 0 ||
        iso_image_set_boot_image(image, "/rf_bios_boot", ELTORITO_NO_EMUL, catalog, &boot) < 0) {
      error_ = "get the IBootOptions failed !";
      return 0;
    }
    // Platform id 0 is El Torito's value for x86 BIOS. This entry is made first and so becomes the
    // catalog's default entry.
    el_torito_set_boot_platform_id(boot, 0);
    // The BIOS loads 8 sectors of 512 bytes (4 KiB) of the boot program, as the platform's
    // BIOS boot program expects.
    el_torito_set_load_size(boot, 8);
  }
  if (uefi_) {
    ElToritoBootImage *efi = nullptr;
    int r = AddHiddenFile(image, "rf_uefi_boot", uefiImage_);
    if (r >= 0)
      r = bios_ ? iso_image_add_boot_image(image, "/rf_uefi_boot", ELTORITO_NO_EMUL, 0, &efi)
                : iso_image_set_boot_image(image, "/rf_uefi_boot", ELTORITO_NO_EMUL, catalog, &efi);
    if (r < 0) {
      error_ = "get the IBootOptions failed !";
      return 0;
    }
    // 0xEF is the platform id of EFI. The full load covers the whole boot image, unlike the 8
    // sectors of the BIOS entry.
    el_torito_set_boot_platform_id(efi, 0xEF);
    el_torito_set_full_load(efi, 1);
  }
  if (bios_ || uefi_)
    iso_image_set_boot_catalog_hidden(image, LIBISO_HIDE_ON_RR | LIBISO_HIDE_ON_JOLIET |
                                                 LIBISO_HIDE_ON_1999);

  IsoWriteOpts *opts = nullptr;
  if (iso_write_opts_new(&opts, 0) < 0) {
    error_ = "image options failed";
    return 0;
  }
  // Level 2 with no restricted character set: names keep their case and characters (a boot
  // loader looks up "ja-JP\bootmgr.efi.mui" by that name). Joliet beside it keeps names longer
  // than the level's 31 characters whole for the systems that read the disc's files.
  iso_write_opts_set_iso_level(opts, 2);
  iso_write_opts_set_allow_lowercase(opts, 1);
  iso_write_opts_set_allow_full_ascii(opts, 1);
  iso_write_opts_set_omit_version_numbers(opts, 1);
  iso_write_opts_set_no_force_dots(opts, 3); // in both trees
  iso_write_opts_set_rockridge(opts, 0);
  iso_write_opts_set_joliet(opts, 1);
  iso_write_opts_set_joliet_longer_paths(opts, 1);
  struct burn_source *made_stream = nullptr;
  const int made = iso_image_create_burn_source(image, opts, &made_stream);
  auto *stream = reinterpret_cast<burn::burn_source *>(made_stream);
  iso_write_opts_free(opts);
  if (made < 0 || !stream) {
    error_ = "creating the result image failed";
    return 0;
  }
  // The image grows under a temporary name, such as "RescueForge.iso.part", so a stopped or failed
  // run leaves an earlier image at the target as it was.
  const std::filesystem::path temp = target->string() + ".part";
  bool ok = true;
  {
    // The stream lives in its own block so that the file is closed before the rename or removal
    // below; Windows may refuse both on an open file.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) {
      error_ = "CoCreateInstance failed!";
      ok = false;
    }
    char buffer[2048];
    while (ok) {
      // Asked before each block of 2048 bytes, so a stop takes effect quickly: an image of 400 MiB
      // passes here about 204800 times.
      if (BuildCancelRequested().load()) {
        error_ = "cancelled";
        ok = false;
        break;
      }
      // A burn source offers either `read_xt` or the older `read`, so the pointer is tested before
      // use. Below 0 is an error, 0 the end, and otherwise it is the number of bytes to write.
      const int n = stream->read_xt
                        ? stream->read_xt(stream, reinterpret_cast<unsigned char *>(buffer), 2048)
                        : stream->read(stream, reinterpret_cast<unsigned char *>(buffer), 2048);
      if (n < 0) {
        error_ = "reading the result image failed";
        ok = false;
        break;
      }
      if (n == 0)
        break;
      if (!out.write(buffer, n)) {
        error_ = "writing the image file failed";
        ok = false;
      }
    }
    // Buffered data may fail only now, for example on a full disk; without this check a truncated
    // file would be renamed to the target.
    if (ok && !out.flush()) {
      error_ = "writing the image file failed";
      ok = false;
    }
  }
  // The producer may still have blocks to deliver after an early end, so it is told to stop before
  // the source is freed.
  if (!ok && stream->cancel)
    stream->cancel(stream);
  burn::burn_source_free(stream);
  if (ok) {
    // An existing file at the target is replaced in this one step. If it fails, the temporary file
    // is removed below like after any other error.
    std::filesystem::rename(temp, *target, ec);
    if (ec) {
      error_ = "renaming the image file failed";
      ok = false;
    }
  }
  if (!ok)
    std::filesystem::remove(temp, ec);
  return ok ? 1 : 0;
}
