// What the copy progress window decides without drawing: the end of a run (result line,
// shutdown countdown, restart question, stop report), the cancel question, the temporary-file
// limit, and which system pop-ups it answers. The window (CCProgressDlg) supplies the parts
// that touch its controls through the virtual steps; tests drive the model directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "duplora/copyrun/copy_run.h"
#include "duplora/diskmodel/copy_job_record.h" // g_ShutdownAfterCopy

// What the end of a run touches of the application object. The application points these at
// its own fields at start-up; until then the model keeps its own.
struct RunEndContext {
  uint32_t *tempLetterMask = nullptr; // letters the program assigned, removed at the end
  std::string *copyStartTime = nullptr;
  std::string *copyEndTime = nullptr; // "[%Y-%m-%d %H:%M:%S]", written at a successful end
};
void SetRunEndContext(const RunEndContext &context);
RunEndContext GetRunEndContext();

// What the window does after its end handling.
enum class ProgressCloseAction {
  EndOk,     // end the dialog with OK
  EndCancel, // end the dialog with Cancel
  StayOpen,  // the worker still runs: the window stays open
};

// What timer 2 does with a top-level window of that title.
enum class PopupAction { Leave, Close, AnswerNo };

class CProgressEndModel {
public:
  virtual ~CProgressEndModel() = default;

  // The close of the window. finished: the worker has ended and `result` is its outcome;
  // otherwise the user closed the window while the copy runs (the cancel question).
  ProgressCloseAction OnClose(const CopyRunResult &result, bool finished);

  // The cancel question (string 284, Yes/No, No the default). Yes logs the request and sets
  // g_CopyCancelledByUser. Answers true for Yes.
  bool AskCancel();

  // The temporary-file bar's percentage: at 80 or more, while the run is not stopped yet,
  // stops the copy (error code 1), adds and logs the line. Answers true when this call
  // stopped it.
  bool CheckTempFileUsage(int percent);

  // Timer 2's rule for a window title.
  static PopupAction ClassifyPopupTitle(const std::string &title);

  // A run starts: the error boxes shown from now on are the causes its stop report names.
  void MarkRunStart();

  // The protected drive (Windows build): the letter and whether protection runs for it.
  void SetProtectedDrive(char letter);
  void UpdateProtectionState();
  char ProtectedLetter() const { return m_ProtectedLetter.load(); }
  bool ProtectionRunning() const { return m_ProtectionRunning.load(); }

  // The texts of the window.
  static const char *const kCancelQuestion;   // string 284
  static const char *const kRestartQuestion;  // string 162
  static const char *const kCloneModeNotice;  // string 312
  static const char *const kTempFileFullLine; // the temporary file ran full
  static const char *const kVersionLine;      // string 133

protected:
  // Shows the shutdown countdown of `seconds`; kIdOk when it ran out or was accepted,
  // kIdCancel when cancelled. Without a window nobody can cancel it: kIdOk.
  virtual int RunShutdownCountdown(int seconds);
  // Adds a line to the window's message box (the model logs it where the window would).
  virtual void AppendLine(const std::string &line);
  // Sets the copy bar and the temporary-file bar.
  virtual void SetCopyBar(int percent);
  virtual void SetTempFileBar(int percent);
  // The temporary file's timer stops (the limit was reached).
  virtual void StopTempFileTimer() {}
  // Waits `ms` milliseconds of machine time.
  virtual void Wait(uint32_t ms);

private:
  void EndOfSuccess();
  void StopReport(const CopyRunResult &result);
  void DeleteProtectionTempFile();
  void RemoveAssignedLetters();

  // The texts of the error boxes shown since MarkRunStart, each once, in order.
  std::vector<std::string> FailureCauses() const;

  size_t m_PromptMark = 0; // questions asked before the run
  std::atomic<char> m_ProtectedLetter{0};
  std::atomic<bool> m_ProtectionRunning{false};
};
