// The temperature graph: plotting classes, the history reader and the graph dialog.
#include "health/viewer/temperature_graph.h"

#include <QFont>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

QString Q(const std::string &text) { return QString::fromStdString(text); }

// The scales measure labels with GraphFont(10) and DrawAxes draws with it. Both must use the same
// size, or the chosen steps no longer fit the labels.
QFont GraphFont(int points) {
  QFont font(QStringLiteral("MS UI Gothic"));
  font.setPointSize(points);
  return font;
}

// Red is in the high byte and blue in the low one: 0x9400D3 becomes 148, 0, 211.
QColor Rgb(uint32_t colour) {
  return QColor((colour >> 16) & 0xFF, (colour >> 8) & 0xFF, colour & 0xFF);
}

// The format must take exactly one double, as those from InitialFormat and TickFormatOfStep do.
// Text beyond 63 characters is cut.
std::string FormatNumber(const std::string &format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format.c_str(), value);
  return text;
}

// The widest line of a label and the height of one line in the painter's font.
int LabelWidth(const QFontMetrics &metrics, const std::string &label) {
  int width = 0;
  for (const QString &line : Q(label).split('\n'))
    width = std::max(width, metrics.horizontalAdvance(line));
  return width;
}

// The pixel position of a value on an axis from `from` (the minimum) to `to` (the maximum).
int Position(double value, const AxisScale &scale, int from, int to) {
  const double range = scale.maximum - scale.minimum;
  // Avoids dividing by zero when all values are equal; everything then sits at the start of the
  // axis.
  if (range == 0)
    return from;
  // Value 3 on a scale of 0 to 7 between pixels 100 and 450 gives 100 + 3 * 350 / 7 = 250.
  return from + static_cast<int>((value - scale.minimum) * (to - from) / range);
}

// The decimals format of an axis before the step is known.
std::string InitialFormat(int auto_decimals, const std::string &decimals) {
  // A fixed setting of "2" gives "%.2f". Automatic decimals start as whole numbers, and the scale
  // replaces the format once it has a step.
  return auto_decimals ? std::string("%.0f") : "%." + decimals + "f";
}

// Snaps the range to the step as the automatic ends ask.
void SnapRange(AxisScale &s, int auto_min, int auto_max) {
  // The step is a divisor below, so a zero or negative one leaves the range alone.
  if (s.step <= 0)
    return;
  // An end that isn't automatic must not move. With 12 to 47 and step 10, two automatic ends give
  // 10 to 50; only the minimum automatic gives 7 to 47; only the maximum gives 12 to 52.
  if (auto_min && auto_max) {
    s.minimum = std::floor(s.minimum / s.step) * s.step;
    s.maximum = std::ceil(s.maximum / s.step) * s.step;
  } else if (auto_min) {
    s.minimum = s.maximum - std::ceil((s.maximum - s.minimum) / s.step) * s.step;
  } else if (auto_max) {
    s.maximum = s.minimum + std::ceil((s.maximum - s.minimum) / s.step) * s.step;
  }
}

} // namespace

// Tries 1, 2 and 5 times each power of ten, from 0.0001 upward, and takes the first whose ticks
// lie more than the label size plus 10 pixels apart. For a label of 12, an axis of 336 pixels and
// a range of 35, step 2 gives 19 pixels and fails; step 5 gives 48 and is returned.
double ChooseTickStep(int label_pixels, int axis_pixels, double range) {
  // Also keeps the division below from seeing a zero range; the callers still get a positive step.
  if (range <= 0 || axis_pixels <= 0)
    return 1;
  for (int k = -4; k <= 12; ++k)
    for (double m : {1.0, 2.0, 5.0}) {
      const double step = m * std::pow(10.0, k);
      if (static_cast<long long>(axis_pixels * step / range) > label_pixels + 10)
        return step;
    }
  // No candidate leaves enough room, so one step spans the whole axis.
  return range;
}

std::string TickFormatOfStep(double step) {
  std::string text = FormatNumber("%.4f", step);
  // Stripping stops at the decimal point, so zeros of the whole part survive: 10 becomes "10." and
  // yields "%.0f", while 0.5 becomes "0.5" and yields "%.1f".
  while (!text.empty() && text.back() == '0')
    text.pop_back();
  const size_t point = text.find('.');
  const size_t digits = point == std::string::npos ? 0 : text.size() - point - 1;
  return "%." + std::to_string(digits) + "f";
}

// ---- the drawing ----

bool CPlotGraph::HasPoints() const {
  // One series with both coordinates is enough. This decides whether automatic ends come from the
  // data and whether DrawSeries plots anything.
  return std::any_of(m_Set.m_Series.begin(), m_Set.m_Series.end(),
                     [](const CPlotData &s) { return !s.m_X.empty() && !s.m_Y.empty(); });
}

// The margins hold the title above, the Y labels and caption on the left, and two label lines with
// the X caption below. A legend widens both sides. Both corners are inclusive: a 564 by 436 view
// without legend gives x 65 to 518 and y 45 to 380.
QRect CPlotGraph::PlotRect(const QRect &r) const {
  const int side = m_Setting.m_Legend ? 95 : 65;
  const int right = m_Setting.m_Legend ? 95 : 45;
  return QRect(QPoint(r.left() + side, r.top() + 45), QPoint(r.right() - right, r.bottom() - 55));
}

AxisScale CPlotGraph::XScale(QPainter &painter, const QRect &plot) const {
  const CGraphSetting &g = m_Setting;
  AxisScale s;
  // The configured ends come first and remain in force for an end that isn't automatic, or when
  // there are no points.
  s.minimum = std::atof(g.m_XMin.c_str());
  s.maximum = std::atof(g.m_XMax.c_str());
  if (HasPoints()) {
    double lo = std::numeric_limits<double>::max(), hi = std::numeric_limits<double>::lowest();
    for (const CPlotData &series : m_Set.m_Series)
      for (double x : series.m_X)
        lo = std::min(lo, x), hi = std::max(hi, x);
    if (g.m_XAutoMin)
      s.minimum = lo;
    if (g.m_XAutoMax)
      s.maximum = hi;
  }
  s.format = InitialFormat(g.m_XAutoDecimals, g.m_XDecimals);
  const QFontMetrics metrics(GraphFont(10), painter.device());
  // Captures s by reference, so each call measures with the format that is set at that moment. The
  // second call below relies on this.
  auto labelWidth = [&] {
    return std::max(metrics.horizontalAdvance(Q(FormatNumber(s.format, s.minimum))),
                    metrics.horizontalAdvance(Q(FormatNumber(s.format, s.maximum))));
  };
  s.step = g.m_XAutoStep ? ChooseTickStep(labelWidth(), plot.width(), s.maximum - s.minimum)
                         : std::atof(g.m_XStep.c_str());
  // The step decides the decimals, and the decimals change the label width. The step is therefore
  // chosen again with the final format, or wider labels could collide.
  if (g.m_XAutoDecimals) {
    s.format = TickFormatOfStep(s.step);
    if (g.m_XAutoStep)
      s.step = ChooseTickStep(labelWidth(), plot.width(), s.maximum - s.minimum);
  }
  SnapRange(s, g.m_XAutoMin, g.m_XAutoMax);
  return s;
}

AxisScale CPlotGraph::YScale(QPainter &painter, const QRect &plot) const {
  const CGraphSetting &g = m_Setting;
  AxisScale s;
  s.minimum = std::atof(g.m_YMin.c_str());
  s.maximum = std::atof(g.m_YMax.c_str());
  if (HasPoints()) {
    double lo = std::numeric_limits<double>::max(), hi = std::numeric_limits<double>::lowest();
    for (const CPlotData &series : m_Set.m_Series)
      for (double y : series.m_Y) {
        lo = std::min(lo, y);
        // Values above 9999 don't stretch the axis, though they still count for the minimum. If no
        // value qualifies, hi keeps its starting value and the configured maximum stays.
        if (y <= 9999)
          hi = std::max(hi, y);
      }
    if (g.m_YAutoMin)
      s.minimum = lo;
    if (g.m_YAutoMax && hi != std::numeric_limits<double>::lowest())
      s.maximum = hi;
  }
  // A scale needs some height: 0 to 0 becomes -1 to 1. Other flat data is extended to zero, so 40
  // to 40 becomes 0 to 40 and -5 to -5 becomes -5 to 0.
  if (s.minimum == 0 && s.maximum == 0) {
    s.minimum = -1, s.maximum = 1;
  } else if (std::fabs(s.maximum - s.minimum) < 0.0001) {
    s.minimum = std::min(s.minimum, 0.0);
    s.maximum = std::max(s.maximum, 0.0);
  }
  // An automatic minimum can lie above a fixed maximum. The range then collapses to zero, which
  // the drawing code handles, instead of turning negative.
  if (s.maximum < s.minimum)
    s.maximum = s.minimum;
  s.format = InitialFormat(g.m_YAutoDecimals, g.m_YDecimals);
  // Y labels are stacked, so their height limits the step, not their width. Decimals don't change
  // the height, so no second pass as in XScale is needed.
  const int height = QFontMetrics(GraphFont(10), painter.device()).height();
  s.step = g.m_YAutoStep ? ChooseTickStep(height, plot.height(), s.maximum - s.minimum)
                         : std::atof(g.m_YStep.c_str());
  if (g.m_YAutoDecimals)
    s.format = TickFormatOfStep(s.step);
  SnapRange(s, g.m_YAutoMin, g.m_YAutoMax);
  return s;
}

bool CPlotGraph::Draw(QPainter &painter, const QRect &r) {
  painter.save();
  painter.setFont(GraphFont(12));
  painter.setPen(Qt::black);
  painter.drawText(QRect(QPoint(r.left(), r.top() + 15), QPoint(r.right(), r.top() + 35)),
                   Qt::AlignHCenter | Qt::AlignTop, Q(m_Set.m_Title));
  const QRect plot = PlotRect(r);
  painter.setBrush(Qt::white);
  painter.drawRect(plot);
  // The white brush is for the plot background. Left in place, it would also fill the circles that
  // DrawSeries draws around the points.
  painter.setBrush(Qt::NoBrush);
  bool drawn = DrawSeries(painter, plot);
  if (!drawn)
    DrawAxes(painter, plot); // an empty history still shows its frame and scales
  else if (m_Setting.m_Legend)
    DrawLegend(painter, plot);
  painter.restore();
  return drawn;
}

bool CPlotGraph::DrawAxes(QPainter &painter, const QRect &plot) {
  const int L = plot.left(), T = plot.top(), R = plot.right(), B = plot.bottom();
  const AxisScale xs = XScale(painter, plot);
  const AxisScale ys = YScale(painter, plot);
  // The caption below moves and rotates the painter. The matching restore() brings back plot
  // coordinates for the series drawn afterwards.
  painter.save();
  const QFont font = GraphFont(10);
  painter.setFont(font);
  const QFontMetrics metrics(font, painter.device());
  const int h = metrics.height();
  painter.setPen(QPen(Qt::black, 1, Qt::SolidLine));

  // A step of 0 would never end the loop. The tiny addition to the limit keeps the last tick when
  // repeated adding lands just above the maximum.
  if (xs.step > 0)
    for (double x = xs.minimum; x < xs.maximum + 0.0000000001; x += xs.step) {
      const int p = Position(x, xs, L, R);
      std::string label;
      // X values are positions in the history, so the whole part of x picks the label of that
      // reading from the first series. Ticks without a label show the number itself.
      const auto index = static_cast<long long>(x);
      if (!m_Set.m_Series.empty() && index >= 0 &&
          index < static_cast<long long>(m_Set.m_Series[0].m_XLabels.size()))
        label = m_Set.m_Series[0].m_XLabels[static_cast<size_t>(index)];
      if (label.empty())
        label = FormatNumber(xs.format, x);
      const int w = LabelWidth(metrics, label);
      painter.drawText(QRect(QPoint(p - w / 2 - 1, B + 7), QPoint(p + w / 2 + 1, B + 7 + 2 * h)),
                       Qt::AlignHCenter | Qt::AlignTop, Q(label));
      painter.drawLine(p, B, p, B - 5);
      if (xs.maximum == xs.minimum)
        break;
    }
  // Placed below two lines of tick text, since the history's labels hold a date and a time line.
  painter.drawText(QRect(QPoint(L, B + 2 * h + 9), QPoint(R, B + 3 * h + 9)),
                   Qt::AlignHCenter | Qt::AlignTop, Q(m_Set.m_XCaption));

  // Collected while the labels are drawn, because the caption must be placed to the left of the
  // widest one.
  int widest = 0;
  if (ys.step > 0)
    for (double y = ys.minimum; y < ys.maximum + 0.0000000001; y += ys.step) {
      const double range = ys.maximum - ys.minimum;
      // Pixels grow downward, so the offset is subtracted from the bottom. For 25 to 60 between
      // pixels 380 and 45, the value 50 is 239 pixels up, at 141.
      const int q = range == 0 ? B : B - static_cast<int>((y - ys.minimum) * (B - T) / range);
      const QString label = Q(FormatNumber(ys.format, y));
      const int w = metrics.horizontalAdvance(label);
      widest = std::max(widest, w);
      painter.drawText(QRect(QPoint(L - w - 7, q - h / 2), QPoint(L - 7, q + h / 2)),
                       Qt::AlignRight | Qt::AlignVCenter, label);
      painter.drawLine(L, q, R, q);
      if (range == 0)
        break;
    }
  const QString caption = Q(m_Set.m_YCaption);
  const int cw = metrics.horizontalAdvance(caption);
  // Moves the origin first and rotates second, so the text runs upward from this point. Starting
  // half its width below the middle centres it on the axis.
  painter.translate(L - h - widest - 15, (T + B) / 2 + cw / 2);
  painter.rotate(-90);
  painter.drawText(QRect(0, 0, cw + 2, h), Qt::AlignLeft | Qt::AlignTop, caption);
  painter.restore();
  return true;
}

bool CPlotGraph::DrawSeries(QPainter &painter, const QRect &plot) {
  // Axes come first so that lines and circles lie on top of the grid.
  DrawAxes(painter, plot);
  if (!HasPoints())
    return false;
  // Computed again from the same data, settings and device as in DrawAxes, so points and ticks
  // agree.
  const AxisScale xs = XScale(painter, plot);
  const AxisScale ys = YScale(painter, plot);
  painter.save();
  // A fixed Y range can leave points outside the plot; clipping keeps them off the title and
  // labels. The extra pixel row leaves room at the bottom edge.
  painter.setClipRect(
      QRect(QPoint(plot.left(), plot.top()), QPoint(plot.right(), plot.bottom() + 1)));
  painter.setRenderHint(QPainter::Antialiasing);
  for (const CPlotData &series : m_Set.m_Series) {
    painter.setPen(QPen(Rgb(series.m_Colour), series.m_LineWidth, Qt::SolidLine));
    QPolygon line;
    // Coordinates without a partner are ignored.
    const size_t n = std::min(series.m_X.size(), series.m_Y.size());
    for (size_t i = 0; i < n; ++i) {
      const int p = Position(series.m_X[i], xs, plot.left(), plot.right());
      const double range = ys.maximum - ys.minimum;
      const int q = range == 0
                        ? plot.bottom()
                        : plot.bottom() - static_cast<int>((series.m_Y[i] - ys.minimum) *
                                                           (plot.bottom() - plot.top()) / range);
      // Each reading gets a circle of its own, so a history with a single point is visible even
      // though it has no line.
      painter.drawEllipse(QRect(QPoint(p - 3, q - 3), QPoint(p + 3, q + 3)));
      line << QPoint(p, q);
    }
    painter.drawPolyline(line);
  }
  painter.restore();
  return true;
}

void CPlotGraph::DrawLegend(QPainter &painter, const QRect &plot) {
  painter.save();
  const QFont font = GraphFont(10);
  painter.setFont(font);
  const QFontMetrics metrics(font, painter.device());
  int widest = 0, height = 0;
  for (size_t i = 0; i < m_Set.m_Series.size(); ++i) {
    widest = std::max(widest, metrics.horizontalAdvance(Q(m_Set.m_Series[i].m_Name)));
    // Each entry takes its text height plus a gap of 5, and the first adds another 5 for the top
    // margin. Two entries of 14 pixels give 24 + 19 = 43.
    height += metrics.height() + (i == 0 ? 10 : 5);
  }
  const int x = plot.right() + 10;
  const int top = (plot.top() + plot.bottom()) / 2 - height / 2;
  painter.setPen(Qt::black);
  // The 35 is made of 30 up to the text, where the sample line goes, and 5 behind it.
  painter.drawRect(x, top, widest + 35, height);
  int y = top + 5;
  for (const CPlotData &series : m_Set.m_Series) {
    painter.setPen(Qt::black);
    // This form of drawText takes the baseline, so the ascent is added to the top of the entry.
    painter.drawText(x + 30, y + metrics.ascent(), Q(series.m_Name));
    painter.setPen(QPen(Rgb(series.m_Colour), series.m_LineWidth));
    painter.drawLine(x + 5, y + metrics.height() / 2, x + 25, y + metrics.height() / 2);
    y += metrics.height() + 5;
  }
  painter.restore();
}

// ---- the history ----

bool LoadTemperatureLog(const std::filesystem::path &file, CGraphPlotSet &set,
                        CGraphSetting &setting) {
  // When the file can't be opened, set and setting stay as they were, so PrepareGraph's default
  // range remains.
  FILE *in = std::fopen(file.c_str(), "r");
  if (!in)
    return false;
  char first[261];
  (void)std::fgets(first, sizeof first, in);
  // The last 8 lines of 24 bytes; a shorter history is read from its start again.
  if (std::fseek(in, -192, SEEK_END) != 0)
    std::fseek(in, 0, SEEK_SET);
  CPlotData series;
  series.m_Colour = 0x9400D3; // RGB 148, 0, 211
  series.m_LineWidth = 2;
  int highest = 0, lowest = 100;
  for (int i = 0; i < 8; ++i) {
    int year, month, day, hour, minute, second, temperature;
    // Reading stops at the first entry without all seven numbers, such as the end of a short
    // history; the readings before it are kept.
    if (std::fscanf(in, "%04d %02d %02d %02d %02d %02d,%d", &year, &month, &day, &hour, &minute,
                    &second, &temperature) != 7)
      break;
    // The position, not the time, is the X value. Readings are evenly spaced whatever time lies
    // between them, and x matches the index into m_XLabels.
    series.m_X.push_back(i);
    series.m_Y.push_back(temperature);
    char label[64];
    std::snprintf(label, sizeof label, "%02d/%02d\n%02d:%02d", month, day, hour, minute);
    series.m_XLabels.emplace_back(label);
    highest = std::max(highest, temperature);
    lowest = std::min(lowest, temperature);
  }
  std::fclose(in);
  int top = 5;
  // Finds the first multiple of 5 strictly above the highest reading, up to 105: 47 gives 50 and
  // 50 gives 55, so the curve doesn't touch the frame.
  while (top <= highest && top < 105)
    top += 5;
  int bottom = 100;
  // The same downward, ending at 0: a lowest reading of 38 gives 35, and 35 gives 30.
  while (bottom >= lowest && bottom > 0)
    bottom -= 5;
  setting.m_YMax = std::to_string(top);
  setting.m_YMin = std::to_string(std::max(bottom, 0));
  // The old series is replaced, so repeated loads don't pile up curves.
  set.m_Series.clear();
  set.m_Series.push_back(std::move(series));
  return true;
}

// ---- view and dialog ----

CGraphView::CGraphView(QWidget *parent) : QWidget(parent) {
  // Without automatic filling, the white set below as the Window colour would not be painted
  // behind the graph.
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, Qt::white);
  setPalette(p);
}

// Stores the source without reading it; the file is opened by the next PrepareGraph.
void CGraphView::SetSource(const std::filesystem::path &file, const std::string &title) {
  m_File = file;
  m_Title = title;
}

// Sets every default again on each call, because the load at the end overwrites the Y range with
// the one from the log.
void CGraphView::PrepareGraph() {
  CGraphSetting &g = m_Setting;
  g.m_XMin = "0", g.m_XMax = "10", g.m_XStep = "1";
  g.m_YMin = "25", g.m_YMax = "60", g.m_YStep = "10";
  // The X ends follow the data, with a fixed step of 1 for one tick per reading. The Y ends are
  // fixed to the texts that the log loader writes, and only the step is automatic.
  g.m_XAutoMin = 1, g.m_XAutoMax = 1, g.m_XAutoStep = 0;
  g.m_YAutoMin = 0, g.m_YAutoMax = 0, g.m_YAutoStep = 1;
  g.m_XDecimals = "0", g.m_YDecimals = "0";
  g.m_XAutoDecimals = 1, g.m_YAutoDecimals = 1;
  g.m_Legend = 0;
  m_PlotSet.m_Title = m_Title;
  m_PlotSet.m_XCaption = "日時";
  m_PlotSet.m_YCaption = "温度";
  // Must come after the defaults, which would otherwise replace the range found in the log. The
  // result isn't needed: on failure the range of 25 to 60 stays.
  LoadTemperatureLog(m_File, m_PlotSet, m_Setting);
}

void CGraphView::paintEvent(QPaintEvent *) {
  // Every repaint reads the log again, so the picture follows the file even without the refresh
  // button.
  PrepareGraph();
  QPainter painter(this);
  painter.setPen(Qt::gray);
  // An outline one pixel wide is drawn one pixel past the rectangle's size, so without the
  // adjustment the right and bottom edges would fall outside the view.
  painter.drawRect(rect().adjusted(0, 0, -1, -1)); // the view's border
  CPlotGraph graph(m_PlotSet, m_Setting);
  graph.Draw(painter, rect());
}

CGraphDlg::CGraphDlg(const std::filesystem::path &file, const std::string &title, QWidget *parent)
    : QDialog(parent) {
  setWindowTitle(QString::fromUtf8("温度グラフ"));
  // The controls are placed at fixed coordinates without a layout, so the size must not change.
  setFixedSize(588, 500);
  m_View = new CGraphView(this);
  m_View->setObjectName("59648"); // the first pane's id, 0xE900
  m_View->SetSource(file, title);
  m_View->setGeometry(12, 12, 564, 436);
  auto *refresh = new QPushButton(QString::fromUtf8("最新情報に更新(&U)"), this);
  refresh->setObjectName("1004");
  refresh->setGeometry(12, 458, 150, 30);
  auto *close = new QPushButton(QString::fromUtf8("閉じる(&C)"), this);
  close->setObjectName("1");
  close->setGeometry(476, 458, 100, 30);
  auto *cancel = new QPushButton(QString::fromUtf8("キャンセル"), this);
  cancel->setObjectName("2");
  // The button is never shown, but it stays connected to reject and can be clicked from code by
  // its id.
  cancel->hide();
  connect(refresh, &QPushButton::clicked, this, &CGraphDlg::OnRefresh);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void CGraphDlg::OnRefresh() {
  m_View->PrepareGraph();
  // Only queues a repaint; the drawing itself happens later in paintEvent.
  m_View->update();
}
