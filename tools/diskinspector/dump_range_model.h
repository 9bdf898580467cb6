// The sector dump dialog's model: the range chosen with two number fields and two sliders, the
// dump type and the file path with its proposed name, and the checks before a dump starts.
#pragma once

#include <cstdint>
#include <string>

#include "tools/diskinspector/sector_dump.h"

class DumpRangeModel {
public:
  // The viewer's values: the start is the sector shown, the end and the highest its last.
  DumpRangeModel(std::string modelText, uint64_t start, uint64_t end, uint64_t highest);

  uint64_t start() const { return start_; }
  uint64_t end() const { return end_; }
  uint64_t highest() const { return highest_; }
  int startSlider() const { return startSlider_; }
  int endSlider() const { return endSlider_; }
  int32_t dumpType() const { return type_; }
  const std::string &path() const { return path_; }

  // "0～%I64d" with the highest sector (control 1171).
  std::string RangeText() const;
  // A slider's position (0..100) for a sector.
  int SliderPosition(uint64_t sector) const;

  // The start field's text changed: at most the highest; an end below it is raised to it.
  void OnStartText(const std::string &text);
  // The end field's text changed: at most the highest; the start is not touched.
  void OnEndText(const std::string &text);
  // A slider moved to a position 0..100; a slider that passes the other snaps onto it.
  void OnStartSlider(int position);
  void OnEndSlider(int position);
  // "テキスト" or "バイナリ": the type, and ".img" and ".txt" swapped in the path.
  void SetDumpType(int32_t type);
  void SetPath(std::string path) { path_ = std::move(path); }

  // The name the browse button proposes (DumpFileName of the current range and type).
  std::string ProposedName() const;

  // "保存": the box to show when the dump cannot start (the end raised to the start when it
  // lay below it), or empty when it can.
  std::string CheckSave();

private:
  static uint64_t Number(const std::string &text);

  std::string modelText_;
  uint64_t start_, end_, highest_;
  int startSlider_ = 0, endSlider_ = 0;
  int32_t type_ = kDumpText;
  std::string path_;
};
