// The slide show's settings, logon test and layout.
#include "setup/welcomereel/welcome_reel.h"

#include <cmath>
#include <fstream>

#include "platform/ini.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;
using plat::registry::Key;
using plat::registry::Root;

// Holds the window-independent half of the slide show: it reads the ini file beside the program,
// decides whether to show at logon, computes slide order and layout, and loads and stores the
// per-user choice. The product name read from the ini file selects the registry key under
// kMakerKey, which the logon test and the check box share through the value WelcomeReel. Wrong
// settings do not stop the reading; they are gathered in ReelSettings::errors for the caller to
// show. No function keeps state between calls, so the ini file and the registry are consulted
// afresh each time.
constexpr const char *kMakerKey = "SOFTWARE\\Pellucor\\";

fs::path IniOf(const fs::path &folder) { return folder / kReelIni; }

// A file that is missing or shorter than two bytes yields a small gcount and therefore false; the
// count is tested so that the zero-filled rest of head is never taken for file content.
bool HasByteOrderMark(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  char head[3] = {};
  in.read(head, 3);
  const auto n = in.gcount();
  return (n >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
          static_cast<unsigned char>(head[1]) == 0xFE) ||
         (n == 3 && static_cast<unsigned char>(head[0]) == 0xEF &&
          static_cast<unsigned char>(head[1]) == 0xBB &&
          static_cast<unsigned char>(head[2]) == 0xBF);
}

} // namespace

bool HasLogonSwitch(const std::vector<std::string> &args) {
  for (const auto &a : args)
    if (plat::text::to_upper_windows(a).find("/LOGON") != std::string::npos)
      return true;
  return false;
}

bool ShouldShowAtLogon(const fs::path &programFolder) {
  const std::string product =
      plat::ini::get_string(IniOf(programFolder), kReelSection, "ProductReg");
  if (product.empty())
    return true;
  // Write access is asked for because a found ForceIntro is deleted below, which makes it work for
  // one logon only.
  auto key = Key::open(Root::CurrentUser, kMakerKey + product, plat::registry::Access::ReadWrite);
  if (!key)
    return false;
  if (key->query_value("ForceIntro", 4).ok()) {
    (void)key->delete_value("ForceIntro");
    return true;
  }
  auto shown = key->get_dword("WelcomeReel");
  return shown && *shown != 0;
}

std::string ReadReelProduct(const fs::path &programFolder) {
  return plat::ini::get_string(IniOf(programFolder), kReelSection, "ProductReg",
                               kDefaultReelProduct);
}

std::string ReadReelTitle(const fs::path &programFolder) {
  const fs::path ini = IniOf(programFolder);
  std::string title;
  plat::ini::get_string(ini, kReelSection, "Title", kDefaultReelTitle, title, 260);
  if (HasByteOrderMark(ini))
    return title;
  // The title's bytes are UTF-8 also in a file without a byte-order mark.
  auto bytes = plat::text::utf8_to_cp932(title);
  // The converted bytes replace the title only when they form valid UTF-8 themselves; if the
  // conversion fails or gives something else, the title stays as it was read.
  if (bytes && plat::text::is_valid_utf8(*bytes))
    return *bytes;
  return title;
}

ReelSettings ReadSlideSettings(const fs::path &programFolder, int screenDpiX) {
  ReelSettings s;
  const fs::path ini = IniOf(programFolder);
  auto number = [&](const char *key) { return plat::ini::get_int(ini, kReelSection, key, 0); };
  // A negative count becomes 0, which leaves the slide map empty and lets the dialog refuse to
  // open.
  s.slideCount = std::max(0, number("SlideNumber"));
  for (auto [key, field] : {std::pair{"X", &s.x}, std::pair{"Y", &s.y},
                            std::pair{"under_Y", &s.underY}, std::pair{"add_X", &s.addX}}) {
    *field = number(key);
    if (*field < 0)
      s.errors.push_back(kReelBadMargin);
  }
  for (int k = 1; k <= s.slideCount; ++k) {
    // With SlideNumber 5, a 96-dpi screen reads Slide1 to Slide5 and a 192-dpi screen Slide6 to
    // Slide10. The map is keyed 1 to 5 in both cases, so the callers need not know which set was
    // chosen.
    const int n = screenDpiX >= 192 ? s.slideCount + k : k;
    const std::string name =
        plat::ini::get_string(ini, kReelSection, "Slide" + std::to_string(n), "hoge");
    std::string local = name;
    std::replace(local.begin(), local.end(), '\\', '/');
    s.slides[k] = programFolder / local;
  }
  const std::string home = plat::ini::get_string(ini, kReelSection, "Homepage");
  // rfind from position 0 can match only at the start of the text. Otherwise homepage stays empty
  // and the dialog's link does nothing.
  if (home.rfind("http", 0) == 0)
    s.homepage = home;
  // The ini value is in seconds; 0 or less is reported as an error, since the timer could not pace
  // the slides with it.
  s.intervalMs = number("Interval") * 1000;
  if (s.intervalMs <= 0)
    s.errors.push_back(kReelBadInterval);
  s.dpiMin = number("dpi_min");
  if (s.dpiMin <= 0)
    s.errors.push_back(kReelBadDpiMin);
  return s;
}

int NextSlide(int current, int count) { return current >= count ? 1 : current + 1; }
int PreviousSlide(int current, int count) { return current <= 1 ? count : current - 1; }

int ScaleDpi(int value, int dpi) {
  // The product is formed in double and halves round away from zero: 3 at 144 dpi is 4.5 and gives
  // 5.
  return static_cast<int>(std::lround(static_cast<double>(value) * dpi / 96.0));
}

ReelLayout ComputeReelLayout(QSize imageSize, const ReelSettings &s, int chrome, QSize screen,
                             int dpiX, int dpiY) {
  ReelLayout out;
  out.picture = imageSize.height() == 1200 ? QSize(900, 600) : imageSize;
  const int w = out.picture.width();
  const int h = out.picture.height();
  // The extra hundredth uses integer division. With w 900, x 10 and addX 20 the width is 900 + 60
  // + 920 / 100 = 969.
  out.window = QSize(w + 2 * (s.x + s.addX) + (w + 2 * s.x) / 100, h + 2 * s.y + s.underY + chrome);
  int dx = dpiX, dy = dpiY;
  while (ScaleDpi(out.window.width(), dx) > screen.width() ||
         ScaleDpi(out.window.height(), dy) > screen.height()) {
    // Both axes take the smaller dpi less 24, so they are equal after the first step. From 96 the
    // steps are 72, 48 and 24; a step to 0 is refused and the last dpi is kept even if the window
    // is still too large.
    const int lower = std::min(dx, dy) - 24;
    if (lower <= 0)
      break;
    dx = dy = lower;
    if (lower <= s.dpiMin)
      break;
  }
  out.dpiX = dx;
  out.dpiY = dy;
  return out;
}

bool ReadIntroUnchecked(const std::string &product) {
  auto key = Key::create(Root::CurrentUser, kMakerKey + product);
  if (!key)
    return true;
  auto shown = key->get_dword("WelcomeReel");
  return !shown || *shown == 0;
}

bool SaveIntroChoice(const std::string &product, bool doNotShow) {
  auto key = Key::create(Root::CurrentUser, kMakerKey + product);
  // The stored value is the opposite of the box: checked writes 0, which ShouldShowAtLogon reads
  // as do not show.
  return key && key->set_dword("WelcomeReel", doNotShow ? 0 : 1).ok();
}
