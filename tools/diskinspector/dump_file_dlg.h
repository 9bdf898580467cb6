// SaveDumpFile: the sector dump dialog (dialog 161): the range with two number fields and two
// sliders, text or raw bytes, the file with a browse button, a progress bar and "保存". The
// dump is written on a worker thread; the dialog does not close while it runs.
#pragma once

#include <QDialog>
#include <functional>
#include <string>
#include <thread>

#include "tools/diskinspector/dump_range_model.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSlider;

class SaveDumpFile : public QDialog, private DumpView {
  Q_OBJECT
public:
  SaveDumpFile(int diskNumber, uint32_t bytesPerSector, std::string modelText, uint64_t start,
               uint64_t end, uint64_t highest, QWidget *parent = nullptr);
  ~SaveDumpFile() override;

  const DumpRangeModel &model() const { return model_; }
  // "保存": checks the range and the path, then starts the writer.
  void OnSave();
  // The browse button: proposes the file name and asks for the file.
  void OnBrowse();
  // Whether the writer runs (from "保存" until its end has been handled).
  bool Dumping() const { return worker_.joinable(); }
  // Waits for the writer and handles its end and its queued writes (tests; the window's
  // events do it otherwise).
  void WaitForDump();

  // Where the browse button asks for the file, given the proposed name; a test replaces it.
  // Empty: cancelled.
  std::function<std::string(const std::string &proposed)> chooseFile;

protected:
  // "キャンセル", Esc and the close box: asks to stop a running dump; ends the dialog when idle.
  void reject() override;

private:
  // Writes the model's values into the controls without taking them back.
  void ShowFields();
  void OnWriterEnd();

  // DumpView: the writer's thread; the writes reach the controls on the window's thread.
  void SetProgress(int percent) override;
  void EnableSave(bool enable) override;

  DumpRangeModel model_;
  int diskNumber_;
  uint32_t bytesPerSector_;
  DumpJob job_;
  std::thread worker_;
  bool showing_ = false;

  QLineEdit *startEdit_ = nullptr, *endEdit_ = nullptr, *path_ = nullptr;
  QSlider *startSlider_ = nullptr, *endSlider_ = nullptr;
  QRadioButton *text_ = nullptr, *raw_ = nullptr;
  QProgressBar *progress_ = nullptr;
  QPushButton *save_ = nullptr;
};
