// The launcher's network dialogs: CNetworkDriveDlg maps a shared folder to a free drive letter,
// CNetworkPathDlg browses the network for a share, CSetIPAddressDlg sets an interface's
// address through netsh.
#pragma once

#include <QDialog>
#include <functional>

#include "tools/tooldeck/launcher_commands.h"
#include "tools/tooldeck/network_share.h"

class QComboBox;
class QLineEdit;
class QTreeWidget;
class QTreeWidgetItem;
class QRadioButton;
class QPushButton;

class CNetworkDriveDlg : public QDialog {
  Q_OBJECT
public:
  // `logicalDrives`: the machine's drive mask (bit 0 = A:).
  explicit CNetworkDriveDlg(uint32_t logicalDrives, QWidget *parent = nullptr);
  // Browse (1008): runs the share browser with the typed credentials.
  void OnBrowse();
  // OK: checks the entries and maps the share; the dialog closes only on success.
  void OnOK();
  // How the share is mapped; tests replace it.
  std::function<MapOutcome(std::string_view, std::string_view, const ShareCredentials &)> mapper =
      MapNetworkDrive;
  // How the browser lists a level; tests replace it.
  std::function<NetworkListing(std::string_view, const ShareCredentials &)> lister =
      EnumerateNetworkLevel;
  // How the browser dialog runs (modal by default); tests drive it instead.
  std::function<int(class CNetworkPathDlg &)> runBrowser;

private:
  QComboBox *drives_;
  QLineEdit *share_, *user_, *password_;
};

class CNetworkPathDlg : public QDialog {
  Q_OBJECT
public:
  CNetworkPathDlg(ShareCredentials credentials,
                  std::function<NetworkListing(std::string_view, const ShareCredentials &)> lister,
                  QWidget *parent = nullptr);
  // Fills an item's children once (the root: the servers; a server: its shares).
  void Expand(QTreeWidgetItem *item);
  // "\\server\share\folder\" of an item.
  QString TreeItemPath(QTreeWidgetItem *item) const;
  QString chosenPath() const { return chosen_; }
  QTreeWidget *tree() const { return tree_; }
  QTreeWidgetItem *root() const { return root_; }
  void accept() override;

private:
  void OnSelectionChanged();
  ShareCredentials credentials_;
  std::function<NetworkListing(std::string_view, const ShareCredentials &)> lister_;
  QTreeWidget *tree_;
  QTreeWidgetItem *root_;
  QPushButton *ok_;
  QString chosen_;
};

class CSetIPAddressDlg : public QDialog {
  Q_OBJECT
public:
  explicit CSetIPAddressDlg(IpSettings settings, QWidget *parent = nullptr);
  // OK ("設定(&S)"): checks the entries, runs netsh and closes.
  void OnOK();
  // "現在の構成を確認(&ipconfig)".
  void OnIpconfig();
  const IpSettings &settings() const { return settings_; }
  // Runs a network command and shows what it printed; tests replace it.
  std::function<void(std::string_view, const std::vector<std::string> &)> runCommand;
  void SetStatic(bool isStatic);

private:
  IpSettings settings_;
  QRadioButton *automatic_, *manual_;
  QLineEdit *address_, *mask_, *gateway_, *index_;
};

// "a.b.c.d" typed into an address field: the 32-bit value, first field highest; nullopt when
// the field is blank or not an address.
std::optional<uint32_t> ParseDottedAddress(const QString &text);
