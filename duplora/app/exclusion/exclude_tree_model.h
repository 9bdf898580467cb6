// The choice of the exclusion tree dialog without any window: the folder tree with its tick
// states, the rows of the selected folder, and the entries unticked one by one. The dialog's
// tree and list only show this model and hand it their clicks.
//
// States (tree items and rows alike): 1 ticked (copied), 2 partly (a folder some of whose
// contents are left out), 3 unticked (left out). Folder paths end in a backslash ("C:\",
// "C:\Users\abc\"); a file's path is its folder's path followed by its name.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "duplora/app/exclusion/exclusion_paths.h"

inline constexpr int kTicked = 1;
inline constexpr int kPartly = 2;
inline constexpr int kUnticked = 3;

// Item data bits of the tree.
inline constexpr unsigned kItemLoaded = 1; // subfolders loaded
inline constexpr unsigned kItemRoot = 2;   // the root item
inline constexpr unsigned kItemFolder = 8; // a drive or folder item

struct ExcludeTreeItem {
  std::string text; // "絞り込み可能なドライブ", "C:\" or a folder name
  int state = kTicked;
  unsigned data = 0;
  bool hidden = false;     // a hidden folder (shown dimmed)
  bool hasEntries = false; // the folder holds something: the tree shows an expand button
  ExcludeTreeItem *parent = nullptr;
  std::vector<std::unique_ptr<ExcludeTreeItem>> children;
};

// Kinds of list rows.
inline constexpr int kRowDrive = 1;
inline constexpr int kRowFolder = 2;
inline constexpr int kRowFile = 3; // a file, or a junction / symbolic link

struct ExcludeListRow {
  int kind = kRowFile;
  int number = 0; // row number at insertion
  std::string name;
  int state = kTicked;
  FolderEntry entry; // drive rows: only the name
};

// (folder path, name) of a file or junction.
using FolderEntryKey = std::pair<std::string, std::string>;

class CExcludeTreeModel {
public:
  explicit CExcludeTreeModel(CFolderSource &source);

  // Input: the roots "X:\" of the drives that may be narrowed, in order.
  std::vector<std::string> m_DriveRoots;

  // Deletes every item; the root item and one child per root of a drive that is not
  // removable; the root selected and shown.
  void BuildDriveTree();
  // Loads an item's subfolders when not loaded yet: one child per folder entry that is no
  // junction, in the item's state.
  void EnsureLoaded(ExcludeTreeItem *item);
  // Selects an item and refills the rows: the drives for the root, the folder's entries
  // otherwise.
  void ShowFolder(ExcludeTreeItem *item);

  // A click on an item's tick box: 1 -> 3, 2 or 3 -> 1, on the item and every descendant;
  // the item is selected (or its rows follow when it already was).
  void ClickTreeState(ExcludeTreeItem *item);
  // The space key on the selected item: 1 <-> 3 (a partly ticked item is left alone; answers
  // false then). Rows and unticked entries are not touched.
  bool ToggleSelectedBySpace();
  // A click on a row's tick box.
  void ClickRowState(int row);
  // A double click on a drive or folder row: its item is loaded and selected. False for a file
  // row.
  bool OpenRow(int row);

  // Applies a list of exclusion paths (as given or loaded): existing folders become unticked
  // items, existing files and junctions unticked rows; other paths are ignored. The root is
  // shown afterwards.
  void ApplyExcludePaths(const std::vector<std::string> &paths);
  // The item of a folder path (case ignored), loading folders on the way; null when none.
  ExcludeTreeItem *FindFolderItem(const std::string &path);
  // Unticks one file or junction in its folder.
  void ExcludeFile(const std::string &path);
  // The paths left out: wholly unticked folders (with a trailing backslash), then unticked
  // files and junctions of partly ticked folders.
  std::vector<std::string> CollectExcludePaths() const;
  // Whether some drive item is wholly unticked (OK and saving refuse then).
  bool HasEmptyDrive() const;
  // Discards the choice: both entry sets emptied, the tree built anew.
  void Reset();

  // The path of an item: "" for the root, "C:\" for a drive, "C:\dir\sub\" for a folder.
  static std::string ItemPath(const ExcludeTreeItem *item);
  void SetDescendantStates(ExcludeTreeItem *item, int state);
  void UpdateParentStates(ExcludeTreeItem *item, int state);
  int ComputeFolderState(ExcludeTreeItem *parent, const ExcludeTreeItem *changed, int state);

  ExcludeTreeItem *Root() const { return m_Root.get(); }
  ExcludeTreeItem *Selected() const { return m_Selected; }
  const std::vector<ExcludeListRow> &Rows() const { return m_Rows; }
  // Whether the rows are the drive list (root selected).
  bool ShowsDrives() const { return m_ShowsDrives; }
  // The child of an item with exactly this text, or null.
  static ExcludeTreeItem *ChildNamed(const ExcludeTreeItem *item, const std::string &name);

  std::set<FolderEntryKey> m_RememberedEntries;
  std::set<FolderEntryKey> m_ExcludedEntries;

  CFolderSource &Source() { return m_Source; }

private:
  // Entries of exactly this folder, or of the folder and every folder below it.
  static void RemoveEntriesOf(std::set<FolderEntryKey> &set, const std::string &folder);
  static void RemoveEntriesBelow(std::set<FolderEntryKey> &set, const std::string &folder);
  int RowStateFromTree(const ExcludeTreeItem *folder, const std::string &name) const;
  void CollectFrom(const ExcludeTreeItem *item, std::vector<std::string> &out) const;

  CFolderSource &m_Source;
  std::unique_ptr<ExcludeTreeItem> m_Root;
  ExcludeTreeItem *m_Selected = nullptr;
  std::vector<ExcludeListRow> m_Rows;
  bool m_ShowsDrives = false;
};
