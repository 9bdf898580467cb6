// duplora-wizard-tour FOLDER: a tour of the copy wizard for the demo. It opens the wizard on the
// machine that DUPLORA_MACHINE names, chooses disk 0 as the source and the next disk as the
// target as a person clicks them, walks through the copy-mode page to the layout page in the
// resize and the custom mode, and saves a picture of the sheet at each step into FOLDER. It never
// presses Finish: nothing is copied and no disk is written.
//
// duplora-wizard-tour --copy default|convert FOLDER: a copy through the wizard of the boot-media
// build as a person makes it, for the demo and the whole-run benchmark, after the program's own
// start-up: disk 0 onto disk 1 in the mode the wizard takes for the target (the short path: a
// resize onto a larger disk, the same sizes onto an equal one), or with the copy-mode page's
// partition-style conversion ticked; then Finish, which runs the copy under its progress window.
// Pictures of the pages go into FOLDER. 0 only when the copy succeeded; 1 when it failed or a
// step could not be taken.
#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "duplora/app/app_startup.h"
#include "duplora/app/diskviews/disk_select_views.h"
#include "duplora/app/ui/message_dlg.h"
#include "duplora/app/ui/progress_dlg.h"
#include "duplora/app/ui/ui_app.h"
#include "duplora/app/ui/ui_font.h"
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

// Disk 0 onto disk 1 in the wizard's mode, with the partition-style conversion when asked; then
// Finish, which returns once the copy's progress window has closed. True when the copy succeeded.
bool Copy(CDuploraWizard &wizard, Tour &tour, bool convert) {
  CDuploraDlg &first = wizard.FirstPage();
  Tour::ClickCard(first.SourceView(), 0);
  Tour::ClickCard(first.TargetView(), 0);
  bool ok = true;
  if (convert) {
    ok = tour.Press(first, QStringLiteral("1054")) && tour.PressButton(kWizardNextId) &&
         tour.On(kCopyModePage) && tour.Press(wizard.OptionPage(), QStringLiteral("1138")) &&
         tour.Picture("copy_convert_mode_page");
  }
  ok = ok && tour.PressButton(kWizardNextId) && tour.On(kTargetLayoutPage) &&
       tour.Picture(convert ? "copy_convert_layout_page" : "copy_layout_page");
  if (!ok)
    return false;
  // The window the program runs the copy under, given here so that its outcome can be read.
  CCProgressDlg progress;
  wizard.LayoutPage().SetCopyRunHost(&progress);
  if (!tour.PressButton(kWizardFinishId))
    return false;
  if (wizard.isVisible()) {
    std::fprintf(stderr, "the wizard did not start the copy (it still shows page %d)\n",
                 wizard.GetActiveIndex());
    return false;
  }
  return progress.RunResult().outcome == CopyOutcome::Completed;
}

int Run(int argc, char **argv) {
  const bool copy = argc == 4 && std::string(argv[1]) == "--copy" &&
                    (std::string(argv[2]) == "default" || std::string(argv[2]) == "convert");
  if (argc != 2 && !copy) {
    std::fprintf(stderr, "usage: %s FOLDER\n       %s --copy default|convert FOLDER\n",
                 argc > 0 ? argv[0] : "duplora-wizard-tour",
                 argc > 0 ? argv[0] : "duplora-wizard-tour");
    return 2;
  }
  // The copy replaces everything on disk 1 without a question anyone answers: only on a sample
  // machine, never on the computer's own disks.
  if (const char *machine = std::getenv("DUPLORA_MACHINE");
      copy && (machine == nullptr || *machine == 0)) {
    std::fprintf(stderr, "%s --copy runs only on a sample machine (set DUPLORA_MACHINE)\n",
                 argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[argc - 1];
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  InitUserInterface(argc, argv);
  if (copy) {
    // The program's own start-up (log, options, the disk model, its checks) runs the wizard,
    // which is walked in place of a person.
    const bool convert = std::string(argv[2]) == "convert";
    bool copied = false;
    AppShell shell;
    shell.createUiFont = [] { CreateUiFont(); };
    shell.showWaitingNote = [](const std::string &text) -> std::function<void()> {
      auto *note = new CMessageDlg();
      note->ShowModeless();
      note->SetMessageText(QString::fromStdString(text));
      return [note] { delete note; };
    };
    shell.runCommandLineCopy = [] { return 1; };
    shell.runWizard = [&] {
      CDuploraWizard wizard;
      wizard.show();
      Tour tour(wizard, folder);
      copied = Copy(wizard, tour, convert);
      return 0;
    };
    theApp.InitInstance({}, shell);
    const int code = theApp.ExitInstance();
    DeleteUiFont();
    return copied && code == 0 ? 0 : 1;
  }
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
