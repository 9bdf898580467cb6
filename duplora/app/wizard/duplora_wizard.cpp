// The copy wizard: its three pages and their order.
#include "duplora/app/wizard/duplora_wizard.h"

#include "duplora/copyrun/add_copy_tasks.h"

CDuploraWizard::CDuploraWizard(QWidget *parent) : CWizardStackSheet(parent) {
  setObjectName(QStringLiteral("DuploraWizard"));
  AddPage(&m_FirstPage);
  AddPage(&m_OptionPage);
  AddPage(&m_LayoutPage);
  // A partition dropped on a gap of the add mode becomes a copy task.
  m_LayoutPage.Model().insertPartition = InsertPartition;
}

// The pages are members: each leaves the page stack as it is destroyed, before the stack goes.
CDuploraWizard::~CDuploraWizard() = default;

bool CDuploraWizard::IsOptionPageShown() const { return m_FirstPage.GetShowOptionPage() != 0; }

int CDuploraWizard::PrepareDefaultCopy() { return m_OptionPage.PrepareDefaultCopy(); }
