// The install-media menu's logic and pictures.
#include "setup/mediastart/media_start.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <system_error>

#include "platform/process.h"
#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;

// Finds and starts the media's installer, opens the manual folder and the maker's page, and
// supplies the menu's pictures. StartInstaller resolves its path through InstallerPath, which asks
// the registry for the processor only when the plain installer is missing. Pictures are requested
// by bitmap id: two ids give the artwork, the others are matched against the table of button
// looks, and each request paints anew. BuildButtonRegion turns a button picture into a window
// shape and relies on the black that DrawButton leaves around the face.
bool Exists(const fs::path &path) {
  // With the error code, a path that is absent or cannot be read yields false instead of an
  // exception.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Buttons: the label and colour of each, by the bitmap ids of their three states.
struct ButtonLook {
  int base; // first id of the six (normal small/large, hover small/large, pressed small/large)
  QSize size;
  QColor colour;
  const char *text;
};
// The groups of six must not overlap, or the first match would win: they cover 261 to 266, 267 to
// 272, 279 to 284 and 255 to 260.
constexpr ButtonLook kLooks[] = {
    {261, {260, 60}, QColor(29, 111, 184), "インストール開始"},
    {267, {260, 60}, QColor(39, 150, 110), "マニュアル"},
    {279, {220, 32}, QColor(90, 90, 110), "シリーズ製品のご紹介"},
    {255, {220, 32}, QColor(150, 60, 60), "終了"},
};

// `state` is 0 normal, 1 hover, 2 pressed. Drawing uses the small button's coordinates and the
// painter's scale doubles them, so a 260 x 60 look becomes a sharp 520 x 120 image when `large` is
// set.
QImage DrawButton(const ButtonLook &look, int state, bool large) {
  const int scale = large ? 2 : 1;
  QImage image(look.size * scale, QImage::Format_RGB32);
  image.fill(Qt::black);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(scale, scale);
  QColor face = look.colour;
  if (state == 1)
    face = face.lighter(125);
  else if (state == 2)
    face = face.darker(125);
  const QRectF box(1, 1, look.size.width() - 2, look.size.height() - 2);
  QLinearGradient shade(box.topLeft(), box.bottomLeft());
  shade.setColorAt(0, face.lighter(120));
  shade.setColorAt(1, face);
  p.setPen(QPen(face.darker(140), 1.5));
  p.setBrush(shade);
  // Nearly half the height, for rounded ends: 28 on a button 60 high, 14 on one 32 high.
  const qreal radius = look.size.height() / 2.0 - 2;
  p.drawRoundedRect(box, radius, radius);
  QFont font(QStringLiteral("MS UI Gothic"));
  font.setPixelSize(look.size.height() >= 60 ? 20 : 14);
  font.setBold(true);
  p.setFont(font);
  p.setPen(Qt::white);
  p.drawText(box.translated(state == 2 ? 1 : 0, state == 2 ? 1 : 0), Qt::AlignCenter,
             QString::fromUtf8(look.text));
  return image;
}

QImage DrawArtwork(bool large) {
  const int scale = large ? 2 : 1;
  QImage image(QSize(640, 450) * scale, QImage::Format_RGB32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(scale, scale);
  QLinearGradient sky(0, 0, 0, 450);
  sky.setColorAt(0, QColor(236, 246, 252));
  sky.setColorAt(1, QColor(190, 222, 244));
  p.fillRect(QRectF(0, 0, 640, 450), sky);
  QLinearGradient band(0, 0, 640, 0);
  band.setColorAt(0, QColor(29, 111, 184));
  band.setColorAt(1, QColor(39, 189, 243));
  p.fillRect(QRectF(0, 0, 640, 96), band);
  QFont title(QStringLiteral("ＭＳ Ｐゴシック"));
  title.setPixelSize(34);
  title.setBold(true);
  p.setFont(title);
  p.setPen(Qt::white);
  p.drawText(QRectF(28, 14, 600, 44), Qt::AlignLeft | Qt::AlignVCenter, "Sorvane/Duplora");
  QFont sub(QStringLiteral("MS UI Gothic"));
  sub.setPixelSize(16);
  p.setFont(sub);
  p.drawText(QRectF(30, 58, 600, 26), Qt::AlignLeft | Qt::AlignVCenter,
             QString::fromUtf8("ディスクまるごとコピー"));
  // Two disks and an arrow between them: what the product does.
  for (int i = 0; i < 2; ++i) {
    // The disks cover y 140 to 196 and 240 to 296. The arrow, with its shaft from 198 and its tip
    // at 226, has to fit in the gap and is centred on x 160 like the disks.
    const QRectF disk(60, 140 + i * 100, 200, 56);
    p.setPen(QPen(QColor(20, 70, 120), 1.5));
    p.setBrush(i == 0 ? QColor(120, 170, 220) : QColor(110, 200, 160));
    p.drawRoundedRect(disk, 8, 8);
    p.setBrush(QColor(120, 230, 140));
    p.drawEllipse(QPointF(disk.right() - 16, disk.bottom() - 14), 4, 4);
  }
  QPainterPath arrow;
  arrow.moveTo(160, 226);
  arrow.lineTo(146, 206);
  arrow.lineTo(174, 206);
  arrow.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(29, 111, 184));
  p.drawRect(QRectF(155, 198, 10, 12));
  p.drawPath(arrow);
  p.setPen(QColor(60, 60, 60));
  p.setFont(sub);
  p.drawText(QRectF(335, 100, 290, 24), Qt::AlignLeft | Qt::AlignVCenter,
             QString::fromUtf8("実行するメニューを選んでください。"));
  return image;
}

} // namespace

// Each bitmap id must belong to a group in kLooks; otherwise its picture is null and the dialog
// drops the button.
const PicButtonLayout kPicButtons[kPicButtonCount] = {
    {1000, {335, 130}, {670, 260}, {261, 262}, {263, 264}, {265, 266}},
    {1003, {335, 205}, {670, 410}, {267, 268}, {269, 270}, {271, 272}},
    {1002, {45, 310}, {90, 620}, {279, 280}, {281, 282}, {283, 284}},
    {2, {45, 350}, {90, 700}, {255, 256}, {257, 258}, {259, 260}},
};

bool IsArm64System() {
  auto key = plat::registry::Key::open(plat::registry::Root::LocalMachine,
                                       "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  if (!key)
    return false;
  auto lab = key->get_string("BuildLabEx");
  // A value that is missing, empty, or 260 bytes or longer counts as not Arm64, which leads to the
  // Intel installer.
  return lab && !lab->empty() && lab->size() < 260 && lab->find("arm64") != std::string::npos;
}

fs::path InstallerPath(const fs::path &folder) {
  const fs::path plain = folder / "Setup" / "Setup.exe";
  if (Exists(plain))
    return plain;
  // This path is returned without a check, so the caller must test it; when it is missing too, it
  // is the path the user gets to read.
  return folder / "Setup" / (IsArm64System() ? "Arm64" : "Intel") / "Setup.exe";
}

// The flags are set in order, found, started, ended, and the function returns at the first that
// fails. `path` is filled in before any of them, so a failure can still be reported with its file.
InstallerStart StartInstaller(const fs::path &folder, uint32_t waitMs) {
  InstallerStart out;
  out.path = InstallerPath(folder);
  out.found = Exists(out.path);
  if (!out.found)
    return out;
  auto started = plat::Process::start(out.path.string(), {});
  if (!started)
    return out;
  out.started = true;
  // Just the success of the wait is kept; the installer's exit code is dropped.
  out.ended = started->wait(waitMs).ok();
  return out;
}

// The result says whether the opener could be started, not whether the folder was there to open.
bool OpenManualFolder(const fs::path &folder) {
  return plat::Process::start("xdg-open", {(folder / "Manual").string()}).ok();
}

bool OpenMakerPage() { return plat::Process::start("xdg-open", {kMakerPageAddress}).ok(); }

QImage MediaStartBitmap(int id) {
  if (id == 253 || id == 254)
    return DrawArtwork(id == 254);
  for (const auto &look : kLooks) {
    // For example, 270 less base 267 is 3: 3 / 2 gives state 1, hover, and the odd remainder means
    // large. An id in no group, such as 273, ends at the null image below.
    const int offset = id - look.base;
    if (offset >= 0 && offset < 6)
      return DrawButton(look, offset / 2, offset % 2 == 1);
  }
  return {};
}

bool UsesLargeArtwork(double dpiFactor) { return dpiFactor >= 2.0; }

QRegion BuildButtonRegion(const QImage &shape, QRgb transparent) {
  QRegion region;
  const QImage image = shape.convertToFormat(QImage::Format_RGB32);
  // Both sides of the comparison get full alpha, so colour alone decides, whatever alpha the
  // caller passes.
  const QRgb clear = transparent | 0xFF000000u;
  for (int x = 0; x < image.width(); ++x) {
    int first = -1, last = -1;
    for (int y = 0; y < image.height(); ++y)
      if ((image.pixel(x, y) | 0xFF000000u) != clear) {
        first = y;
        break;
      }
    if (first < 0)
      continue;
    // The scan up from the bottom stops at `first` at the latest, so `last` is set whenever the
    // line below is reached. Black pixels between the two stay inside the region and make no
    // holes.
    for (int y = image.height() - 1; y >= first; --y)
      if ((image.pixel(x, y) | 0xFF000000u) != clear) {
        last = y;
        break;
      }
    region += QRect(x, first, 1, last - first + 1);
  }
  return region;
}
