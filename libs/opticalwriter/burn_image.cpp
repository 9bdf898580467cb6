// Image streams for burns and ISO exports, built with libisofs.
#include "libs/opticalwriter/burn_image.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include <libburn/libburn.h>
#include <libisofs/libisofs.h>

#include "libs/opticalwriter/error_texts.h"
#include "libs/opticalwriter/opticalwriter.h"
#include "libs/opticalwriter/recorder.h"
#include "platform/error.h"
#include "platform/file.h"

namespace opticalwriter {

namespace {

void InitIsofs() {
  static std::once_flag once;
  std::call_once(once, [] {
    iso_init_with_flag(1); // no locale from the environment: names are UTF-8 throughout
    iso_set_local_charset(const_cast<char *>("UTF-8"), 0);
    iso_set_msgs_severities(const_cast<char *>("NEVER"), const_cast<char *>("NEVER"),
                            const_cast<char *>("OpticalWriter"));
  });
}

int32_t HresultFromWin32(uint32_t err) {
  return static_cast<int32_t>(0x80070000u | (err & 0xFFFFu));
}

// Opens a path as a read-only data file: a regular file only, as a folder or device cannot be
// opened as a file stream. An unopened file with *hr set on failure.
plat::File OpenReadOnlyStream(const std::string &path, int32_t *hr) {
  auto file = plat::File::open(path, plat::FileAccess::Read);
  if (!file) {
    *hr = HresultFromWin32(file.error().code);
    return {};
  }
  auto st = file->status();
  if (!st || !st->regular) {
    *hr = HresultFromWin32(plat::kAccessDenied);
    return {};
  }
  *hr = 0;
  return std::move(*file);
}

bool OpensAsStream(const std::string &path) {
  int32_t hr = 0;
  return OpenReadOnlyStream(path, &hr).is_open();
}

struct ImageRef {
  IsoImage *image = nullptr;
  ~ImageRef() {
    if (image)
      iso_image_unref(image);
  }
};

struct WriteOptsRef {
  IsoWriteOpts *opts = nullptr;
  ~WriteOptsRef() {
    if (opts)
      iso_write_opts_free(opts);
  }
};

bool EqualsIgnoreCase(const std::string &a, const char *b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z')
      x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = static_cast<char>(y - 'A' + 'a');
    if (x != y)
      return false;
  }
  return i == a.size() && b[i] == 0;
}

// Adds each openable regular file of `paths` to the root. Returns false when an add failed;
// *lastResult holds the last add's result and *failedName the last name that failed.
bool AddFiles(IsoImage *image, const std::vector<std::string> &paths, int32_t *lastResult,
              std::string *failedName) {
  IsoDir *root = iso_image_get_root(image);
  bool failed = false;
  for (const std::string &path : paths) {
    if (!OpensAsStream(path))
      continue;
    std::string name = FileNameOf(path);
    std::error_code ec;
    std::string absolute = std::filesystem::absolute(path, ec).string();
    if (ec)
      absolute = path;
    int r = iso_tree_add_new_node(image, root, name.c_str(), absolute.c_str(), nullptr);
    if (r < 0) {
      *lastResult = r;
      *failedName = name;
      failed = true;
    } else {
      *lastResult = 0;
    }
  }
  return !failed;
}

// Builds the image into a stream: ISO 9660 (level 3, so files of 4 GiB and more are kept)
// with Joliet names, no Rock Ridge, no size limit.
int32_t MakeStream(IsoImage *image, ImageStream *stream) {
  WriteOptsRef opts;
  int r = iso_write_opts_new(&opts.opts, 0);
  if (r < 0)
    return r;
  iso_write_opts_set_iso_level(opts.opts, 3);
  iso_write_opts_set_joliet(opts.opts, 1);
  struct burn_source *src = nullptr;
  r = iso_image_create_burn_source(image, opts.opts, &src);
  if (r < 0)
    return r;
  // libisofs and libburn declare the same C record; C++ sees two names for it.
  *stream = ImageStream(reinterpret_cast<burn::burn_source *>(src));
  return 0;
}

} // namespace

std::string FileNameOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string VolumeNameOf(const std::string &path) {
  std::string name = FileNameOf(path);
  size_t dot = name.find('.');
  return dot == std::string::npos ? std::string() : name.substr(0, dot);
}

BurnImageBuild BuildBurnImageStream(const std::vector<std::string> &paths, int32_t mediaType,
                                    const std::string &label) {
  (void)mediaType; // the image carries no media-size limit, so the type changes nothing
  InitIsofs();
  BurnImageBuild out;
  std::string first = paths.empty() ? std::string() : paths.front();
  std::string volume = !label.empty() ? label : VolumeNameOf(first);

  ImageRef image;
  int r = iso_image_new(volume.c_str(), &image.image);
  if (r < 0) {
    out.lastResult = r;
    return out;
  }
  out.lastResult = 0;

  size_t dot = first.rfind('.');
  if (dot != std::string::npos && EqualsIgnoreCase(first.substr(dot + 1), "iso")) {
    int32_t hr = 0;
    plat::File file = OpenReadOnlyStream(first, &hr);
    out.lastResult = hr;
    if (file.is_open()) {
      // The source takes the descriptor over and closes it with itself.
      burn::burn_source *src = burn::burn_fd_source_new(file.descriptor(), -1, 0);
      if (src) {
        (void)file.release();
        out.stream = ImageStream(src);
      } else {
        out.lastResult = OPTICAL_E_OUTOFMEMORY;
      }
    }
    out.ok = true;
    return out;
  }

  std::string failedName;
  int32_t addResult = out.lastResult;
  if (!AddFiles(image.image, paths, &addResult, &failedName)) {
    out.lastResult = addResult;
    out.textSet = true;
    out.text = AddFileFailedText(failedName);
    return out;
  }
  out.lastResult = addResult;

  ImageStream stream;
  int32_t hr = MakeStream(image.image, &stream);
  out.ok = true;
  if (Failed(hr)) {
    out.lastResult = hr;
    out.textSet = true;
    out.text = NumberedText(24);
  } else if (!stream) {
    out.lastResult = OPTICAL_E_FAIL;
    out.textSet = true;
    out.text = NumberedText(23);
  } else {
    out.stream = std::move(stream);
  }
  return out;
}

bool CreateIsoImageStream(const std::string &isoPath, const std::vector<std::string> &files,
                          ImageStream *stream) {
  InitIsofs();
  ImageRef image;
  if (iso_image_new(VolumeNameOf(isoPath).c_str(), &image.image) < 0)
    return false;
  int32_t lastResult = 0;
  std::string failedName;
  if (!AddFiles(image.image, files, &lastResult, &failedName))
    return false;
  ImageStream built;
  if (Failed(MakeStream(image.image, &built)) || !built)
    return false;
  *stream = std::move(built);
  return true;
}

} // namespace opticalwriter
