// The temperature graph of the viewer: a small plotting library of the program's own (series,
// captions, axis settings and the drawing of a line graph with QPainter), the reading of a
// drive's temperature history into one series, and the dialog that shows it.
#pragma once

#include <QDialog>
#include <QWidget>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class QPainter;
class QRect;

// One series of points.
class CPlotData {
public:
  virtual ~CPlotData() = default;
  std::vector<double> m_X;
  std::vector<double> m_Y;
  std::string m_Name;
  uint32_t m_Colour = 0; // 0xRRGGBB
  std::vector<std::string> m_XLabels;
  int32_t m_LineWidth = 1;
};

// The series and the captions of one graph.
class CGraphPlotSet {
public:
  virtual ~CGraphPlotSet() = default;
  std::vector<CPlotData> m_Series;
  std::string m_XCaption;
  std::string m_YCaption;
  std::string m_ExtraCaption; // kept, never drawn
  std::string m_Title;
};

// The axis settings; numbers are held as decimal text, as the settings pages edit them.
class CGraphSetting {
public:
  virtual ~CGraphSetting() = default;
  std::string m_XMin = "0", m_XMax = "10", m_XStep = "1";
  std::string m_YMin = "0", m_YMax = "10", m_YStep = "1";
  int m_XAutoMin = 1, m_XAutoMax = 1, m_XAutoStep = 1;
  int m_YAutoMin = 1, m_YAutoMax = 1, m_YAutoStep = 1;
  std::string m_XDecimals = "0", m_YDecimals = "0";
  int m_XAutoDecimals = 1, m_YAutoDecimals = 1;
  int m_Legend = 1;
};

// One axis as drawn: its range, tick step and the printf format of its tick labels.
struct AxisScale {
  double minimum = 0;
  double maximum = 0;
  double step = 1;
  std::string format = "%.0f";
};

// The first of the steps 1, 2, 5 x 10^k (k from -4 upwards) whose tick distance in pixels,
// axis_pixels x step / range truncated, exceeds label_pixels + 10.
double ChooseTickStep(int label_pixels, int axis_pixels, double range);
// "%.<n>f" with n the digits left after the point of the step written with four decimals and
// its trailing zeros removed.
std::string TickFormatOfStep(double step);

class IGraph {
public:
  virtual ~IGraph() = default;
  virtual bool Draw(QPainter &painter, const QRect &rect) = 0;
  virtual bool DrawSeries(QPainter &painter, const QRect &plot) = 0;
  virtual bool DrawAxes(QPainter &painter, const QRect &plot) = 0;
};

// Draws a plot set with its settings; made for one drawing.
class CPlotGraph : public IGraph {
public:
  CPlotGraph(const CGraphPlotSet &set, const CGraphSetting &setting)
      : m_Set(set), m_Setting(setting) {}
  CPlotGraph(const CPlotGraph &) = delete;
  CPlotGraph &operator=(const CPlotGraph &) = delete;
  ~CPlotGraph() override = default;

  bool Draw(QPainter &painter, const QRect &rect) override;
  // False when there is no point to draw (the frame and axes are still drawn by Draw).
  bool DrawSeries(QPainter &painter, const QRect &plot) override;
  bool DrawAxes(QPainter &painter, const QRect &plot) override;

  // The axes' scales for a plot rectangle, with the painter's fonts measuring the labels.
  AxisScale XScale(QPainter &painter, const QRect &plot) const;
  AxisScale YScale(QPainter &painter, const QRect &plot) const;
  // The plot rectangle inside the drawing rectangle.
  QRect PlotRect(const QRect &rect) const;

private:
  bool HasPoints() const;
  void DrawLegend(QPainter &painter, const QRect &plot);

  const CGraphPlotSet &m_Set;
  const CGraphSetting &m_Setting;
};

// Reads the last 8 readings of a "TemperatureLog.dat" into the set's only series and sets the
// Y range around them. A file that does not open leaves the set and the range as they are
// (false).
bool LoadTemperatureLog(const std::filesystem::path &file, CGraphPlotSet &set,
                        CGraphSetting &setting);

// The view that loads and draws the history on every paint.
class CGraphView : public QWidget {
  Q_OBJECT
public:
  explicit CGraphView(QWidget *parent = nullptr);
  void SetSource(const std::filesystem::path &file, const std::string &title);
  // The settings of the temperature graph, the captions and the readings, as a paint makes them.
  void PrepareGraph();
  const CGraphPlotSet &PlotSet() const { return m_PlotSet; }
  const CGraphSetting &Setting() const { return m_Setting; }

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  CGraphPlotSet m_PlotSet;
  CGraphSetting m_Setting;
  std::filesystem::path m_File;
  std::string m_Title;
};

// Dialog 133 "温度グラフ": the view and the refresh and close buttons.
class CGraphDlg : public QDialog {
  Q_OBJECT
public:
  CGraphDlg(const std::filesystem::path &file, const std::string &title, QWidget *parent = nullptr);
  CGraphView *View() const { return m_View; }
  void OnRefresh();

private:
  CGraphView *m_View = nullptr;
};
