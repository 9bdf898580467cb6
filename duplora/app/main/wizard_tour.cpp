// duplora-wizard-tour FOLDER: a tour of the copy wizard for the demo. It opens the wizard on the
// machine that DUPLORA_MACHINE names, chooses disk 0 as the source and the next disk as the
// target as a person clicks them, walks through the copy-mode page to the layout page in the
// resize and the custom mode, and saves a picture of the sheet at each step into FOLDER. It never
// presses Finish: nothing is copied and no disk is written.
#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <string>

#include "duplora/app/diskviews/disk_select_views.h"
#include "duplora/app/ui/ui_app.h"
#include "duplora/app/wizard/duplora_wizard.h"
#include "duplora/app/wizard/wizard_buttons.h"
#include "duplora/diskmodel/disk_map.h"
#include "platform/main_guard.h"

namespace {

class Tour {
public:
  Tour(CDuploraWizard &wizard, std::filesystem::path folder)
      : wizard_(wizard), folder_(std::move(folder)) {}

  bool Picture(const char *name) {
    QApplication::processEvents();
    const std::filesystem::path file = folder_ / (std::string(name) + ".png");
    if (wizard_.grab().save(QString::fromStdString(file.string())))
      return true;
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    return false;
  }
  // A press of a sheet button or a page control, where a person presses it.
  bool Press(QWidget &where, const QString &id) {
    auto *control = where.findChild<QAbstractButton *>(id);
    if (control == nullptr || !control->isVisible() || !control->isEnabled()) {
      std::fprintf(stderr, "control %s cannot be pressed here\n", qPrintable(id));
      return false;
    }
    QTest::mouseClick(control, Qt::LeftButton, {}, QPoint(8, control->height() / 2));
    return true;
  }
  bool PressButton(int id) { return Press(wizard_, QString::number(id)); }
  bool On(int page) {
    if (wizard_.GetActiveIndex() == page)
      return true;
    std::fprintf(stderr, "the wizard shows page %d, not %d\n", wizard_.GetActiveIndex(), page);
    return false;
  }
  static void ClickCard(CDiskListView *view, int row) {
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                      QPoint(60, (row - view->Rows().m_TopRow) * kDiskCardHeight + 30));
  }

private:
  CDuploraWizard &wizard_;
  std::filesystem::path folder_;
};

int Run(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argc > 0 ? argv[0] : "duplora-wizard-tour");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  InitUserInterface(argc, argv);
  if (!EnumerateDisks() || !RebuildDriveTables()) {
    std::fprintf(stderr, "the machine's disks cannot be read\n");
    return 1;
  }
  CDuploraWizard wizard;
  wizard.show();
  Tour tour(wizard, folder);
  CDuploraDlg &first = wizard.FirstPage();
  bool ok = tour.On(kSourceTargetPage) && tour.Picture("wizard_first_page_empty");
  if (ok) {
    Tour::ClickCard(first.SourceView(), 0);
    Tour::ClickCard(first.TargetView(), 0);
    // Ask for the copy-mode page, which the short path skips.
    ok = tour.Press(first, QStringLiteral("1054")) && tour.Picture("wizard_first_page_filled");
  }
  ok = ok && tour.PressButton(kWizardNextId) && tour.On(kCopyModePage) &&
       tour.Picture("wizard_copy_mode_page_resize");
  ok = ok && tour.PressButton(kWizardNextId) && tour.On(kTargetLayoutPage) &&
       tour.Picture("wizard_layout_page_resize");
  ok = ok && tour.PressButton(kWizardBackId) && tour.On(kCopyModePage) &&
       tour.Press(wizard.OptionPage(), QStringLiteral("1142")) &&
       tour.Picture("wizard_copy_mode_page_custom");
  ok = ok && tour.PressButton(kWizardNextId) && tour.On(kTargetLayoutPage) &&
       tour.Picture("wizard_layout_page_custom");
  wizard.hide();
  return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
