// The tick rules of the exclusion tree: what a click on a folder or a row does to the folder,
// its contents and its parents, and the list of paths the choice leaves out.
#include "duplora/app/exclusion/exclude_tree_model.h"

#include <algorithm>

#include "platform/text.h"

namespace {

// Keeps the tick choice in two places: each folder's state sits in its tree item, while files and
// junctions, which have no item, are recorded by (folder path, name) in m_ExcludedEntries. A
// change is pushed down with SetDescendantStates and then carried up to the root with
// UpdateParentStates, which recomputes each parent from its subfolders and files. Folders load on
// demand and take over their parent's state, so the tree can be changed without reading the whole
// disk. m_Rows is a copy of the selected folder's states, refilled by ShowFolder. m_DriveRoots has
// to be filled before BuildDriveTree, which creates the root that everything else hangs from.
constexpr const char *kRootText = "絞り込み可能なドライブ";

// A junction to a folder counts as a file here: it gets no tree item, so its tick can only be kept
// in the entry sets.
bool IsFileLike(const FolderEntry &entry) { return !entry.directory || entry.reparse; }

} // namespace

// The source is held by reference and must outlive the model. There is no root item until
// BuildDriveTree or Reset runs.
CExcludeTreeModel::CExcludeTreeModel(CFolderSource &source) : m_Source(source) {}

// Climbs to just below the root item, then joins the names from the top down. A drive's text
// already ends in a backslash and gets no second one: "C:\", "Users" gives "C:\Users\". The root
// and null both give "".
std::string CExcludeTreeModel::ItemPath(const ExcludeTreeItem *item) {
  std::vector<const ExcludeTreeItem *> chain;
  for (const ExcludeTreeItem *at = item; at && !(at->data & kItemRoot); at = at->parent)
    chain.push_back(at);
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    path += (*it)->text;
    if (path.empty() || path.back() != '\\')
      path += '\\';
  }
  return path;
}

ExcludeTreeItem *CExcludeTreeModel::ChildNamed(const ExcludeTreeItem *item,
                                               const std::string &name) {
  if (!item)
    return nullptr;
  for (const auto &child : item->children)
    if (child->text == name)
      return child.get();
  return nullptr;
}

// Replacing the root destroys every old item, so item pointers obtained earlier are invalid
// afterwards. m_Selected is one of them until ShowFolder sets it again at the end.
void CExcludeTreeModel::BuildDriveTree() {
  m_Rows.clear();
  m_Root = std::make_unique<ExcludeTreeItem>();
  m_Root->text = kRootText;
  // The root must count as loaded from the start; otherwise EnsureLoaded would clear the drives
  // added below and try to list the path "".
  m_Root->data = kItemLoaded | kItemRoot;
  for (const std::string &root : m_DriveRoots) {
    if (root.empty() || m_Source.IsRemovableDrive(root[0]))
      continue;
    auto drive = std::make_unique<ExcludeTreeItem>();
    drive->text = root;
    drive->data = kItemFolder;
    drive->parent = m_Root.get();
    drive->hasEntries = m_Source.HasEntries(root);
    m_Root->children.push_back(std::move(drive));
  }
  m_Root->hasEntries = !m_Root->children.empty();
  ShowFolder(m_Root.get());
}

void CExcludeTreeModel::EnsureLoaded(ExcludeTreeItem *item) {
  if (!item || (item->data & kItemLoaded))
    return;
  item->children.clear();
  const std::string path = ItemPath(item);
  if (auto entries = m_Source.ListFolder(path)) {
    for (const FolderEntry &entry : *entries) {
      if (!entry.directory || entry.reparse)
        continue;
      auto child = std::make_unique<ExcludeTreeItem>();
      child->text = entry.name;
      child->data = kItemFolder;
      child->hidden = (entry.attributes & kFileHidden) != 0;
      child->parent = item;
      child->hasEntries = m_Source.HasEntries(path + entry.name + "\\");
      item->children.push_back(std::move(child));
    }
  }
  // The states set while this folder was still unloaded reach its subfolders here: unticking a
  // folder and opening it later shows its subfolders unticked too.
  for (auto &child : item->children)
    SetDescendantStates(child.get(), item->state);
  item->hasEntries = item->hasEntries || !item->children.empty();
  // Set even when the listing failed, so such a folder stays without children and is not tried
  // again until the tree is rebuilt.
  item->data |= kItemLoaded;
}

// A wholly ticked or unticked folder decides for all its rows; only a partly ticked one needs the
// child's own state. A folder on disk that has no item, such as one created after loading, counts
// as ticked.
int CExcludeTreeModel::RowStateFromTree(const ExcludeTreeItem *folder,
                                        const std::string &name) const {
  if (folder->state != kPartly)
    return folder->state;
  const ExcludeTreeItem *child = ChildNamed(folder, name);
  return child ? child->state : kTicked;
}

void CExcludeTreeModel::ShowFolder(ExcludeTreeItem *item) {
  if (!item)
    return;
  EnsureLoaded(item);
  // The selection moves before the folder is listed, so a folder that cannot be read ends up
  // selected with no rows.
  m_Selected = item;
  m_Rows.clear();
  if (item->data & kItemRoot) {
    m_ShowsDrives = true;
    for (const std::string &root : m_DriveRoots) {
      // The same filter as in BuildDriveTree, so the drive rows match the root's children by name.
      if (root.empty() || m_Source.IsRemovableDrive(root[0]))
        continue;
      ExcludeListRow row;
      row.kind = kRowDrive;
      row.number = static_cast<int>(m_Rows.size());
      row.name = root;
      row.entry.name = root;
      row.entry.directory = true;
      row.state = RowStateFromTree(item, root);
      m_Rows.push_back(std::move(row));
    }
    return;
  }
  m_ShowsDrives = false;
  const std::string folder = ItemPath(item);
  auto entries = m_Source.ListFolder(folder);
  if (!entries)
    return;
  // A file or junction of a partly ticked folder is unticked when it was unticked by itself;
  // otherwise it follows its folder.
  auto fileState = [&](const std::string &name) {
    if (item->state != kPartly)
      return item->state;
    return m_ExcludedEntries.count({folder, name}) ? kUnticked : kTicked;
  };
  // The first pass takes directories and the second the rest. Junctions to folders are listed
  // among the folders but are still kRowFile, so they cannot be opened and their tick comes from
  // m_ExcludedEntries.
  for (int pass = 0; pass < 2; ++pass) {
    for (const FolderEntry &entry : *entries) {
      const bool folderRow = entry.directory && !entry.reparse;
      if ((pass == 0) != entry.directory)
        continue;
      ExcludeListRow row;
      row.kind = folderRow ? kRowFolder : kRowFile;
      row.number = static_cast<int>(m_Rows.size());
      row.name = entry.name;
      row.entry = entry;
      row.state = folderRow ? RowStateFromTree(item, entry.name) : fileState(entry.name);
      m_Rows.push_back(std::move(row));
    }
  }
}

// Reaches only the items loaded so far; EnsureLoaded passes the state on to the others when they
// are loaded.
void CExcludeTreeModel::SetDescendantStates(ExcludeTreeItem *item, int state) {
  if (!item)
    return;
  item->state = state;
  for (auto &child : item->children)
    SetDescendantStates(child.get(), state);
}

void CExcludeTreeModel::RemoveEntriesOf(std::set<FolderEntryKey> &set, const std::string &folder) {
  for (auto it = set.lower_bound({folder, std::string()}); it != set.end() && it->first == folder;)
    it = set.erase(it);
}

// The set is sorted by folder path, so all paths with this prefix lie next to each other. The
// trailing backslash keeps "C:\a\" from matching "C:\ab\". The root's "" is a prefix of every path
// and empties the set.
void CExcludeTreeModel::RemoveEntriesBelow(std::set<FolderEntryKey> &set,
                                           const std::string &folder) {
  for (auto it = set.lower_bound({folder, std::string()});
       it != set.end() && it->first.compare(0, folder.size(), folder) == 0;)
    it = set.erase(it);
}

void CExcludeTreeModel::ClickTreeState(ExcludeTreeItem *item) {
  if (!item)
    return;
  // Entries unticked one by one below the folder give way to the folder's new state.
  RemoveEntriesBelow(m_ExcludedEntries, ItemPath(item));
  const int state = item->state == kTicked ? kUnticked : kTicked;
  SetDescendantStates(item, state);
  UpdateParentStates(item, state);
  // When the item is already shown, its rows can simply take the new state, as everything below it
  // now has the same one. Otherwise ShowFolder selects it and builds rows from the updated tree.
  if (item == m_Selected) {
    for (ExcludeListRow &row : m_Rows)
      row.state = state;
  } else {
    ShowFolder(item);
  }
}

bool CExcludeTreeModel::ToggleSelectedBySpace() {
  ExcludeTreeItem *item = m_Selected;
  if (!item || item->state == kPartly)
    return false;
  const int state = item->state == kTicked ? kUnticked : kTicked;
  RemoveEntriesBelow(m_ExcludedEntries, ItemPath(item));
  SetDescendantStates(item, state);
  UpdateParentStates(item, state);
  // The folder is now uniform, so every row shares its state and no new listing is needed.
  for (ExcludeListRow &row : m_Rows)
    row.state = state;
  return true;
}

// Works out the folder's state from the rows as they will be after the click, then writes the
// result to the entry set, the clicked subfolder and the parents. With three rows, two of them
// unticked, clicking the ticked one gives 1 + 2 = 3 unticked, so the whole folder becomes
// unticked. Had only one other been unticked, the count would be 2 and the folder partly ticked.
void CExcludeTreeModel::ClickRowState(int index) {
  if (!m_Selected || index < 0 || index >= static_cast<int>(m_Rows.size()))
    return;
  ExcludeListRow &clicked = m_Rows[static_cast<size_t>(index)];
  const int before = clicked.state;
  const std::string folder = ItemPath(m_Selected);
  // The rows that will be unticked.
  int unticked = before == kTicked ? 1 : 0;
  for (size_t i = 0; i < m_Rows.size(); ++i)
    if (static_cast<int>(i) != index && m_Rows[i].state == kUnticked)
      ++unticked;

  // The folder's entries are rebuilt from the rows. A wholly unticked folder needs none, because
  // its own state covers its files. Unticked subfolders are not inserted either, since their items
  // hold that state.
  RemoveEntriesOf(m_ExcludedEntries, folder);
  int rowState = 0;
  int folderState = 0;
  if (unticked == static_cast<int>(m_Rows.size())) {
    rowState = kUnticked;
    folderState = kUnticked;
  } else {
    for (size_t i = 0; i < m_Rows.size(); ++i)
      if (static_cast<int>(i) != index && m_Rows[i].kind == kRowFile &&
          m_Rows[i].state == kUnticked)
        m_ExcludedEntries.insert({folder, m_Rows[i].name});
    rowState = before == kTicked ? kUnticked : kTicked;
    folderState = unticked > 0 ? kPartly : kTicked;
    if (before == kTicked && clicked.kind == kRowFile)
      m_ExcludedEntries.insert({folder, clicked.name});
  }
  // Must come before the check for partly ticked rows: a clicked row that was partly ticked is now
  // ticked and must no longer hold the folder at partly.
  clicked.state = rowState;
  // A partly ticked subfolder keeps its folder partly ticked even when every other row is.
  if (folderState == kTicked)
    for (const ExcludeListRow &row : m_Rows)
      if (row.state == kPartly)
        folderState = kPartly;
  if (clicked.kind == kRowDrive || clicked.kind == kRowFolder) {
    if (ExcludeTreeItem *child = ChildNamed(m_Selected, clicked.name)) {
      RemoveEntriesBelow(m_ExcludedEntries, ItemPath(child));
      SetDescendantStates(child, rowState == kUnticked ? kUnticked : kTicked);
    }
  }
  // Only this item's state is set, not its descendants', because the other subfolders keep their
  // own states.
  m_Selected->state = folderState;
  UpdateParentStates(m_Selected, folderState);
}

bool CExcludeTreeModel::OpenRow(int index) {
  if (!m_Selected || index < 0 || index >= static_cast<int>(m_Rows.size()))
    return false;
  const ExcludeListRow &row = m_Rows[static_cast<size_t>(index)];
  if (row.kind == kRowFile)
    return false;
  ExcludeTreeItem *child = ChildNamed(m_Selected, row.name);
  if (!child)
    return false;
  // ShowFolder clears m_Rows, which leaves the reference row dangling, so the child has to be
  // looked up before this call.
  ShowFolder(child);
  return true;
}

// Recomputes the parent, stores the result and repeats with the parent as the changed item until
// the root, which has no parent, is done. The item's own state and entries must already be up to
// date.
void CExcludeTreeModel::UpdateParentStates(ExcludeTreeItem *item, int state) {
  ExcludeTreeItem *parent = item ? item->parent : nullptr;
  if (!parent)
    return;
  // Read before the state is overwritten: the step from unticked to partly below depends on the
  // old value.
  const int before = parent->state;
  const std::string folder = ItemPath(parent);
  const bool hasPath = !(parent->data & kItemRoot);
  if (before == kUnticked && hasPath) {
    // The files of a wholly unticked folder are unticked with it; remember them, so they stay
    // unticked when the folder becomes partly ticked.
    if (auto entries = m_Source.ListFolder(folder))
      for (const FolderEntry &entry : *entries)
        if (IsFileLike(entry))
          m_RememberedEntries.insert({folder, entry.name});
  }
  const int state2 = ComputeFolderState(parent, item, state);
  parent->state = state2;
  if (before == kUnticked && state2 == kPartly) {
    for (auto it = m_RememberedEntries.lower_bound({folder, std::string()});
         it != m_RememberedEntries.end() && it->first == folder;) {
      m_ExcludedEntries.insert(*it);
      it = m_RememberedEntries.erase(it);
    }
  } else if (state2 != kUnticked) {
    RemoveEntriesOf(m_RememberedEntries, folder);
  }
  UpdateParentStates(parent, state2);
}

// Mixed subfolders settle the answer early as partly. If they agree, the files are checked against
// that result, and one that differs also gives partly. When the folder cannot be listed, the
// subfolders alone decide.
int CExcludeTreeModel::ComputeFolderState(ExcludeTreeItem *parent, const ExcludeTreeItem *changed,
                                          int state) {
  if (state == kPartly)
    return kPartly;
  int ticked = state == kTicked ? 1 : 0;
  int unticked = state == kUnticked ? 1 : 0;
  for (const auto &child : parent->children) {
    // The changed item is counted through the state argument, so it is skipped here to avoid
    // counting it twice.
    if (child.get() == changed)
      continue;
    if (child->state == kPartly)
      return kPartly;
    if (child->state == kTicked)
      ++ticked;
    else if (child->state == kUnticked)
      ++unticked;
    if (ticked > 0 && unticked > 0)
      return kPartly;
  }
  const int result = (ticked > 0 && unticked == 0) ? kTicked : (unticked > 0 ? kUnticked : 0);
  if (parent->data & kItemRoot)
    return result;
  // Every file of the folder is looked at, so the folder's state always matches its files.
  const std::string folder = ItemPath(parent);
  if (auto entries = m_Source.ListFolder(folder)) {
    for (const FolderEntry &entry : *entries) {
      if (!IsFileLike(entry))
        continue;
      const FolderEntryKey key{folder, entry.name};
      const bool excluded = m_ExcludedEntries.count(key) != 0;
      // A remembered file counts as unticked although it is not in m_ExcludedEntries: it was left
      // out together with its folder.
      if (result == kUnticked && !excluded && !m_RememberedEntries.count(key))
        return kPartly;
      if (result == kTicked && excluded)
        return kPartly;
    }
  }
  return result;
}

// Splits at either separator and drops empty parts, so doubled and trailing separators do no harm:
// "c:/Users//abc" becomes "c:\", "Users", "abc". The drive part gets its backslash back because
// drive items are named "C:\".
ExcludeTreeItem *CExcludeTreeModel::FindFolderItem(const std::string &path) {
  std::vector<std::string> parts;
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find_first_of("\\/", at);
    if (end == std::string::npos)
      end = path.size();
    if (end > at)
      parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  if (parts.empty() || !m_Root)
    return nullptr;
  if (parts[0].size() >= 2 && parts[0][1] == ':')
    parts[0] += '\\';
  ExcludeTreeItem *level = m_Root.get();
  for (size_t i = 0; i < parts.size(); ++i) {
    ExcludeTreeItem *match = nullptr;
    for (auto &child : level->children)
      if (plat::text::iequals_windows(child->text, parts[i])) {
        match = child.get();
        break;
      }
    if (!match)
      return nullptr;
    if (i + 1 == parts.size())
      return match;
    // The next part is searched among this item's children, which exist only once it is loaded.
    // The last match is returned without being loaded.
    EnsureLoaded(match);
    level = match;
  }
  return nullptr;
}

// For "C:\dir\f.txt" the folder is "C:\dir\" and the name "f.txt". A bare drive root leaves an
// empty name and is ignored. The folder becomes the selected one, since its rows are used to work
// out the new state.
void CExcludeTreeModel::ExcludeFile(const std::string &path) {
  std::string p = path;
  while (p.size() > 3 && (p.back() == '\\' || p.back() == '/'))
    p.pop_back();
  const size_t cut = p.find_last_of("\\/");
  if (cut == std::string::npos)
    return;
  const std::string name = p.substr(cut + 1);
  ExcludeTreeItem *item = FindFolderItem(p.substr(0, cut + 1));
  if (!item || name.empty())
    return;
  ShowFolder(item);
  const std::string folder = ItemPath(item);
  int stillTicked = 0;
  for (ExcludeListRow &row : m_Rows) {
    if (row.state != kTicked)
      continue;
    if (row.kind == kRowFile && plat::text::iequals_windows(row.name, name))
      row.state = kUnticked;
    else
      ++stillTicked;
  }
  RemoveEntriesOf(m_ExcludedEntries, folder);
  int folderState = kTicked;
  // Any row that is not ticked, partly ticked subfolders included, makes the counts differ. Of
  // three ticked rows with one match, 2 stay ticked and 1 is unticked, giving partly; a folder
  // whose only row matches becomes unticked.
  if (stillTicked != static_cast<int>(m_Rows.size())) {
    int unticked = 0;
    for (const ExcludeListRow &row : m_Rows) {
      if (row.state != kUnticked)
        continue;
      ++unticked;
      // Stores the name as listed, not as given: the path was matched without regard to case, but
      // the set is searched for the exact name.
      if (row.kind == kRowFile)
        m_ExcludedEntries.insert({folder, row.name});
    }
    folderState = unticked == static_cast<int>(m_Rows.size()) ? kUnticked : kPartly;
  }
  item->state = folderState;
  UpdateParentStates(item, folderState);
}

void CExcludeTreeModel::ApplyExcludePaths(const std::vector<std::string> &paths) {
  for (const std::string &path : paths) {
    auto info = m_Source.Stat(path);
    if (!info)
      continue;
    if (!info->directory || info->reparse) {
      ExcludeFile(path);
      continue;
    }
    ExcludeTreeItem *item = FindFolderItem(path);
    if (!item)
      continue;
    RemoveEntriesBelow(m_ExcludedEntries, ItemPath(item));
    SetDescendantStates(item, kUnticked);
    UpdateParentStates(item, kUnticked);
  }
  // The folder branch changes the tree without touching the rows, and ExcludeFile moves the
  // selection, so the rows are rebuilt here from the final states.
  ShowFolder(m_Root.get());
}

void CExcludeTreeModel::CollectFrom(const ExcludeTreeItem *item,
                                    std::vector<std::string> &out) const {
  if (item->state == kUnticked) {
    out.push_back(ItemPath(item));
    return;
  }
  if (item->state != kPartly)
    return;
  for (const auto &child : item->children)
    CollectFrom(child.get(), out);
  const std::string folder = ItemPath(item);
  for (auto it = m_ExcludedEntries.lower_bound({folder, std::string()});
       it != m_ExcludedEntries.end() && it->first == folder; ++it) {
    const std::string text = folder + it->second;
    // Skips a name already in the list, either as a file or, with the trailing backslash, as a
    // folder.
    if (std::find(out.begin(), out.end(), text) == out.end() &&
        std::find(out.begin(), out.end(), text + "\\") == out.end())
      out.push_back(text);
  }
}

std::vector<std::string> CExcludeTreeModel::CollectExcludePaths() const {
  std::vector<std::string> out;
  if (!m_Root)
    return out;
  // The root item itself is never a path: its drives are.
  for (const auto &drive : m_Root->children)
    CollectFrom(drive.get(), out);
  return out;
}

bool CExcludeTreeModel::HasEmptyDrive() const {
  if (!m_Root)
    return false;
  for (const auto &drive : m_Root->children)
    if (drive->state == kUnticked)
      return true;
  return false;
}

// Both sets must be emptied here because BuildDriveTree leaves them alone, and old entries would
// show up again once a folder became partly ticked. m_DriveRoots is kept and used for the new
// tree.
void CExcludeTreeModel::Reset() {
  m_ExcludedEntries.clear();
  m_RememberedEntries.clear();
  BuildDriveTree();
}
