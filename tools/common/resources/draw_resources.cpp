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
  const int w = static_cast<int>(width * scale);
  const int h = static_cast<int>(height * scale);
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(kGround);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const int bandHeight = static_cast<int>(h * 0.22);
  QLinearGradient gradient(0, 0, w, 0);
  gradient.setColorAt(0, band);
  gradient.setColorAt(1, band.lighter(135));
  p.fillRect(0, 0, w, bandHeight, gradient);
  p.setPen(Qt::white);
  p.setFont(Font(height * 0.055 * scale, true));
  p.drawText(QRect(static_cast<int>(24 * scale), 0, w, bandHeight),
             Qt::AlignVCenter | Qt::AlignLeft, heading);
  p.setPen(kText);
  p.setFont(Font(height * 0.032 * scale, false));
  const int lineHeight = static_cast<int>(height * 0.075 * scale);
  int y = bandHeight + static_cast<int>(height * 0.06 * scale);
  for (const QString &line : lines) {
    p.setBrush(band);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(32 * scale, y + lineHeight / 2.0), 4 * scale, 4 * scale);
    p.setPen(kText);
    p.drawText(QRect(static_cast<int>(48 * scale), y, w - static_cast<int>(64 * scale), lineHeight),
               Qt::AlignVCenter | Qt::AlignLeft, line);
    y += lineHeight;
  }
  p.setPen(QPen(band, 2 * scale));
  p.setBrush(Qt::NoBrush);
  p.drawRect(QRectF(scale, scale, w - 2 * scale, h - 2 * scale));
  return image;
}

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
  for (const char *folder : {"Resource", "Icon"})
    for (double scale : {1.0, 2.0}) {
      const QImage image = Card(520, 240, scale, QString::fromUtf8("ご利用の際の注意点"), lines,
                                QColor(176, 92, 30));
      const std::string name = scale >= 2 ? "NotifyBeforeClone_x2.bmp" : "NotifyBeforeClone.bmp";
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
      entries += "Slide" + std::to_string(number) + "=Slides\\" + name + "\r\n";
    }
  std::ofstream ini(bin / "WelcomeReel.ini", std::ios::binary | std::ios::trunc);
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

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: duplora-draw-resources PROGRAM_FOLDER\n");
    return 2;
  }
  // Drawn without a screen.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const fs::path bin = argv[1];
  const bool ok = CloneNotice(bin) && WelcomeSlides(bin);
  return ok ? 0 : 1;
}
