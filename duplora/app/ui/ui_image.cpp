// Conversion of a picture file into BMP or JPEG.
#include "duplora/app/ui/ui_image.h"

#include <QImage>
#include <QImageWriter>
#include <QString>

#include "duplora/base/option_settings.h"

namespace {
// Re-encodes a picture file as BMP or JPEG; a bad argument, an unreadable picture or an
// unsuccessful save comes back as 0.
constexpr size_t kMaxPath = 259;
} // namespace

int ConvertImageFile(const std::string &source, const std::string &target, int format) {
  const char *kind = format == 0 ? "BMP" : format == 1 ? "JPEG" : nullptr;
  // size() counts bytes, so a path of three-byte UTF-8 characters reaches the limit of 259 after
  // 86 of them.
  if (kind == nullptr || source.empty() || target.empty() || source.size() > kMaxPath ||
      target.size() > kMaxPath)
    return 0;
  auto from = ResolveProgramPath(source);
  auto to = ResolveProgramPath(target);
  if (!from || !to)
    return 0;
  QImage image(QString::fromStdString(from->string()));
  if (image.isNull())
    return 0;
  QImageWriter writer(QString::fromStdString(to->string()), kind);
  return writer.write(image) ? 1 : 0;
}
