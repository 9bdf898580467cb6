// Packages taken out of an old kit's disc image at fixed places.
#include "rescueforge/builder/kit_image.h"

#include <filesystem>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/prompt.h"
#include "rescueforge/builder/builder_paths.h"

namespace rescueforge {

namespace {

namespace stdfs = std::filesystem;

// Copies packages out of a disc image into files of their own, at offsets and lengths fixed in
// tables. The two package functions hand their table to extract_rows, which passes each row to
// ExtractImageItem and collects the target paths in row order. They then pick their results by
// index, so the order of a table's rows must match those indexes. The functions share no state but
// the files themselves.
constexpr size_t kPiece = 0x200000;
constexpr const char *kText126 =
    "ファイルの抽出に失敗しました。\nダウンロードしたファイルが壊れている"
    "可能性があります。\nもう一度、やり直してください。";

struct Row {
  const char *name;
  uint64_t offset, length;
};

int extract_rows(const std::string &image, const std::string &folder,
                 std::initializer_list<Row> rows, std::vector<std::string> &targets) {
  for (const auto &r : rows) {
    ImageItem item{WithTrailingSeparator(folder) + r.name, r.offset, r.length};
    // A failure past the empty-name check deletes the image, so later rows would have nothing to
    // read; packages already copied stay on disk.
    if (!ExtractImageItem(image, item))
      return 0;
    targets.push_back(item.target);
  }
  return 1;
}

} // namespace

int ExtractImageItem(const std::string &image, const ImageItem &item, std::string *why) {
  // With no image name there is no file to act on: only the last error is set, with no message, no
  // deletion and `why` left alone.
  if (image.empty()) {
    plat::set_last_error(plat::kInvalidParameter);
    return 0;
  }
  // The image is only read, yet its path is asked for with write access because `failed` deletes
  // it.
  auto src_path = BuilderHostPath(image, plat::fs::Access::Write);
  auto dst_path = BuilderHostPath(item.target, plat::fs::Access::Write);
  auto failed = [&](const std::string &text) {
    if (why)
      *why = text;
    std::error_code ec;
    if (dst_path)
      stdfs::remove(*dst_path, ec);
    if (src_path)
      stdfs::remove(*src_path, ec);
    plat::message(kText126, "Windows PE 起動用メディアの作成", plat::Icon::Error);
    return 0;
  };
  if (!src_path || !dst_path)
    return failed("the image or the target cannot be reached");
  std::error_code ec;
  stdfs::create_directories(dst_path->parent_path(), ec);
  auto in = plat::File::open(*src_path, plat::FileAccess::Read);
  if (!in)
    return failed("the image " + image + " cannot be opened");
  // The image must reach the end of the package: LP.CAB needs 1554857984 + 2561772 = 1557419756
  // bytes.
  const auto st = in->status();
  if (!st || st->size < item.offset + item.length)
    return failed("the image " + image + " is shorter than the package " + item.target + " needs");
  auto out = plat::File::open(*dst_path, plat::FileAccess::Replace);
  if (!out)
    return failed("the package " + item.target + " cannot be made");
  std::vector<uint8_t> buf(kPiece);
  for (uint64_t done = 0; done < item.length;) {
    // The last piece is the remainder: 2561772 bytes go as 2097152 and then 464620.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, item.length - done));
    bool ok = false;
    // Read and write both carry their offset, so a repeat overwrites the same range instead of
    // appending to it.
    for (int attempt = 0; attempt < 3 && !ok; ++attempt)
      ok = in->read_at(item.offset + done, {buf.data(), n}).ok() &&
           out->write_at(done, {buf.data(), n}).ok();
    if (!ok)
      return failed("copying the package " + item.target + " failed at byte " +
                    std::to_string(done));
    done += n;
  }
  if (!out->sync().ok())
    return failed("the package " + item.target + " could not be written out");
  return 1;
}

int ExtractOldKitPackages(const std::string &image, const std::string &folder, std::string &msi,
                          std::string &winpeCab) {
  std::vector<std::string> t;
  if (!extract_rows(image, folder,
                    {{"WAIKX86.MSI", 155355136, 172987904}, {"WINPE.CAB", 328544256, 343188970}},
                    t))
    return 0;
  msi = t[0];
  winpeCab = t[1];
  return 1;
}

int ExtractWin7KitPackages(const std::string &image, const std::string &folder, std::string &msi,
                           std::string &winpeCab, std::string &neutralCab) {
  std::vector<std::string> t;
  if (!extract_rows(image, folder,
                    {{"WAIKAMD64.MSI", 1250680832, 83665920},
                     {"WINPE.CAB", 639887360, 505997775},
                     {"NEUTRAL.CAB", 129079296, 510587818},
                     {"LP.CAB", 1554857984, 2561772}},
                    t))
    return 0;
  // The fourth path, LP.CAB, is not handed back; UnpackKit finds that file by name if `folder` is
  // its work folder.
  msi = t[0];
  winpeCab = t[1];
  neutralCab = t[2];
  return 1;
}

} // namespace rescueforge
