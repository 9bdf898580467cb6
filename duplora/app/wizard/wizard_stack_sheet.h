// CWizardStackSheet: the wizard's window without its pages: the pages on a stack, Back, Next,
// Finish and Cancel below them, the button states of the page state table and the wizard's
// page order. CDuploraWizard adds its three pages and answers the two questions the page order
// asks (is the copy-mode page shown, does the default preparation pass).
#pragma once

#include <vector>

#include "duplora/app/ui/wizard_page.h"
#include "duplora/app/wizard/wizard_buttons.h"

class QPushButton;
class QStackedWidget;

class CWizardStackSheet : public CWizardSheet {
  Q_OBJECT
public:
  explicit CWizardStackSheet(QWidget *parent = nullptr);
  ~CWizardStackSheet() override;

  // Adds a page after the others (the stack owns it from then on).
  void AddPage(CWizardPage *page);
  int GetPageCount() const;
  CWizardPage *GetPage(int index) const;
  CWizardPage *GetActivePage() const;

  // CWizardSheet.
  void GoBack() override;
  void GoNext() override;
  void ApplyButtonState(unsigned state) override;
  int GetActiveIndex() const override;
  bool SetActivePage(int index) override;

  // The buttons as the state table left them.
  const WizardButtonView &ButtonView() const { return m_View; }
  QPushButton *BackButton() const { return m_Back; }
  QPushButton *NextButton() const { return m_Next; }
  QPushButton *FinishButton() const { return m_Finish; }
  QPushButton *CancelButton() const { return m_Cancel; }

  // The button handlers: the active page answers first (Back and Next: 0 takes the default
  // step to the neighbouring page, anything else stays; Finish: nonzero ends the sheet with
  // kWizardFinishId; Cancel: nonzero ends it with kIdCancel).
  void OnBackClicked();
  void OnNextClicked();
  void OnFinishClicked();
  void OnCancelClicked();

protected:
  // Whether the first page asks for the copy-mode page.
  virtual bool IsOptionPageShown() const = 0;
  // The copy-mode decision with the default choices, for the first page's short path.
  virtual int PrepareDefaultCopy() = 0;

  // The first page is activated when the sheet is first shown.
  void showEvent(QShowEvent *event) override;
  // Esc and the close box ask as Cancel does.
  void reject() override;

private:
  void SyncButtons();

  QStackedWidget *m_Stack = nullptr;
  QPushButton *m_Back = nullptr;
  QPushButton *m_Next = nullptr;
  QPushButton *m_Finish = nullptr;
  QPushButton *m_Help = nullptr;
  QPushButton *m_Cancel = nullptr;
  WizardButtonView m_View;
  int m_Active = -1;
};
