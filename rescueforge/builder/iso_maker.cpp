// Bootable ISO images of a media folder through libisofs.
#include "rescueforge/builder/iso_maker.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

// The burn_source interface is libisofs' own copy; libburn is not needed here.
#define LIBISOFS_WITHOUT_LIBBURN 1
#include <libisofs.h>

#include "platform/error.h"

namespace rescueforge {

namespace {

namespace stdfs = std::filesystem;

// Builds a bootable ISO in one libisofs session. The inputs are checked first, then the media
// folder is loaded into an image object and the given boot images join it as hidden files with El
// Torito entries. The writer then hands the finished image out in blocks, which go to a part file
// that is renamed over the target at the end. A failing step leaves through one helper that sets
// the thread's last error, fills the optional text and returns 0, while stack owners release the
// libisofs objects.
int failed(uint32_t code, const std::string &text, std::string *why) {
  plat::set_last_error(code);
  if (why)
    *why = text;
  return 0;
}

// One libisofs session: the library's own set-up and the image object.
struct IsoSession {
  IsoImage *image = nullptr;
  bool started = false;
  // The image goes before the library is shut down. Both tests matter on early returns: when
  // iso_init fails, neither call is made.
  ~IsoSession() {
    if (image)
      iso_image_unref(image);
    if (started)
      iso_finish();
  }
};

// Adds a boot file to the tree's root under a hidden name: its data is written, it shows in
// no directory.
bool add_hidden_file(IsoImage *image, const std::string &name, const std::string &disk_path) {
  IsoNode *node = nullptr;
  if (iso_tree_add_new_node(image, iso_image_get_root(image), name.c_str(), disk_path.c_str(),
                            &node) < 0)
    return false;
  // The first three flags hide the node from the directory trees. Without LIBISO_HIDE_BUT_WRITE
  // its content would be left out too, and the boot entry would have no data to point at.
  iso_node_set_hidden(node, LIBISO_HIDE_ON_RR | LIBISO_HIDE_ON_JOLIET | LIBISO_HIDE_ON_1999 |
                                LIBISO_HIDE_BUT_WRITE);
  return true;
}

} // namespace

int MakeBootIso(const BootIsoSpec &spec, std::string *why) {
  std::error_code ec;
  // The error_code overload keeps a failing lookup from throwing, so a folder that cannot be
  // examined is reported as not found too.
  if (!stdfs::is_directory(spec.mediaFolder, ec))
    return failed(plat::kPathNotFound, "the media folder " + spec.mediaFolder + " was not found",
                  why);
  for (const auto *boot : {&spec.biosImage, &spec.uefiImage})
    if (!boot->empty() && !stdfs::is_regular_file(*boot, ec))
      return failed(plat::kFileNotFound, "the boot image " + *boot + " was not found", why);
  if (spec.biosImage.empty() && spec.uefiImage.empty())
    return failed(plat::kInvalidParameter, "no boot image was given", why);
  IsoSession s;
  if (iso_init() < 0)
    return failed(plat::kGenFailure, "the ISO library did not start", why);
  s.started = true;
  if (iso_image_new(spec.volumeLabel.c_str(), &s.image) < 0)
    return failed(plat::kNotEnoughMemory, "the ISO image could not be made", why);
  // Links in the media tree are written as links' targets never: they are skipped.
  iso_tree_set_follow_symlinks(s.image, 0);
  // This adds the folder's contents straight under the image root, not the folder itself as a
  // directory.
  if (iso_tree_add_dir_rec(s.image, iso_image_get_root(s.image), spec.mediaFolder.c_str()) < 0)
    return failed(plat::kReadFault, "the media folder " + spec.mediaFolder + " could not be read",
                  why);
  // Hidden names no file of the media tree can have (ISO names are at most 8.3 or 37 chars,
  // these only exist inside this image).
  const std::string bios_name = "__boot_bios.img", uefi_name = "__boot_uefi.img";
  ElToritoBootImage *entry = nullptr;
  bool first = true;
  for (const auto &[disk, name, platform] :
       {std::tuple{spec.biosImage, bios_name, 0x00}, std::tuple{spec.uefiImage, uefi_name, 0xEF}}) {
    if (disk.empty())
      continue;
    if (!add_hidden_file(s.image, name, disk))
      return failed(plat::kReadFault, "the boot image " + disk + " could not be read", why);
    const std::string in_tree = "/" + name;
    // The first entry creates the boot catalog and later ones can only be added to it. With only a
    // UEFI image the BIOS turn is skipped, `first` is still true, and the UEFI image takes the
    // creating call.
    const int rc =
        first ? iso_image_set_boot_image(s.image, in_tree.c_str(), ELTORITO_NO_EMUL,
                                         "/boot.catalog", &entry)
              : iso_image_add_boot_image(s.image, in_tree.c_str(), ELTORITO_NO_EMUL, 0, &entry);
    if (rc < 0)
      return failed(plat::kGenFailure, "the boot entry for " + disk + " was refused", why);
    el_torito_set_boot_platform_id(entry, static_cast<uint8_t>(platform));
    if (platform == 0x00)
      el_torito_set_load_size(entry, 8); // four 2048-byte sectors as 512-byte units
    first = false;
  }
  iso_image_set_boot_catalog_hidden(s.image, LIBISO_HIDE_ON_RR | LIBISO_HIDE_ON_JOLIET |
                                                 LIBISO_HIDE_ON_1999);

  IsoWriteOpts *opts = nullptr;
  // Profile 0 starts with the extensions off and ISO level 1, so what the image needs is switched
  // on below.
  if (iso_write_opts_new(&opts, 0) < 0)
    return failed(plat::kNotEnoughMemory, "the ISO write options could not be made", why);
  std::unique_ptr<IsoWriteOpts, void (*)(IsoWriteOpts *)> opts_owner(opts, iso_write_opts_free);
  iso_write_opts_set_iso_level(opts, 3); // files over 4 GiB in several extents
  iso_write_opts_set_joliet(opts, 1);
  iso_write_opts_set_joliet_longer_paths(opts, 1);
  iso_write_opts_set_max_37_char_filenames(opts, 1);
  burn_source *src = nullptr;
  if (iso_image_create_burn_source(s.image, opts, &src) < 0)
    return failed(plat::kGenFailure, "the ISO writer could not be started", why);
  // libisofs allocates the source with malloc: free_data releases what it holds, then free
  // releases the struct itself.
  struct SourceFree {
    void operator()(burn_source *b) const {
      b->free_data(b);
      free(b);
    }
  };
  // Declared after the session and the options, so it is destroyed before them on every return
  // below.
  std::unique_ptr<burn_source, SourceFree> src_owner(src);

  // Being in the target's folder keeps the rename on one file system. For boot.iso and process
  // 4711 the name is boot.iso.part4711, so another process writing the same target uses another
  // file.
  const std::string part = spec.isoPath + ".part" + std::to_string(::getpid());
  {
    // The inner block closes the stream before the rename that follows it.
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out)
      return failed(plat::kOpenFailed, "the ISO file " + spec.isoPath + " could not be made", why);
    std::vector<unsigned char> buf(2048);
    for (;;) {
      // A positive result is the number of bytes delivered, 0 is the end of the image and a
      // negative value an error.
      const int n = src->read_xt(src, buf.data(), static_cast<int>(buf.size()));
      if (n < 0) {
        out.close();
        stdfs::remove(part, ec);
        return failed(plat::kReadFault, "writing the image of " + spec.mediaFolder + " failed",
                      why);
      }
      if (n == 0)
        break;
      out.write(reinterpret_cast<const char *>(buf.data()), n);
      if (!out)
        break;
    }
    // Buffered bytes may fail only when they are pushed out, so the flush comes before the test.
    // That test also catches a write that broke off the loop.
    out.flush();
    if (!out) {
      out.close();
      stdfs::remove(part, ec);
      return failed(plat::kDiskFull, "writing the ISO file " + spec.isoPath + " failed", why);
    }
  }
  // An ISO already at the target is replaced only here, so every earlier failure leaves it as it
  // was.
  stdfs::rename(part, spec.isoPath, ec);
  if (ec) {
    stdfs::remove(part, ec);
    return failed(plat::kWriteFault, "the ISO file " + spec.isoPath + " could not be put in place",
                  why);
  }
  return 1;
}

} // namespace rescueforge
