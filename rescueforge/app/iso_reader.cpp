// Reading ISO images in place.
#include "rescueforge/app/iso_reader.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <libisofs/libisofs.h>

#include "platform/text.h"
#include "rescueforge/app/build_report.h"
#include "rescueforge/builder/builder_paths.h"

namespace {

namespace fs = std::filesystem;

// Reads ISO images through libisofs straight from the file, without mounting them. Both public
// functions turn a builder path into a host path, import the image into an ImportedImage and start
// from its root directory. IsBootableIsoFile looks only at the root's own entries, while
// ExtractIsoFiles walks the whole tree: CopyDir recurses into folders and hands each file's stream
// to CopyStream. The library is set up once per process, before the first import. Nodes and
// streams belong to the imported image, so they may be used only while the ImportedImage lives.
void InitIsofs() {
  static std::once_flag once;
  std::call_once(once, [] {
    iso_init_with_flag(1);
    iso_set_local_charset(const_cast<char *>("UTF-8"), 0);
    iso_set_msgs_severities(const_cast<char *>("NEVER"), const_cast<char *>("NEVER"),
                            const_cast<char *>("RescueForge"));
  });
}

// The image's tree, read from the file; null when it is no ISO 9660 image.
struct ImportedImage {
  // Callers test this before touching the tree. A failed import drops the reference and sets it
  // back to null, so the destructor does not release it twice.
  IsoImage *image = nullptr;
  explicit ImportedImage(const std::string &path) {
    InitIsofs();
    IsoDataSource *src = nullptr;
    if (iso_data_source_new_from_file(path.c_str(), &src) < 0)
      return;
    IsoReadOpts *opts = nullptr;
    if (iso_read_opts_new(&opts, 0) >= 0) {
      // When an image carries both Rock Ridge and Joliet names, the Joliet ones are taken.
      iso_read_opts_set_preferjoliet(opts, 1);
      if (iso_image_new("", &image) >= 0 && iso_image_import(image, src, opts, nullptr) < 0) {
        iso_image_unref(image);
        image = nullptr;
      }
      iso_read_opts_free(opts);
    }
    // The import takes its own reference to the source, so this one is given back whether or not
    // the import worked.
    iso_data_source_unref(src);
  }
  ~ImportedImage() {
    if (image)
      iso_image_unref(image);
  }
};

bool CopyStream(IsoStream *stream, const fs::path &to) {
  if (iso_stream_open(stream) < 0)
    return false;
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  std::vector<char> buffer(1 << 16);
  bool ok = static_cast<bool>(out);
  while (ok) {
    // Checked before each block of 64 KiB, so a cancel takes effect in the middle of a large file.
    if (BuildCancelRequested().load()) {
      ok = false;
      break;
    }
    const int n = iso_stream_read(stream, buffer.data(), buffer.size());
    // A negative count is a read error and fails the copy; zero is the normal end of the stream.
    if (n < 0)
      ok = false;
    if (n <= 0)
      break;
    ok = static_cast<bool>(out.write(buffer.data(), n));
  }
  iso_stream_close(stream);
  return ok && static_cast<bool>(out.flush());
}

// Works depth first and stops at the first failure, which includes a cancel seen in CopyStream.
// What was written up to then stays in the folder.
bool CopyDir(IsoDir *dir, const fs::path &to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  IsoDirIter *iter = nullptr;
  if (ec || iso_dir_get_children(dir, &iter) < 0)
    return false;
  bool ok = true;
  IsoNode *node = nullptr;
  while (ok && iso_dir_iter_next(iter, &node) == 1) {
    const std::string name = iso_node_get_name(node);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      continue; // a name that would leave the folder is not copied
    if (ISO_NODE_IS_DIR(node))
      ok = CopyDir(reinterpret_cast<IsoDir *>(node), to / name);
    else if (ISO_NODE_IS_FILE(node))
      ok = CopyStream(iso_file_get_stream(reinterpret_cast<IsoFile *>(node)), to / name);
  }
  iso_dir_iter_free(iter);
  return ok;
}

} // namespace

int IsBootableIsoFile(const std::string &isoPath) {
  auto host = rescueforge::BuilderHostPath(isoPath, plat::fs::Access::Read);
  if (!host)
    return 0;
  ImportedImage imported(host->string());
  if (!imported.image)
    return 0;
  IsoDirIter *iter = nullptr;
  if (iso_dir_get_children(iso_image_get_root(imported.image), &iter) < 0)
    return 0;
  int found = 0;
  IsoNode *node = nullptr;
  // A folder named BOOTMGR does not count, nor does such a file below the root.
  while (!found && iso_dir_iter_next(iter, &node) == 1)
    if (ISO_NODE_IS_FILE(node) && plat::text::iequals_windows(iso_node_get_name(node), "BOOTMGR"))
      found = 1;
  iso_dir_iter_free(iter);
  return found;
}

bool ExtractIsoFiles(const std::string &isoPath, const std::string &folder) {
  auto host = rescueforge::BuilderHostPath(isoPath, plat::fs::Access::Read);
  auto target = rescueforge::BuilderHostPath(folder, plat::fs::Access::Write);
  if (!host || !target)
    return false;
  ImportedImage imported(host->string());
  if (!imported.image)
    return false;
  return CopyDir(iso_image_get_root(imported.image), *target);
}
