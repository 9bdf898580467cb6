// CDuploraWizard: the copy wizard, the main window of an interactive run. It owns its three
// pages (source and target disks, copy mode, target layout) and moves between them by the
// first page's choice: the copy-mode page is shown only when the first page asks for it;
// otherwise the copy-mode decision runs with its defaults and the layout page follows.
#pragma once

#include "duplora/app/diskviews/duplora_dlg.h"
#include "duplora/app/layoutpage/hide_partition_copy.h"
#include "duplora/app/wizard/select_option_page.h"
#include "duplora/app/wizard/wizard_stack_sheet.h"

class CDuploraWizard : public CWizardStackSheet {
  Q_OBJECT
public:
  explicit CDuploraWizard(QWidget *parent = nullptr);
  ~CDuploraWizard() override;

  CDuploraDlg &FirstPage() { return m_FirstPage; }
  CSelectOptionPage &OptionPage() { return m_OptionPage; }
  CHidePartitionCopy &LayoutPage() { return m_LayoutPage; }

protected:
  bool IsOptionPageShown() const override;
  int PrepareDefaultCopy() override;

private:
  CDuploraDlg m_FirstPage;
  CSelectOptionPage m_OptionPage;
  CHidePartitionCopy m_LayoutPage;
};
