// WIM image exports over wimlib: capture a folder, apply an image, mount and unmount one.
#include <unistd.h>
#include <wimlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "libs/filekit/fk_paths.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/process.h"

using namespace filekit;

namespace {

// What the caller asked to be kept up to date during a capture or an apply.
struct WimProgressContext {
  int *percent;
  const FK_TEXT_WINDOW *text;
};

void show_text(const WimProgressContext &ctx, const char *path) {
  if (ctx.text && ctx.text->SetWindowText && path)
    ctx.text->SetWindowText(ctx.text->user, path);
}

void store_percent(const WimProgressContext &ctx, uint64_t done, uint64_t total) {
  if (ctx.percent && total > 0)
    *ctx.percent = static_cast<int>(done * 100 / total);
}

enum wimlib_progress_status WimMessageCallback(enum wimlib_progress_msg msg,
                                               union wimlib_progress_info *info, void *user) {
  const auto &ctx = *static_cast<const WimProgressContext *>(user);
  switch (msg) {
  case WIMLIB_PROGRESS_MSG_SCAN_DENTRY:
    if (info->scan.status == wimlib_progress_info::wimlib_progress_info_scan::WIMLIB_SCAN_DENTRY_OK)
      show_text(ctx, info->scan.cur_path);
    break;
  case WIMLIB_PROGRESS_MSG_WRITE_STREAMS:
    store_percent(ctx, info->write_streams.completed_bytes, info->write_streams.total_bytes);
    break;
  case WIMLIB_PROGRESS_MSG_EXTRACT_STREAMS:
    store_percent(ctx, info->extract.completed_bytes, info->extract.total_bytes);
    break;
  case WIMLIB_PROGRESS_MSG_EXTRACT_IMAGE_BEGIN:
    show_text(ctx, info->extract.target);
    break;
  default:
    break;
  }
  return WIMLIB_PROGRESS_STATUS_CONTINUE;
}

// A temporary folder the caller named must exist; an empty one means the user's own.
bool temp_folder_ok(const std::string &temp) {
  if (temp.empty())
    return true;
  auto host = resolve(temp);
  std::error_code ec;
  return host && stdfs::is_directory(*host, ec);
}

// wimlib's command-line program, which mounts images as a process of its own.
constexpr const char *kWimProgram = "wimlib-imagex";
constexpr uint32_t kMountTimeoutMs = 120000;

struct WimCloser {
  void operator()(WIMStruct *w) const { wimlib_free(w); }
};
using WimPtr = std::unique_ptr<WIMStruct, WimCloser>;

// Whether `dir` is no longer a mount point: it lies on its parent's device again. Polled for
// at most ten seconds.
bool WaitUntilUnmounted(const stdfs::path &dir) {
  const stdfs::path parent = dir.parent_path().empty() ? stdfs::path(".") : dir.parent_path();
  for (int tries = 0; tries < 500; ++tries) {
    auto self = plat::file_status(dir);
    auto up = plat::file_status(parent);
    if (self && up && self->device == up->device)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

} // namespace

extern "C" {

int CompressToWim(const char *wimFile, const char *source, const char *tempFolder,
                  uint32_t compression, int *percent, const FK_TEXT_WINDOW *text) {
  return guarded<int>(0, [&] {
    const std::string wim_path = str(wimFile), src = str(source);
    if (wim_path.empty() || src.empty())
      return 0;
    auto wim_host = resolve(wim_path, plat::fs::Access::Write);
    auto src_host = resolve(src);
    if (!wim_host || !src_host || !temp_folder_ok(str(tempFolder)))
      return 0;
    std::error_code ec;
    const bool exists = stdfs::exists(*wim_host, ec);
    WIMStruct *raw = nullptr;
    if (exists) {
      // An existing file receives one more image.
      if (wimlib_open_wim(wim_host->c_str(), WIMLIB_OPEN_FLAG_WRITE_ACCESS, &raw) != 0)
        return 0;
    } else if (wimlib_create_new_wim(static_cast<enum wimlib_compression_type>(compression),
                                     &raw) != 0) {
      return 0;
    }
    WimPtr wim(raw);
    WimProgressContext ctx{percent, text};
    if (percent || text)
      wimlib_register_progress_function(wim.get(), WimMessageCallback, &ctx);
    // Scanned paths are reported only in verbose mode.
    if (wimlib_add_image(wim.get(), src_host->c_str(), nullptr, nullptr,
                         text ? WIMLIB_ADD_FLAG_VERBOSE : 0) != 0)
      return 0;
    // wimlib writes an existing file through a temporary one renamed over it; a new file is
    // written under a temporary name here, so a failed capture leaves no partial WIM.
    if (exists)
      return wimlib_overwrite(wim.get(), 0, 0) == 0 ? 1 : 0;
    // A fresh file nobody could prepare a link for, which the library then fills.
    stdfs::path temp;
    if (auto made = plat::File::create_unique(
            wim_host->parent_path(), "." + wim_host->filename().string() + ".fkpart", &temp, 0644);
        !made)
      return 0;
    bool written = wimlib_write(wim.get(), temp.c_str(), WIMLIB_ALL_IMAGES, 0, 0) == 0;
    if (written) {
      stdfs::rename(temp, *wim_host, ec);
      written = !ec;
    }
    if (!written) {
      stdfs::remove(temp, ec);
      return 0;
    }
    return 1;
  });
}

int ExtractFromWim(const char *wimFile, const char *target, const char *tempFolder, int index,
                   int *percent, const FK_TEXT_WINDOW *text) {
  return guarded<int>(0, [&] {
    const std::string wim_path = str(wimFile), dst = str(target);
    if (wim_path.empty() || dst.empty())
      return 0;
    auto wim_host = resolve(wim_path);
    auto dst_host = resolve(dst, plat::fs::Access::Write);
    if (!wim_host || !dst_host || !temp_folder_ok(str(tempFolder)))
      return 0;
    WIMStruct *raw = nullptr;
    if (wimlib_open_wim(wim_host->c_str(), 0, &raw) != 0)
      return 0;
    WimPtr wim(raw);
    WimProgressContext ctx{percent, text};
    if (percent || text)
      wimlib_register_progress_function(wim.get(), WimMessageCallback, &ctx);
    // POSIX file systems get no Windows security descriptors (they would be refused).
    return wimlib_extract_image(wim.get(), index, dst_host->c_str(), WIMLIB_EXTRACT_FLAG_NO_ACLS) ==
                   0
               ? 1
               : 0;
  });
}

int MountWim(const char *wimFile, const char *mountFolder, const char *tempFolder, int index) {
  return guarded<int>(0, [&] {
    const std::string wim_path = str(wimFile), dir = str(mountFolder), temp = str(tempFolder);
    if (wim_path.empty() || dir.empty())
      return 0;
    auto wim_host = resolve(wim_path, plat::fs::Access::Write);
    auto dir_host = resolve(dir);
    std::optional<stdfs::path> temp_host;
    if (!temp.empty() && !(temp_host = resolve(temp, plat::fs::Access::Write)))
      return 0;
    if (!wim_host || !dir_host)
      return 0;
    // Mounting turns the mounting process into the file system's daemon, which a library
    // inside a threaded program must not become: wimlib's own program mounts the image and
    // ends once the mount is ready and handed over to its daemon.
    std::vector<std::string> args = {"mountrw", wim_host->string(), std::to_string(index),
                                     dir_host->string()};
    if (temp_host)
      args.push_back("--staging-dir=" + temp_host->string());
    plat::ProcessOptions options;
    options.hidden = true;
    options.capture_output = true;
    options.merge_stderr = true;
    auto run = plat::run(kWimProgram, args, options, kMountTimeoutMs);
    return run && run->exit_code == 0 ? 1 : 0;
  });
}

int UnMountWim(const char *wimFile, const char *mountFolder, int index, int commit) {
  (void)index;
  return guarded<int>(0, [&] {
    const std::string wim_path = str(wimFile), dir = str(mountFolder);
    if (wim_path.empty() || dir.empty())
      return 0;
    auto dir_host = resolve(dir);
    if (!dir_host)
      return 0;
    const int flags = commit ? WIMLIB_UNMOUNT_FLAG_COMMIT : 0;
    if (wimlib_unmount_image(dir_host->c_str(), flags) != 0)
      return 0;
    // The image's daemon detaches the folder after it answered; the folder is handed back
    // only once it no longer shows the image (a bounded wait).
    return WaitUntilUnmounted(*dir_host) ? 1 : 0;
  });
}

} // extern "C"
