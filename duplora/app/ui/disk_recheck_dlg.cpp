// The question to restart and check the source drives again.
#include "duplora/app/ui/disk_recheck_dlg.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "duplora/app/ui/prompt_bridge.h"
#include "duplora/app/ui/ui_app.h"
#include "duplora/app/ui/ui_constants.h"
#include "duplora/app/ui/ui_resources.h"
#include "duplora/base/log.h"

namespace {
// The template's size in dialog units.
constexpr int kWidthUnits = 259;
constexpr int kHeightUnits = 145;
} // namespace

// Builds the prompt in code, with the control numbers as object names. The font is set first
// because the fixed size at the end is converted from dialog units with it.
CDiskReCheck::CDiskReCheck(QWidget *parent) : QDialog(parent) {
  setObjectName(QStringLiteral("150"));
  setWindowTitle(QString::fromUtf8(kAppTitle));
  QFont dialogFont(QStringLiteral("ＭＳ Ｐゴシック"));
  dialogFont.setPointSize(9);
  setFont(dialogFont);

  auto *icon = new QLabel(this);
  icon->setObjectName(QStringLiteral("icon151"));
  icon->setPixmap(LoadIconResource(151).pixmap(32, 32));
  icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  icon->setFixedWidth(40);

  m_Text = new QLabel(this);
  m_Text->setObjectName(QStringLiteral("1025"));
  m_Text->setWordWrap(true);
  m_Text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // An ignored width hint keeps a long message from asking for more room than the fixed dialog
  // has.
  m_Text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);

  auto *group = new QGroupBox(this);
  m_Check = new QCheckBox(QStringLiteral("/R オプションを付けてCHKDSKを行う(&R)"), group);
  m_Check->setObjectName(QStringLiteral("1026"));
  auto *note = new QLabel(
      QStringLiteral("より詳細にディスクの検査をしますが、検査に時間がかかります。"), group);
  note->setObjectName(QStringLiteral("recheckNote"));
  note->setWordWrap(true);
  note->setContentsMargins(20, 0, 0, 0);
  auto *groupLayout = new QVBoxLayout(group);
  groupLayout->setContentsMargins(8, 4, 8, 6);
  groupLayout->setSpacing(2);
  groupLayout->addWidget(m_Check);
  groupLayout->addWidget(note);
  // The clicked signal comes from the user's action and not from setChecked, so filling the
  // controls in UpdateData(0) does not trigger a read back.
  connect(m_Check, &QCheckBox::clicked, this, [this] { OnThoroughCheckClicked(); });

  auto *yes = new QPushButton(QStringLiteral("はい(&Y)"), this);
  yes->setObjectName(QString::number(kIdOk));
  yes->setDefault(true);
  auto *no = new QPushButton(QStringLiteral("いいえ(&N)"), this);
  no->setObjectName(QString::number(kIdCancel));
  connect(yes, &QPushButton::clicked, this, [this] { done(kIdOk); });
  connect(no, &QPushButton::clicked, this, [this] { done(kIdCancel); });

  auto *top = new QHBoxLayout;
  top->addWidget(icon);
  top->addWidget(m_Text, 1);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(yes);
  buttons->addWidget(no);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->addLayout(top, 1);
  layout->addWidget(group);
  layout->addLayout(buttons);

  // The prompt keeps its size: a long text wraps inside control 1025.
  setFixedSize(DialogUnitsToPixels(font(), kWidthUnits, kHeightUnits));
}

// Non-zero copies the controls into the members, zero copies the members into the controls.
// Calling it with the wrong direction overwrites the newer side.
void CDiskReCheck::UpdateData(int save) {
  if (save) {
    m_MessageText = m_Text->text();
    m_ThoroughCheck = m_Check->isChecked() ? 1 : 0;
  } else {
    m_Text->setText(m_MessageText);
    m_Check->setChecked(m_ThoroughCheck != 0);
  }
}

// Keeps m_ThoroughCheck current at each click. Neither button calls UpdateData, so the caller's
// value after DoModal depends on this.
void CDiskReCheck::OnThoroughCheckClicked() { UpdateData(1); }

// m_MessageText and m_ThoroughCheck must be set before the call, since they are loaded into the
// controls first. The same text goes into the question handed to AskWithDialog along with the
// function that runs the dialog.
int CDiskReCheck::DoModal() {
  UpdateData(0);
  plat::Question question;
  question.text = m_MessageText.toStdString();
  question.caption = kAppTitle;
  question.buttons = plat::Buttons::YesNo;
  question.icon = plat::Icon::Warning;
  question.default_answer = plat::Answer::Yes;
  // Any dialog result other than kIdOk counts as No, so the caller receives only kIdOk or
  // kIdCancel.
  const plat::Answer answer = AskWithDialog(
      question, [this] { return exec() == kIdOk ? plat::Answer::Yes : plat::Answer::No; });
  return answer == plat::Answer::Yes ? kIdOk : kIdCancel;
}
