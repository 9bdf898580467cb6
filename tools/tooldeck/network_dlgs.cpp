// The launcher's network dialogs.
#include "tools/tooldeck/network_dlgs.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "platform/prompt.h"

namespace {

// Asks the user for network settings and passes them to replaceable functions that do the work.
// CNetworkDriveDlg collects a drive letter, a share and credentials for its mapper, and can fill
// in the share by running CNetworkPathDlg with the same credentials. That browser lists the
// network lazily, one level per expanded tree item, and tells containers from selectable shares by
// the data role on the item. CSetIPAddressDlg checks the typed addresses before it changes its
// settings and hands them to netsh. The network calls run on the calling thread, so the dialogs
// wait for them.
constexpr const char *kCaption = "ToolDeck";
// Role of a tree item that carries a network container's name.
constexpr int kRemoteRole = Qt::UserRole + 1;
// Set on an item once its children have been asked for, so that Expand lists it a single time.
constexpr int kFilledRole = Qt::UserRole + 2;

void Say(const std::string &text, plat::Icon icon = plat::Icon::Warning) {
  plat::message(text, kCaption, icon);
}

QPushButton *Button(const QString &text, const char *id, QWidget *parent) {
  auto *b = new QPushButton(text, parent);
  b->setObjectName(id);
  // Push buttons in a QDialog are auto-default, so Enter could press whichever has the focus; a
  // dialog that wants a default button sets it itself.
  b->setAutoDefault(false);
  return b;
}

QLineEdit *Edit(const char *id, QWidget *parent) {
  auto *e = new QLineEdit(parent);
  e->setObjectName(id);
  return e;
}

} // namespace

std::optional<uint32_t> ParseDottedAddress(const QString &text) {
  const QStringList parts = text.trimmed().split('.');
  if (parts.size() != 4)
    return std::nullopt;
  uint32_t value = 0;
  for (const auto &part : parts) {
    bool ok = false;
    const uint v = part.toUInt(&ok);
    if (!ok || v > 255)
      return std::nullopt;
    // Shifting before adding puts the first part in the highest byte.
    value = (value << 8) | v;
  }
  return value;
}

CNetworkDriveDlg::CNetworkDriveDlg(uint32_t logicalDrives, QWidget *parent) : QDialog(parent) {
  setObjectName("134");
  setWindowTitle(QString::fromUtf8("ネットワークドライブの割り当て"));
  auto *layout = new QVBoxLayout(this);
  auto *driveBox = new QGroupBox(QString::fromUtf8("ドライブの設定"), this);
  auto *dg = new QGridLayout(driveBox);
  drives_ = new QComboBox(driveBox);
  drives_->setObjectName("1004");
  for (const auto &letter : FreeDriveLetters(logicalDrives))
    drives_->addItem(QString::fromStdString(letter));
  // With no free letter the box is disabled, and OnOK takes that as no drive chosen. Otherwise the
  // last letter of the list is preselected.
  if (drives_->count() == 0)
    drives_->setEnabled(false);
  else
    drives_->setCurrentIndex(drives_->count() - 1);
  share_ = Edit("1005", driveBox);
  auto *browse = Button(QString::fromUtf8("参照(&F)"), "1008", driveBox);
  dg->addWidget(new QLabel(QString::fromUtf8("ドライブ"), driveBox), 0, 0);
  dg->addWidget(drives_, 0, 1);
  dg->addWidget(new QLabel(QString::fromUtf8("共有フォルダー名"), driveBox), 1, 0);
  dg->addWidget(share_, 1, 1);
  dg->addWidget(browse, 1, 2);
  layout->addWidget(driveBox);
  auto *userBox = new QGroupBox(QString::fromUtf8("ユーザー情報"), this);
  auto *ug = new QGridLayout(userBox);
  user_ = Edit("1006", userBox);
  password_ = Edit("1007", userBox);
  password_->setEchoMode(QLineEdit::Password);
  ug->addWidget(new QLabel(QString::fromUtf8("ユーザー名"), userBox), 0, 0);
  ug->addWidget(user_, 0, 1);
  ug->addWidget(new QLabel(QString::fromUtf8("パスワード"), userBox), 1, 0);
  ug->addWidget(password_, 1, 1);
  layout->addWidget(userBox);
  auto *row = new QHBoxLayout;
  row->addStretch();
  auto *ok = Button("OK", "1", this);
  ok->setDefault(true);
  auto *cancel = Button(QString::fromUtf8("キャンセル"), "2", this);
  row->addWidget(ok);
  row->addWidget(cancel);
  layout->addLayout(row);
  share_->setMinimumWidth(260);
  connect(browse, &QPushButton::clicked, this, &CNetworkDriveDlg::OnBrowse);
  connect(ok, &QPushButton::clicked, this, &CNetworkDriveDlg::OnOK);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void CNetworkDriveDlg::OnBrowse() {
  CNetworkPathDlg browser({user_->text().toStdString(), password_->text().toStdString()}, lister,
                          this);
  // runBrowser is empty by default, and then the dialog runs modally. Either way a result other
  // than Accepted leaves the share field as it was.
  const int result = runBrowser ? runBrowser(browser) : browser.exec();
  if (result != QDialog::Accepted)
    return;
  QString path = browser.chosenPath();
  // The browser gives "\\SRV\docs\", and the field gets "\\SRV\docs". The test keeps an empty path
  // from being cut.
  if (!path.isEmpty())
    path.chop(1); // the trailing "\"
  share_->setText(path);
}

void CNetworkDriveDlg::OnOK() {
  if (!drives_->isEnabled() || drives_->currentText().isEmpty()) {
    Say("ドライブ名を選択してください。");
    return;
  }
  if (share_->text().isEmpty()) {
    Say("共有フォルダーを選択してください。");
    return;
  }
  // A blank user name is sent as "guest"; the field itself stays blank.
  std::string user = user_->text().toStdString();
  if (user.empty())
    user = "guest";
  QString local = drives_->currentText();
  local.chop(1); // "X:\" -> "X:"
  // The mapper blocks until the share is mounted or has failed, so the wait cursor stands for the
  // whole call.
  setCursor(Qt::WaitCursor);
  const MapOutcome outcome = mapper(local.toStdString(), share_->text().toStdString(),
                                    {user, password_->text().toStdString()});
  unsetCursor();
  if (outcome.ok) {
    const std::string text = "[ " + share_->text().toStdString() + " ]\nを\n[ " +
                             local.toStdString() + " ] ドライブ\nに割り当てました。";
    Say(text, plat::Icon::Info);
    accept();
    return;
  }
  std::string text;
  // The codes are Windows error numbers. Those without a text of their own show the number, so
  // that the user can still report it.
  switch (outcome.code) {
  case 5:
  case 1326:
    text = "ユーザー名またはパスワードが正しくありません。";
    break;
  case 1331:
    text = "このアカウントは無効になっています。";
    break;
  case 1219:
    text = "この共有フォルダーには、別のユーザー名で既に接続されています。";
    break;
  case 1312:
    text = "このユーザーではログオンできません。ユーザー名を確認してください。";
    break;
  default:
    text = "ネットワークドライブの割り当てに失敗しました。(エラー：" +
           std::to_string(outcome.code) + ")";
    break;
  }
  // The mapper's own message, such as a client program's output, follows the general text.
  if (!outcome.message.empty())
    text += "\n\n" + outcome.message;
  Say(text, plat::Icon::Error);
}

CNetworkPathDlg::CNetworkPathDlg(
    ShareCredentials credentials,
    std::function<NetworkListing(std::string_view, const ShareCredentials &)> lister,
    QWidget *parent)
    : QDialog(parent), credentials_(std::move(credentials)), lister_(std::move(lister)) {
  setObjectName("135");
  setWindowTitle(QString::fromUtf8("共有フォルダーの選択"));
  auto *layout = new QVBoxLayout(this);
  auto *prompt = new QLabel(
      QString::fromUtf8("ドライブを割り当てる共有ネットワークフォルダーを選択してください。"),
      this);
  // One line: the prompt is short enough, and a wrapped one broke inside its last word.
  layout->addWidget(prompt);
  tree_ = new QTreeWidget(this);
  tree_->setObjectName("1009");
  tree_->setHeaderHidden(true);
  tree_->setMinimumSize(320, 240);
  layout->addWidget(tree_);
  auto *row = new QHBoxLayout;
  row->addStretch();
  ok_ = Button("OK", "1", this);
  auto *cancel = Button(QString::fromUtf8("キャンセル"), "2", this);
  row->addWidget(ok_);
  row->addWidget(cancel);
  layout->addLayout(row);
  root_ = new QTreeWidgetItem(tree_, {QString::fromUtf8("ネットワーク")});
  // Shows the expand arrow although the item has no children yet; without it the user could not
  // open the item and trigger its listing.
  root_->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  // An empty string is still a valid QVariant, so the root counts as a container and Expand passes
  // its empty name to the lister, which stands for the top level.
  root_->setData(0, kRemoteRole, QString());
  connect(tree_, &QTreeWidget::itemExpanded, this, &CNetworkPathDlg::Expand);
  connect(tree_, &QTreeWidget::currentItemChanged, this, &CNetworkPathDlg::OnSelectionChanged);
  connect(ok_, &QPushButton::clicked, this, &CNetworkPathDlg::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  ok_->setEnabled(false);
  // Has to follow the connections: expanding the root calls Expand, so the first level is listed
  // while the dialog is being built.
  root_->setExpanded(true);
}

void CNetworkPathDlg::Expand(QTreeWidgetItem *item) {
  if (!item || item->data(0, kFilledRole).toBool())
    return;
  // Marked before the listing runs, so a level that failed is not asked for again in this dialog.
  item->setData(0, kFilledRole, true);
  // A network container is listed by its network name; a share or a folder of it by its path.
  const QVariant remote = item->data(0, kRemoteRole);
  // A server gives its stored name, such as "\\SRV". A share has no stored name, so its path
  // "\\SRV\docs\" is built from the tree and then loses its last backslash.
  QString level = remote.isValid() ? remote.toString() : TreeItemPath(item);
  if (!remote.isValid())
    level.chop(1); // the trailing "\"
  setCursor(Qt::WaitCursor);
  const NetworkListing listing = lister_(level.toStdString(), credentials_);
  unsetCursor();
  // An error does not end the method: entries that came with it are still added, and an item left
  // without children loses its arrow below.
  if (listing.error == 5)
    Say("アクセス権限がありません。");
  else if (listing.error == 53)
    Say("ネットワークパスが見つかりません。");
  else if (listing.error != 0 && !listing.message.empty())
    Say(listing.message);
  for (const auto &entry : listing.entries) {
    auto *child = new QTreeWidgetItem(item, {QString::fromStdString(entry.text)});
    // Only containers get the role. Its absence marks a share or folder, for which TreeItemPath
    // uses the item's text and OnSelectionChanged enables OK.
    if (!entry.isShare && !entry.isFolder)
      child->setData(0, kRemoteRole, QString::fromStdString(entry.remoteName));
    child->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  }
  if (item->childCount() == 0)
    item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
  // Making the expanded item current also updates the OK button through OnSelectionChanged.
  tree_->setCurrentItem(item);
}

// Climbs from the item to the nearest container, putting each name in front. For "sub" in share
// "docs" of "\\SRV" the path grows from "sub\" to "docs\sub\" and ends as "\\SRV\docs\sub\". The
// container's name is already complete, so the climb stops there.
QString CNetworkPathDlg::TreeItemPath(QTreeWidgetItem *item) const {
  QString path;
  for (; item; item = item->parent()) {
    const QVariant remote = item->data(0, kRemoteRole);
    if (remote.isValid())
      return remote.toString() + "\\" + path;
    path = item->text(0) + "\\" + path;
  }
  return path;
}

void CNetworkPathDlg::OnSelectionChanged() {
  QTreeWidgetItem *item = tree_->currentItem();
  // A drive can be mapped to a share or a folder in it, not to the network root or a server.
  ok_->setEnabled(item && item != root_ && !item->data(0, kRemoteRole).isValid());
}

// The path is stored before the dialog closes, because OnBrowse reads chosenPath after the dialog
// has ended.
void CNetworkPathDlg::accept() {
  if (QTreeWidgetItem *item = tree_->currentItem())
    chosen_ = TreeItemPath(item);
  QDialog::accept();
}

CSetIPAddressDlg::CSetIPAddressDlg(IpSettings settings, QWidget *parent)
    : QDialog(parent), settings_(settings) {
  setObjectName("142");
  setWindowTitle(QString::fromUtf8("IPアドレスの設定"));
  auto *layout = new QVBoxLayout(this);
  automatic_ = new QRadioButton(QString::fromUtf8("IPアドレスを自動的に取得する(&A)"), this);
  automatic_->setObjectName("1010");
  manual_ = new QRadioButton(QString::fromUtf8("以下のIPアドレスを使用する(&M)"), this);
  manual_->setObjectName("1011");
  // Qt's own exclusion would keep a checked button from being unchecked by code, so it is off and
  // SetStatic keeps exactly one of the two checked.
  automatic_->setAutoExclusive(false);
  manual_->setAutoExclusive(false);
  layout->addWidget(automatic_);
  layout->addWidget(manual_);
  auto *grid = new QGridLayout;
  address_ = Edit("1012", this);
  mask_ = Edit("1014", this);
  gateway_ = Edit("1015", this);
  index_ = Edit("1016", this);
  grid->addWidget(new QLabel(QString::fromUtf8("IPアドレス :"), this), 0, 0);
  grid->addWidget(address_, 0, 1);
  grid->addWidget(new QLabel(QString::fromUtf8("サブネットマスク :"), this), 1, 0);
  grid->addWidget(mask_, 1, 1);
  grid->addWidget(new QLabel(QString::fromUtf8("デフォルトゲートウェイ :"), this), 2, 0);
  grid->addWidget(gateway_, 2, 1);
  grid->addWidget(new QLabel(QString::fromUtf8("インデックス(インターフェース名) :"), this), 3, 0);
  grid->addWidget(index_, 3, 1);
  grid->addWidget(new QLabel(QString::fromUtf8("※通常は 2"), this), 4, 1);
  layout->addLayout(grid);
  auto *row = new QHBoxLayout;
  auto *ipconfig = Button(QString::fromUtf8("現在の構成を確認(&ipconfig)"), "1017", this);
  row->addWidget(ipconfig);
  row->addStretch();
  auto *ok = Button(QString::fromUtf8("設定(&S)"), "1", this);
  auto *cancel = Button(QString::fromUtf8("キャンセル(&C)"), "2", this);
  row->addWidget(ok);
  row->addWidget(cancel);
  layout->addLayout(row);
  index_->setText(QString::number(settings_.index));
  if (settings_.address)
    address_->setText(QString::fromStdString(DottedAddress(settings_.address)));
  if (settings_.mask)
    mask_->setText(QString::fromStdString(DottedAddress(settings_.mask)));
  if (settings_.gateway)
    gateway_->setText(QString::fromStdString(DottedAddress(settings_.gateway)));
  SetStatic(settings_.isStatic);
  // The clicked signal comes from the user and not from setChecked, so SetStatic does not call
  // itself. Clicking the checked button again would uncheck it, and SetStatic sets it back.
  connect(automatic_, &QRadioButton::clicked, this, [this] { SetStatic(false); });
  connect(manual_, &QRadioButton::clicked, this, [this] { SetStatic(true); });
  connect(ok, &QPushButton::clicked, this, &CSetIPAddressDlg::OnOK);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(ipconfig, &QPushButton::clicked, this, &CSetIPAddressDlg::OnIpconfig);
  runCommand = [](std::string_view program, const std::vector<std::string> &args) {
    plat::message(RunNetworkCommand(program, args), kCaption, plat::Icon::Info);
  };
}

void CSetIPAddressDlg::SetStatic(bool isStatic) {
  manual_->setChecked(isStatic);
  automatic_->setChecked(!isStatic);
  // The index field stays enabled, as it is needed in both modes.
  for (auto *field : {address_, mask_, gateway_})
    field->setEnabled(isStatic);
}

void CSetIPAddressDlg::OnOK() {
  const QString indexText = index_->text().trimmed();
  if (indexText.isEmpty()) {
    Say("インデックスを入力してください。");
    return;
  }
  // Works on a copy, so a rejected entry leaves settings_ unchanged. In automatic mode the copy
  // keeps the earlier addresses.
  IpSettings next = settings_;
  next.index = indexText.toInt();
  // A negative index falls back to 2, the value the dialog's note gives as the usual one.
  if (next.index < 0)
    next.index = 2;
  next.isStatic = manual_->isChecked();
  if (next.isStatic) {
    const auto address = ParseDottedAddress(address_->text());
    if (!address) {
      Say("IPアドレスを入力してください。");
      return;
    }
    const auto mask = ParseDottedAddress(mask_->text());
    if (!mask) {
      Say("サブネットマスクを入力してください。");
      return;
    }
    const auto gateway = ParseDottedAddress(gateway_->text());
    if (!gateway) {
      Say("デフォルトゲートウェイを入力してください。");
      return;
    }
    next.address = *address;
    next.mask = *mask;
    next.gateway = *gateway;
  }
  // Stored before the command is built, so settings() agrees with what netsh was given.
  settings_ = next;
  runCommand("netsh", SetAddressArguments(settings_));
  accept();
}

void CSetIPAddressDlg::OnIpconfig() { runCommand("ipconfig.exe", {}); }
