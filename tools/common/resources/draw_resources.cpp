// duplora-draw-resources: draws the pictures the programs load by file name and writes the
// files that go beside them (the slide show's settings), into the program folder given as the
// only argument. The build runs it, so every program finds them on a fresh machine.
#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// The suite's colours: one blue for headings and frames, a pale ground, dark text.
const QColor kBlue(29, 96, 160);
const QColor kGround(246, 248, 251);
const QColor kText(40, 44, 52);

// The style hint lets Qt pick another sans serif face where the named family is not installed.
QFont Font(double pointSize, bool bold) {
  QFont font(QStringLiteral("Noto Sans CJK JP"));
  font.setStyleHint(QFont::SansSerif);
  font.setPointSizeF(pointSize);
  font.setBold(bold);
  return font;
}

// A heading band over a pale card with lines of text, all sizes times `scale`.
QImage Card(int width, int height, double scale, const QString &heading, const QStringList &lines,
            const QColor &band) {
  // The size is given unscaled: 520 x 240 at scale 2 makes an image of 1040 x 480 pixels.
  const int w = static_cast<int>(width * scale);
  const int h = static_cast<int>(height * scale);
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(kGround);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  // The band takes 22 percent of the height, cut to whole pixels: 132 of 600, or 52 of 240.
  const int bandHeight = static_cast<int>(h * 0.22);
  QLinearGradient gradient(0, 0, w, 0);
  gradient.setColorAt(0, band);
  gradient.setColorAt(1, band.lighter(135));
  p.fillRect(0, 0, w, bandHeight, gradient);
  p.setPen(Qt::white);
  // Font sizes follow the unscaled height times the scale, so the 2x picture keeps the proportions
  // of the 1x one. A card 240 high gets a heading of 13.2 points.
  p.setFont(Font(height * 0.055 * scale, true));
  p.drawText(QRect(static_cast<int>(24 * scale), 0, w, bandHeight),
             Qt::AlignVCenter | Qt::AlignLeft, heading);
  p.setPen(kText);
  p.setFont(Font(height * 0.032 * scale, false));
  const int lineHeight = static_cast<int>(height * 0.075 * scale);
  // The lines start a little below the band. For a height of 600 at scale 1 that is 132 + 36 =
  // 168, and with 45 pixels a line three lines end at 303. Nothing here checks that the lines fit,
  // so a longer list needs a look at the height.
  int y = bandHeight + static_cast<int>(height * 0.06 * scale);
  for (const QString &line : lines) {
    p.setBrush(band);
    p.setPen(Qt::NoPen);
    // The bullet is centred on the line's height and spans 28 to 36 from the left (times the
    // scale), clear of the text that starts at 48.
    p.drawEllipse(QPointF(32 * scale, y + lineHeight / 2.0), 4 * scale, 4 * scale);
    // The bullet was drawn without a pen, and text is drawn with the pen, so the text colour has
    // to be set again for each line.
    p.setPen(kText);
    p.drawText(QRect(static_cast<int>(48 * scale), y, w - static_cast<int>(64 * scale), lineHeight),
               Qt::AlignVCenter | Qt::AlignLeft, line);
    y += lineHeight;
  }
  p.setPen(QPen(band, 2 * scale));
  p.setBrush(Qt::NoBrush);
  // The pen is 2 * scale wide and centred on the rectangle's edge. Moving the rectangle in by half
  // of that keeps the whole frame inside the image.
  p.drawRect(QRectF(scale, scale, w - 2 * scale, h - 2 * scale));
  return image;
}

// Writes one picture, making its folder first. An error from making the folder is not looked at
// here, because the save then fails and reports the file on stderr.
bool Save(const QImage &image, const fs::path &file, const char *format) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (!image.save(QString::fromStdString(file.string()), format)) {
    std::fprintf(stderr, "duplora-draw-resources: cannot write %s\n", file.c_str());
    return false;
  }
  return true;
}

// MirrorWizard's notice before a clone, in the program's "Resource" folder and, for Windows PE,
// its "Icon" folder, at 1x and 2x.
bool CloneNotice(const fs::path &bin) {
  const QStringList lines = {
      QString::fromUtf8("クローン先のディスクの内容は、すべて上書きされます。"),
      QString::fromUtf8("クローン元とクローン先を取り違えないよう、ディスク番号とサイズを"),
      QString::fromUtf8("確認してから開始してください。"),
      QString::fromUtf8("クローン中はコンピューターの電源を切らないでください。"),
  };
  bool ok = true;
  // Two folders at two scales give four files; the folders receive the same pictures.
  for (const char *folder : {"Resource", "Icon"})
    for (double scale : {1.0, 2.0}) {
      const QImage image = Card(520, 240, scale, QString::fromUtf8("ご利用の際の注意点"), lines,
                                QColor(176, 92, 30));
      const std::string name = scale >= 2 ? "NotifyBeforeClone_x2.bmp" : "NotifyBeforeClone.bmp";
      // Save stands to the left of &&, so the remaining pictures are still written after one has
      // failed, and the failure is kept in `ok`.
      ok = Save(image, bin / folder / name, "BMP") && ok;
    }
  return ok;
}

// WelcomeReel's slides (900 x 600, and 1800 x 1200 for screens of 192 dots per inch and more)
// and its settings file.
bool WelcomeSlides(const fs::path &bin) {
  struct Slide {
    const char *heading;
    QStringList lines;
  };
  // The position in this array gives a slide its number in the file name and in the settings, so
  // reordering the rows reorders the show.
  const Slide slides[] = {
      {"Sorvane/Duplora へようこそ",
       {QString::fromUtf8("ディスクの中身をまるごと、別のディスクへコピーします。"),
        QString::fromUtf8("コピー先のディスクから、元と同じように起動できます。")}},
      {"1. コピー元とコピー先を選ぶ",
       {QString::fromUtf8("ウィザードでコピー元とコピー先のディスクを選びます。"),
        QString::fromUtf8("コピー先のディスクの内容は、すべて置き換えられます。"),
        QString::fromUtf8("コピー元のディスクには何も書き込みません。")}},
      {"2. レイアウトを確かめてコピー",
       {QString::fromUtf8("パーティションの大きさや配置を確かめて、コピーを開始します。"),
        QString::fromUtf8("進行状況と残り時間は、コピー中の画面に表示されます。"),
        QString::fromUtf8("コピーが終わったら、コピー先から起動して確かめてください。")}},
  };
  bool ok = true;
  // Taken from the array, so the numbering and the SlideNumber value follow when a slide is added
  // or removed.
  const int count = static_cast<int>(std::size(slides));
  std::string entries;
  for (int k = 0; k < count; ++k)
    for (double scale : {1.0, 2.0}) {
      const QImage image =
          Card(900, 600, scale, QString::fromUtf8(slides[k].heading), slides[k].lines, kBlue);
      const std::string name = "Slide" + std::to_string(k + 1) + (scale >= 2 ? "_x2" : "") + ".png";
      ok = Save(image, bin / "Slides" / name, "PNG") && ok;
      // Slides 1..n for ordinary screens, n+1..2n for the others.
      const int number = scale >= 2 ? count + k + 1 : k + 1;
      // With three slides, the second one gives "Slide2=Slides\Slide2.png" and
      // "Slide5=Slides\Slide2_x2.png". The keys therefore appear in the order 1, 4, 2, 5, 3, 6.
      entries += "Slide" + std::to_string(number) + "=Slides\\" + name + "\r\n";
    }
  // Opening a stream makes no folder; saving the slides below `bin` has already done that. Binary
  // mode keeps the "\r\n" line ends as they are written.
  std::ofstream ini(bin / "WelcomeReel.ini", std::ios::binary | std::ios::trunc);
  // The text begins with the UTF-8 byte order mark. SlideNumber is the count of one set (3), not
  // of the six pictures listed.
  ini << "\xEF\xBB\xBF[WelcomeReel]\r\n"
         "ProductReg=Duplora\r\n"
         "Title=Sorvane/Duploraにようこそ\r\n"
         "SlideNumber="
      << count << "\r\n"
      << entries
      << "X=16\r\nY=16\r\nunder_Y=8\r\nadd_X=24\r\n"
         "Homepage=https://www.pellucor.example/sorvane/\r\n"
         "Interval=8\r\ndpi_min=48\r\n";
  return ok && ini.good();
}

// ToolDeck's launcher file for the suite's own tools, with its header picture and one
// picture per category and tool. The commands are the programs beside it.
bool ToolLauncher(const fs::path &bin) {
  const fs::path folder = bin / "Launcher";
  QImage logo(680, 96, QImage::Format_RGB32);
  {
    // The inner block ends the painter before the logo is saved.
    QPainter p(&logo);
    p.setRenderHint(QPainter::TextAntialiasing);
    QLinearGradient gradient(0, 0, logo.width(), 0);
    gradient.setColorAt(0, kBlue);
    gradient.setColorAt(1, kBlue.lighter(150));
    p.fillRect(logo.rect(), gradient);
    p.setPen(Qt::white);
    p.setFont(Font(22, true));
    // Both texts are centred in shifted rectangles: the name in rows 0 to 76, so around 38, and
    // the line below it in rows 44 to 96, so around 70.
    p.drawText(logo.rect().adjusted(24, 0, 0, -20), Qt::AlignVCenter | Qt::AlignLeft,
               QStringLiteral("Sorvane/Duplora"));
    p.setFont(Font(10, false));
    p.drawText(logo.rect().adjusted(26, 44, 0, 0), Qt::AlignVCenter | Qt::AlignLeft,
               QString::fromUtf8("ディスクのコピーとツール"));
  }
  bool ok = Save(logo, folder / "logo.bmp", "BMP");
  struct Tool {
    const char *name, *command, *memo, *picture;
    // Counts from 1, as the [categoryN] sections do; 1 is taken off where it indexes the colours.
    int category;
  };
  const char *categories[] = {"ディスクのコピー", "ディスクツール", "情報と設定"};
  // The row order decides the [buttonN] numbers.
  const Tool tools[] = {
      {"ディスクのコピー", "Duplora", "ディスクまたはパーティションを別のディスクへコピーします。",
       "copy", 1},
      {"ドライブ情報", "DiskInspector", "ドライブとパーティションの情報、セクターを表示します。",
       "inspect", 2},
      {"パーティションの削除", "SliceRemover",
       "パーティションの削除、フォーマット、ドライブ文字の割り当てを行います。", "slice", 2},
      {"ディスクのクローン", "MirrorWizard",
       "ディスクをセクター単位で別のディスクやイメージファイルへ複製します。", "clone", 2},
      {"ディスクの状態", "HealthView", "ディスクの S.M.A.R.T. 情報と温度を表示します。", "health",
       3},
      {"サポート情報の収集", "SysProfiler", "お問い合わせに使うシステム情報を収集します。",
       "profile", 3},
  };
  // A small square picture: a rounded tile with the tool's first letter.
  auto tile = [&](const QString &letter, const QColor &colour, const fs::path &file) {
    // The alpha channel keeps the corners outside the rounded tile transparent.
    QImage image(48, 48, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(colour);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(2, 2, 44, 44), 9, 9);
    p.setPen(Qt::white);
    p.setFont(Font(18, true));
    p.drawText(QRect(0, 0, 48, 48), Qt::AlignCenter, letter);
    // The painter is still in scope here, so it is ended by hand before the image is saved.
    p.end();
    return Save(image, file, "PNG");
  };
  // One colour per category, in the order of `categories`; the tiles of its tools share it.
  const QColor colours[] = {kBlue, QColor(39, 130, 96), QColor(176, 92, 30)};
  std::string text = "\xEF\xBB\xBF[dialog]\r\nmenu=Sorvane/Duplora\r\n"
                     "title=ToolDeck - Sorvane/Duplora\r\ntoolbartip=Sorvane/Duplora のツール\r\n"
                     "logo=Launcher\\logo.bmp\r\n";
  // The 3 is the length of both `categories` and `colours`, so a new category needs an entry in
  // each and a change here.
  for (int c = 0; c < 3; ++c) {
    const std::string picture = "category" + std::to_string(c + 1) + ".png";
    ok = tile(QString::number(c + 1), colours[c], folder / picture) && ok;
    text += "[category" + std::to_string(c + 1) + "]\r\nname=" + categories[c] +
            "\r\nimage=Launcher\\" + picture + "\r\n";
  }
  int n = 0;
  for (const Tool &tool : tools) {
    const std::string picture = std::string(tool.picture) + ".png";
    // The letter comes from the command, not the Japanese name. Duplora and DiskInspector both
    // show "D", told apart by the blue of category 1 and the green of category 2.
    ok = tile(QString::fromUtf8(tool.command).left(1), colours[tool.category - 1],
              folder / picture) &&
         ok;
    // The counter goes up before it is used, so the first section is [button1]. The memo text
    // serves as the tooltip too.
    text += "[button" + std::to_string(++n) + "]\r\nname=" + tool.name +
            "\r\ncategory=" + std::to_string(tool.category) + "\r\ncommand=" + tool.command +
            "\r\nmemo=" + tool.memo + "\r\ntooltip=" + tool.memo + "\r\nimage=Launcher\\" +
            picture + "\r\n";
  }
  // The folder exists by now, since saving the logo made it.
  std::ofstream ini(folder / "Tools.ini", std::ios::binary | std::ios::trunc);
  ini << text;
  return ok && ini.good();
}

} // namespace

// Exits with 2 on a wrong argument count, 1 when something could not be written and 0 when all is
// in place, so a build step can stop on failure.
int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: duplora-draw-resources PROGRAM_FOLDER\n");
    return 2;
  }
  // Drawn without a screen.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Qt picks its platform plugin in this constructor, so the variable has to be set before it. The
  // object must also exist before any font or text is used.
  QGuiApplication app(argc, argv);
  const fs::path bin = argv[1];
  // A group that fails stops the groups after it, although within a group every picture is still
  // tried.
  const bool ok = CloneNotice(bin) && WelcomeSlides(bin) && ToolLauncher(bin);
  return ok ? 0 : 1;
}
