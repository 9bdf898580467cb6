// The drive encryption window: the list of what to encrypt from "EncryptList.dat" and a walk of
// the drive, then one encryption per entry with the current path and a bar.
#include "duplora/app/exclusion/encrypt_drive_dialog.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "duplora/app/exclusion/exclusion_paths.h"
#include "duplora/app/ui/prompt_bridge.h"
#include "duplora/app/ui/text_progress_ctrl.h"
#include "duplora/app/ui/ui_app.h"
#include "duplora/app/ui/ui_constants.h"
#include "duplora/base/log.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

// Gathers the entries of one drive that a list file selects and hands them one by one to
// m_EncryptFile, showing path and percentage. DoModal arms a timer through OnInitDialog, and
// OnTimer runs RunEncryptionJob on the window's thread and ends the dialog by its answer. The job
// reads the list with ReadEncryptList, collects the drive with walk minus the exclusions, then
// adds the must entries and what lies below them. Paths are collected in m_FileList in capitals,
// which the duplicate check relies on. OnCancel only sets m_Stop, which the job reads between
// entries.
enum class Section { None, Must, Exclude };

// "%NAME%rest": the variable's value with its first character replaced by the drive letter,
// then the rest. The name runs to the last "%" of the line.
std::string ExpandLine(const std::string &line, char letter) {
  // With letter D and a variable SystemRoot holding C:\Windows, %SystemRoot%\Temp becomes
  // D:\Windows\Temp. A line whose only percent sign is the leading one comes back unchanged, and
  // an unset variable leaves just the rest of the line.
  const size_t last = line.find_last_of('%');
  if (line.empty() || line[0] != '%' || last == 0)
    return line;
  const std::string name = line.substr(1, last - 1);
  const char *value = name.empty() ? nullptr : std::getenv(name.c_str());
  std::string expanded = value ? value : "";
  if (!expanded.empty())
    expanded[0] = letter;
  return expanded + line.substr(last + 1);
}

// Wildcard match of one name ('*' any run, '?' one character), case ignored.
bool NameMatches(const std::string &pattern, const std::string &name) {
  const std::string p = plat::text::to_upper_windows(pattern);
  const std::string n = plat::text::to_upper_windows(name);
  // star is the position of the last '*' met and mark the place in the name up to which it has
  // swallowed. On a mismatch the '*' takes one character more and matching resumes behind it. For
  // A*C against ABCC, the '*' first takes nothing, then B, then BC, and the last C matches.
  size_t pi = 0, ni = 0, star = std::string::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ni;
    } else if (star != std::string::npos) {
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  // A trailing '*' may stand for nothing, so LOG* also matches LOG.
  while (pi < p.size() && p[pi] == '*')
    ++pi;
  return pi == p.size();
}

std::string Upper(const std::string &text) { return plat::text::to_upper_windows(text); }

} // namespace

// Fails only when the file cannot be opened, and out is emptied even then. A file without entries
// gives true and two empty lists.
bool ReadEncryptList(const fs::path &file, char letter, EncryptList &out) {
  out = {};
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return false;
  Section section = Section::None;
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    // A UTF-8 byte order mark would keep a section header on the first line from being recognised.
    if (first && line.rfind("\xEF\xBB\xBF", 0) == 0)
      line.erase(0, 3);
    first = false;
    // Binary mode keeps the carriage return of a CRLF ending. It must go before the tests below,
    // which compare whole lines and look for an empty one.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.empty())
      break; // the first empty line ends the list
    if (line == "[Must Files]") {
      section = Section::Must;
      continue;
    }
    if (line == "[Exclude Files]") {
      section = Section::Exclude;
      continue;
    }
    // Lines before the first section header are passed over.
    if (section == Section::None)
      continue;
    std::string entry = line[0] == '%' ? ExpandLine(line, letter) : line;
    if (section == Section::Must) {
      out.Musts.push_back(entry);
    } else {
      entry = Upper(entry);
      // Exclusions are compared as endings in capitals, so the leading '*' is redundant: *.tmp is
      // stored as .TMP. Only one '*' is removed, and wildcards further on are compared literally.
      if (!entry.empty() && entry[0] == '*')
        entry.erase(0, 1);
      out.Exclusions.push_back(entry);
    }
  }
  return true;
}

// Only the path is capitalised here; the exclusions must already be in capitals, as
// ReadEncryptList leaves them. For C:\A\B.TMP, 10 characters long, .TMP is compared from position
// 6. The ending need not start at a name boundary, so LOG also excludes CATALOG. An empty ending
// is skipped, as it would match every path.
bool IsEncryptionExcluded(const std::string &path, const std::vector<std::string> &exclusions) {
  const std::string upper = Upper(path);
  for (const std::string &suffix : exclusions)
    if (!suffix.empty() && upper.size() >= suffix.size() &&
        upper.compare(upper.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  return false;
}

bool FileEncryptionAvailable(std::string *why) {
  // The volumes are served through ntfs-3g, ntfs3, FAT and exFAT drivers and plain folders:
  // none of them can make a file of Windows' encrypting file system, and the platform layer
  // has no other file encryption.
  if (why)
    *why = "the platform has no Windows file encryption (EFS): the volumes it mounts (ntfs-3g, "
           "ntfs3, FAT, exFAT, folders) cannot encrypt files";
  return false;
}

CEncryptDriveDialog::CEncryptDriveDialog(QWidget *parent) : QDialog(parent) {
  setObjectName(QStringLiteral("1002"));
  setWindowTitle(QStringLiteral("システムドライブのファイルを暗号化しています..."));
  m_Path = new QPlainTextEdit(this);
  m_Path->setObjectName(QStringLiteral("1018"));
  m_Path->setReadOnly(true);
  m_Progress = new CTextProgressCtrl(this);
  m_Progress->setObjectName(QStringLiteral("1020"));
  m_Cancel = new QPushButton(QStringLiteral("キャンセル(&C)"), this);
  m_Cancel->setObjectName(QStringLiteral("1023"));
  connect(m_Cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(m_Path, 1);
  layout->addWidget(m_Progress);
  auto *row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(m_Cancel);
  layout->addLayout(row);
  resize(420, 170);
  m_Timer = new QTimer(this);
  // Single shot, because the job handles events while it runs and a repeated timeout could start
  // it again inside itself.
  m_Timer->setSingleShot(true);
  connect(m_Timer, &QTimer::timeout, this, [this] { OnTimer(1); });
}

const char *CEncryptDriveDialog::FailureText() {
  return "システムドライブの暗号化に失敗しました。";
}

const char *CEncryptDriveDialog::UnavailableText() {
  return "この環境ではファイルの暗号化 (EFS) を使用できません。";
}

void CEncryptDriveDialog::OnInitDialog() {
  // Clears a stop left by an earlier run, which would otherwise end the loop before its first
  // entry.
  m_Stop = 0;
  m_Progress->SetShowText(1);
  m_Progress->SetWindowText(QString());
  m_Progress->SetRange(0, 100);
  m_Progress->SetPos(0);
  // The job blocks the window's thread, so it starts from the event loop that exec() enters, after
  // the dialog has been shown.
  m_Timer->start(ScaledTimerInterval(500));
}

int CEncryptDriveDialog::DoModal() {
  OnInitDialog();
  return exec();
}

int CEncryptDriveDialog::ProgressPos() const { return m_Progress->GetPos(); }

int CEncryptDriveDialog::OnTimer(int id) {
  if (id != 1)
    return 0;
  m_Timer->stop();
  if (RunEncryptionJob(m_DriveLetter)) {
    done(kIdOk);
    return kIdOk;
  }
  std::string text = FailureText();
  if (m_Unavailable)
    text += std::string("\n") + UnavailableText();
  UiMessageBox(text, kMbOk);
  m_Stop = 1;
  done(kIdCancel);
  return kIdCancel;
}

void CEncryptDriveDialog::OnCancel() {
  // The second button, No, is the default, so pressing Enter by accident does not stop the job.
  if (UiMessageBox("システムドライブの暗号化を中止しますか？",
                   kMbYesNo | kMbIconQuestion | kMbDefButton2) == kIdYes)
    m_Stop = 1;
}

// Escape and the window's close button end up here. QDialog's own reject is not called, so the
// dialog stays open while the job is still using it.
void CEncryptDriveDialog::reject() { OnCancel(); }

void CEncryptDriveDialog::addUnique(const std::string &path) {
  // Compares exactly, so callers pass paths in capitals.
  for (const std::string &p : m_FileList)
    if (p == path)
      return;
  m_FileList.push_back(path);
}

// folder must end in a backslash, since names are appended directly. Each folder is listed before
// its contents, and an excluded one is left out with everything below it. A folder that cannot be
// opened adds no contents.
void CEncryptDriveDialog::walk(const std::string &folder,
                               const std::vector<std::string> &exclusions) {
  auto host = plat::fs::host_path(folder, plat::fs::Access::Read);
  if (!host.ok())
    return;
  std::error_code ec;
  for (const fs::directory_entry &e :
       HostFolderEntries(host.value()).value_or(std::vector<fs::directory_entry>{})) {
    const fs::file_status status = e.symlink_status(ec);
    // Links are not followed: one could lead out of the drive or back to a folder above and never
    // end.
    if (ec || fs::is_symlink(status))
      continue;
    const std::string path = Upper(folder + e.path().filename().string());
    if (IsEncryptionExcluded(path, exclusions))
      continue;
    m_FileList.push_back(path);
    if (fs::is_directory(status))
      walk(path + "\\", exclusions);
  }
}

// Unlike walk, takes folder without a trailing backslash and applies no exclusions, so a must
// folder brings in all it holds except links. walk may have listed some of it already, hence
// addUnique.
void CEncryptDriveDialog::addBelow(const std::string &folder) {
  auto host = plat::fs::host_path(folder, plat::fs::Access::Read);
  if (!host.ok())
    return;
  std::error_code ec;
  for (const fs::directory_entry &e :
       HostFolderEntries(host.value()).value_or(std::vector<fs::directory_entry>{})) {
    const fs::file_status status = e.symlink_status(ec);
    if (ec || fs::is_symlink(status))
      continue;
    const std::string path = Upper(folder + "\\" + e.path().filename().string());
    addUnique(path);
    if (fs::is_directory(status))
      addBelow(path);
  }
}

bool CEncryptDriveDialog::RunEncryptionJob(char letter) {
  m_Unavailable = false;
  m_FileList.clear();
  const fs::path listFile = plat::bin_dir() / "EncryptList.dat";
  EncryptList list;
  if (!ReadEncryptList(listFile, letter, list)) {
    WriteLog(4, "CEncryptDriveDialog: EncryptList.dat を読み込めません。");
    return false;
  }
  std::string why;
  // A set m_EncryptFile takes the place of the platform check. This return comes before the drive
  // is walked, so nothing has been collected yet.
  if (!m_EncryptFile && !FileEncryptionAvailable(&why)) {
    WriteLog(4, "CEncryptDriveDialog: %s", why.c_str());
    m_Unavailable = true;
    return false;
  }
  const char lower =
      static_cast<char>(letter >= 'A' && letter <= 'Z' ? letter - 'A' + 'a' : letter);
  // For C the walk starts at c:\, but walk capitalises each path it adds, so the results compare
  // equal to the must entries below.
  walk(std::string{lower, ':', '\\'}, list.Exclusions);
  for (const std::string &must : list.Musts) {
    // The entry the line names: the first match of a wildcard name in its folder.
    std::string path = must;
    while (path.size() > 3 && path.back() == '\\')
      path.pop_back();
    const size_t cut = path.find_last_of('\\');
    // Searching from the last backslash means a wildcard is expanded only in the final name, not
    // in a folder above it.
    if (cut != std::string::npos && path.find_first_of("*?", cut) != std::string::npos) {
      auto folder = plat::fs::host_path(path.substr(0, cut + 1), plat::fs::Access::Read);
      std::string found;
      std::error_code ec;
      std::vector<std::string> names;
      if (folder.ok())
        for (const fs::directory_entry &e :
             HostFolderEntries(folder.value()).value_or(std::vector<fs::directory_entry>{}))
          if (!e.is_symlink(ec) && NameMatches(path.substr(cut + 1), e.path().filename().string()))
            names.push_back(e.path().filename().string());
      // Directory order is not fixed; sorting makes the chosen match the same on each run over the
      // same folder.
      std::sort(names.begin(), names.end());
      if (names.empty())
        continue;
      path = path.substr(0, cut + 1) + names.front();
    }
    auto host = plat::fs::host_path(path, plat::fs::Access::Entry);
    std::error_code ec;
    if (!host.ok())
      continue;
    const fs::file_status status = fs::symlink_status(host.value(), ec);
    // A must entry that does not exist or is a link is passed over without failing the job.
    if (ec || !fs::exists(status) || fs::is_symlink(status))
      continue;
    addUnique(Upper(path));
    if (fs::is_directory(status))
      addBelow(Upper(path));
  }
  const size_t n = m_FileList.size();
  // With an empty list the body does not run, so the division by n below cannot meet zero.
  for (size_t i = 0; i < n && m_Stop.load() == 0; ++i) {
    m_Path->setPlainText(QString::fromStdString(m_FileList[i]));
    if (m_EncryptFile)
      m_EncryptFile(m_FileList[i]); // its answer is not used: a folder so marked still counts
    // Lets the window repaint and a click on Cancel reach OnCancel; both share this thread with
    // the loop.
    QApplication::processEvents();
    // Uses the index of the current entry: with 8 entries the bar goes 0, 12, 25 and ends at 87.
    m_Progress->SetPos(static_cast<int>(std::min<size_t>(100, i * 100 / n)));
  }
  return true;
}
