// The wizard's window: page stack, buttons, button states and page order.
#include "duplora/app/wizard/wizard_stack_sheet.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "duplora/app/ui/ui_constants.h"
#include "duplora/app/ui/ui_font.h"
#include "duplora/app/ui/ui_resources.h"
#include "duplora/base/log.h"

namespace {

// The decimal id becomes the object name, so 0x3023 is found as "12323" by findChild.
QPushButton *MakeButton(QWidget *parent, const char *text, int id) {
  auto *button = new QPushButton(QString::fromUtf8(text), parent);
  button->setObjectName(QString::number(id));
  // A dialog's push buttons are auto-default unless told otherwise, and a focused one would then
  // take Enter; SyncButtons alone picks the default.
  button->setAutoDefault(false);
  button->setMinimumWidth(96);
  return button;
}

} // namespace

CWizardStackSheet::CWizardStackSheet(QWidget *parent) : CWizardSheet(parent) {
  setWindowTitle(QString::fromUtf8(kAppTitle));
  setWindowIcon(LoadIconResource(128));
  setWindowFlag(Qt::WindowMinimizeButtonHint, true);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  WizardPropSheetCallback(this, kSheetPreCreate);

  m_Stack = new QStackedWidget(this);
  m_Stack->setObjectName(QStringLiteral("pages"));

  auto *line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);

  m_Back = MakeButton(this, kWizardBackText, kWizardBackId);
  m_Next = MakeButton(this, kWizardNextText, kWizardNextId);
  m_Finish = MakeButton(this, kWizardFinishText, kWizardFinishId);
  m_Cancel = MakeButton(this, kWizardCancelText, kWizardCancelId);
  m_Help = MakeButton(this, "ヘルプ", kWizardHelpId);
  connect(m_Back, &QPushButton::clicked, this, [this] { OnBackClicked(); });
  connect(m_Next, &QPushButton::clicked, this, [this] { OnNextClicked(); });
  connect(m_Finish, &QPushButton::clicked, this, [this] { OnFinishClicked(); });
  connect(m_Cancel, &QPushButton::clicked, this, [this] { OnCancelClicked(); });

  auto *buttons = new QHBoxLayout;
  buttons->setContentsMargins(12, 8, 12, 10);
  buttons->setSpacing(6);
  buttons->addStretch(1);
  buttons->addWidget(m_Back);
  buttons->addWidget(m_Next);
  buttons->addWidget(m_Finish);
  buttons->addSpacing(10);
  buttons->addWidget(m_Cancel);
  buttons->addWidget(m_Help);

  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(m_Stack, 1);
  layout->addWidget(line);
  layout->addLayout(buttons);

  SyncButtons();
}

CWizardStackSheet::~CWizardStackSheet() = default;

// The stack takes ownership of the page. Its index is its place in the order of adding, so pages
// must arrive in the order of kSourceTargetPage, kCopyModePage and kTargetLayoutPage.
void CWizardStackSheet::AddPage(CWizardPage *page) { m_Stack->addWidget(page); }

int CWizardStackSheet::GetPageCount() const { return m_Stack->count(); }

// An index outside the stack, such as the negative one before the first activation, gives null,
// which callers must check.
CWizardPage *CWizardStackSheet::GetPage(int index) const {
  return qobject_cast<CWizardPage *>(m_Stack->widget(index));
}

CWizardPage *CWizardStackSheet::GetActivePage() const { return GetPage(m_Active); }

int CWizardStackSheet::GetActiveIndex() const { return m_Active; }

bool CWizardStackSheet::SetActivePage(int index) {
  CWizardPage *page = GetPage(index);
  if (page == nullptr)
    return false;
  // The page is made current before it hears of it, so what its activation shows (message
  // boxes, a rebuilt layout) has the page in view; a refusal puts the previous page back.
  const int previous = m_Active;
  m_Active = index;
  m_Stack->setCurrentIndex(index);
  if (page->OnSetActive() == 0) {
    m_Active = previous;
    // A refusal of the very first activation has no page to return to, so only the index goes back
    // to negative.
    if (previous >= 0)
      m_Stack->setCurrentIndex(previous);
    return false;
  }
  return true;
}

void CWizardStackSheet::GoBack() {
  const int to = WizardBackPage(m_Active, IsOptionPageShown());
  if (to >= 0)
    SetActivePage(to);
}

void CWizardStackSheet::GoNext() {
  // The preparation runs only when the first page is active and the copy-mode page is skipped; if
  // it answers 0 the result is -1 and the page stays.
  const int to =
      WizardNextPage(m_Active, IsOptionPageShown(), [this] { return PrepareDefaultCopy(); });
  if (to >= 0)
    SetActivePage(to);
}

// Rows build on what earlier ones left in m_View: state 2 after state 3 hides Finish but keeps its
// start text.
void CWizardStackSheet::ApplyButtonState(unsigned state) {
  if (ApplyWizardButtonRow(state, m_View))
    SyncButtons();
}

void CWizardStackSheet::SyncButtons() {
  m_Back->setVisible(m_View.backVisible);
  m_Back->setEnabled(m_View.backEnabled);
  m_Next->setVisible(m_View.nextVisible);
  m_Next->setEnabled(m_View.nextEnabled);
  m_Finish->setVisible(m_View.finishVisible);
  m_Finish->setEnabled(m_View.finishEnabled);
  m_Finish->setText(QString::fromUtf8(m_View.finishText.c_str()));
  m_Help->setVisible(m_View.helpVisible);
  // Enter presses the button that moves on.
  m_Next->setDefault(m_View.nextVisible && m_View.nextEnabled);
  // The rows never leave Next and Finish both shown, so at most one is the default; in state 7
  // neither is, and Enter moves nothing on.
  m_Finish->setDefault(m_View.finishVisible && m_View.finishEnabled);
}

void CWizardStackSheet::OnBackClicked() {
  CWizardPage *page = GetActivePage();
  // Checked here as well because the handler can be called without a click on the button.
  if (page == nullptr || !m_View.backVisible || !m_View.backEnabled)
    return;
  // A page that moves the sheet itself must answer nonzero. m_Active is read after the call, so a
  // page that went from 2 to 1 and answered 0 would land on 0.
  if (page->OnWizardBack() == 0 && m_Active > 0)
    SetActivePage(m_Active - 1);
}

void CWizardStackSheet::OnNextClicked() {
  CWizardPage *page = GetActivePage();
  if (page == nullptr || !m_View.nextVisible || !m_View.nextEnabled)
    return;
  // Zero asks for the plain step to the neighbouring page, which ignores the page-order rules; on
  // the last of three pages 2 + 1 < 3 fails and nothing moves.
  if (page->OnWizardNext() == 0 && m_Active + 1 < GetPageCount())
    SetActivePage(m_Active + 1);
}

void CWizardStackSheet::OnFinishClicked() {
  CWizardPage *page = GetActivePage();
  if (page == nullptr || !m_View.finishVisible || !m_View.finishEnabled)
    return;
  // Zero from the page keeps the window open.
  if (page->OnWizardFinish() != 0)
    done(kWizardFinishId);
}

void CWizardStackSheet::OnCancelClicked() {
  CWizardPage *page = GetActivePage();
  // Without an active page there is nobody to ask, so the sheet closes at once.
  if (page == nullptr || page->OnQueryCancel() != 0)
    done(kIdCancel);
}

// Escape arrives here, so it asks the same question as the Cancel button; done() ends the dialog
// without coming back through reject().
void CWizardStackSheet::reject() { OnCancelClicked(); }

void CWizardStackSheet::showEvent(QShowEvent *event) {
  // Pages must be added before the first show. Later shows keep the current page, but a refused
  // first activation is tried again.
  if (m_Active < 0 && GetPageCount() > 0)
    SetActivePage(0);
  CWizardSheet::showEvent(event);
}
