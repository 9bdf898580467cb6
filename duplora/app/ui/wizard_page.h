// What the copy wizard's pages need of the sheet that shows them, and the pages' own base.
//
// The pages never move the sheet by themselves: their Back and Next handlers call WizardGoBack
// or WizardGoNext and answer -1, and every activation sets the visible buttons through
// SetWizardButtons. The pages reach the running sheet only through g_Wizard, so a page library
// needs nothing but this header, and a test can hand the pages a sheet of its own.
#pragma once

#include <QDialog>
#include <QWidget>

class CWizardPage;

// The sheet as the pages see it. The real sheet is CDuploraWizard; tests may derive their own.
class CWizardSheet : public QDialog {
  Q_OBJECT
public:
  explicit CWizardSheet(QWidget *parent = nullptr);
  ~CWizardSheet() override;

  // One step back or forward by the wizard's rules (which page follows which).
  virtual void GoBack() = 0;
  virtual void GoNext() = 0;
  // Shows and enables the Back, Next and Finish buttons for a page state 1..8 (any other
  // state changes nothing). Called by SetWizardButtons for a state that differs from the last.
  virtual void ApplyButtonState(unsigned state) = 0;
  // The index of the page shown (0 first); -1 before any page is active.
  virtual int GetActiveIndex() const = 0;
  // Activates the page of `index`: the page's OnSetActive runs and, when it agrees, the page
  // is shown. Answers whether the page of `index` is the active one afterwards.
  virtual bool SetActivePage(int index) = 0;
  // Whether the sheet's window (its buttons) exists yet; a button state given before is only
  // remembered.
  virtual bool HasWindow() const { return true; }
};

// The running sheet; null when no wizard runs. Set by the sheet's constructor when none is
// set (g_WizardButtonState then starts again at -1), cleared by its destructor when it is the
// one set.
extern CWizardSheet *g_Wizard;

// The last state given to SetWizardButtons; -1 (all bits) when the program starts.
extern unsigned g_WizardButtonState;

// When `state` equals g_WizardButtonState nothing happens; otherwise the state is stored and,
// when the sheet has its window, its buttons follow the state's row.
void SetWizardButtons(CWizardSheet *sheet, unsigned state);
// One step back or forward (nothing without a sheet).
void WizardGoBack(CWizardSheet *sheet);
void WizardGoNext(CWizardSheet *sheet);

// "「Sorvane/Duplora」を終了しますか？": every page's question when the wizard is cancelled.
inline constexpr const char *kQuitQuestionText = "「Sorvane/Duplora」を終了しますか？";

// A page of the wizard. The sheet calls these as a property sheet calls its pages:
// OnSetActive when the page is about to be shown (0 refuses the activation), OnWizardBack and
// OnWizardNext for the Back and Next buttons (0: the sheet takes the default step to the
// neighbouring page; -1: stay, the page moved the sheet itself or refused), OnWizardFinish for
// Finish (nonzero: the sheet closes), OnQueryCancel for Cancel and the close box (nonzero: the
// sheet may close).
class CWizardPage : public QWidget {
  Q_OBJECT
public:
  explicit CWizardPage(QWidget *parent = nullptr);

  virtual int OnSetActive() { return 1; }
  virtual long OnWizardBack() { return 0; }
  virtual long OnWizardNext() { return 0; }
  virtual int OnWizardFinish() { return 1; }
  // Asks kQuitQuestionText with the question icon and Yes and No buttons through the prompt
  // layer; 1 for Yes (the sheet closes), 0 for No.
  virtual int OnQueryCancel();
};
