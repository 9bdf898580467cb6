// The pages' view of the wizard sheet and the page base.
#include "duplora/app/ui/wizard_page.h"

#include "duplora/app/ui/prompt_bridge.h"
#include "duplora/app/ui/ui_constants.h"
#include "duplora/base/log.h"

CWizardSheet *g_Wizard = nullptr;
unsigned g_WizardButtonState = 0xFFFFFFFFu;

CWizardSheet::CWizardSheet(QWidget *parent) : QDialog(parent) {
  // A new running sheet shows none of the states given to an earlier one.
  if (g_Wizard == nullptr) {
    g_Wizard = this;
    g_WizardButtonState = 0xFFFFFFFFu;
  }
}

CWizardSheet::~CWizardSheet() {
  if (g_Wizard == this)
    g_Wizard = nullptr;
}

void SetWizardButtons(CWizardSheet *sheet, unsigned state) {
  if (state == g_WizardButtonState)
    return;
  g_WizardButtonState = state;
  if (sheet == nullptr || !sheet->HasWindow())
    return;
  sheet->ApplyButtonState(state);
}

void WizardGoBack(CWizardSheet *sheet) {
  if (sheet != nullptr)
    sheet->GoBack();
}

void WizardGoNext(CWizardSheet *sheet) {
  if (sheet != nullptr)
    sheet->GoNext();
}

CWizardPage::CWizardPage(QWidget *parent) : QWidget(parent) {}

int CWizardPage::OnQueryCancel() {
  return UiMessageBox(kQuitQuestionText, kMbYesNo | kMbIconQuestion) == kIdYes ? 1 : 0;
}
