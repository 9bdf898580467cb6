// Tick rules of the exclusion tree: what clicks on folders and rows do to the folder, its
// contents and its parents, and which paths the choice leaves out.
#include <algorithm>

#include <gtest/gtest.h>

#include "duplora/app/exclusion/exclude_tree_model.h"
#include "duplora/app/exclusion/tests/memory_folders.h"

namespace {

using exclusiontest::MemoryFolders;
using Paths = std::vector<std::string>;

class TreeModelTest : public ::testing::Test {
protected:
  void SetUp() override {
    // C:\F holds five files and two subfolders; C:\Only holds one subfolder and two files;
    // C:\J holds a junction; D:\ is a second drive; R:\ a removable one.
    for (const char *name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"})
      folders.Add(std::string("C:\\F\\") + name, 10);
    folders.Add("C:\\F\\S1\\s1.txt", 5);
    folders.Add("C:\\F\\S2\\deep\\d.bin", 7);
    folders.Add("C:\\F\\S2\\s2.txt", 7);
    folders.Add("C:\\Only\\Sub\\x.txt", 1);
    folders.Add("C:\\Only\\o1.txt", 1);
    folders.Add("C:\\Only\\o2.txt", 1);
    folders.Add("C:\\J\\plain.txt", 1);
    folders.Add("C:\\J\\link", 0, true);
    folders.Add("C:\\top.txt", 3);
    folders.Add("D:\\data\\y.txt", 2);
    folders.Add("R:\\r.txt", 2);
    folders.SetRemovable('R');
    model.m_DriveRoots = {"C:\\", "D:\\", "R:\\"};
    model.BuildDriveTree();
  }

  ExcludeTreeItem *Item(const std::string &path) {
    ExcludeTreeItem *item = model.FindFolderItem(path);
    EXPECT_NE(item, nullptr) << path;
    return item;
  }
  int RowOf(const std::string &name) const {
    const auto &rows = model.Rows();
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].name == name)
        return static_cast<int>(i);
    ADD_FAILURE() << "no row " << name;
    return -1;
  }
  void ClickRow(const std::string &name) { model.ClickRowState(RowOf(name)); }
  int RowState(const std::string &name) const {
    return model.Rows()[static_cast<size_t>(RowOf(name))].state;
  }
  Paths Collected() const { return model.CollectExcludePaths(); }

  MemoryFolders folders;
  CExcludeTreeModel model{folders};
};

TEST_F(TreeModelTest, StartsTickedWithoutRemovableDrives) {
  ASSERT_EQ(model.Root()->children.size(), 2u);
  EXPECT_EQ(model.Root()->children[0]->text, "C:\\");
  EXPECT_EQ(model.Root()->children[1]->text, "D:\\");
  EXPECT_TRUE(model.ShowsDrives());
  ASSERT_EQ(model.Rows().size(), 2u);
  for (const auto &row : model.Rows())
    EXPECT_EQ(row.state, kTicked);
  EXPECT_TRUE(Collected().empty());
  EXPECT_FALSE(model.HasEmptyDrive());
}

TEST_F(TreeModelTest, PathsOfItems) {
  EXPECT_EQ(CExcludeTreeModel::ItemPath(model.Root()), "");
  EXPECT_EQ(CExcludeTreeModel::ItemPath(Item("C:\\")), "C:\\");
  EXPECT_EQ(CExcludeTreeModel::ItemPath(Item("c:\\f\\s2\\DEEP")), "C:\\F\\S2\\deep\\");
  EXPECT_EQ(model.FindFolderItem("C:\\F\\missing\\"), nullptr);
  EXPECT_EQ(model.FindFolderItem("E:\\F\\"), nullptr);
}

// Unticking every row of a folder unticks the folder; its path (with a backslash) is returned.
TEST_F(TreeModelTest, EveryRowUntickedUnticksTheFolder) {
  model.ShowFolder(Item("C:\\Only\\"));
  for (const char *name : {"Sub", "o1.txt", "o2.txt"})
    ClickRow(name);
  EXPECT_EQ(Item("C:\\Only\\")->state, kUnticked);
  EXPECT_EQ(Item("C:\\Only\\Sub\\")->state, kUnticked);
  EXPECT_EQ(Item("C:\\")->state, kPartly);
  EXPECT_EQ(model.Root()->state, kPartly);
  EXPECT_EQ(Collected(), Paths{"C:\\Only\\"});
}

// One file of five unticked: the folder is partly ticked and the file alone is returned;
// ticking it again gives everything back.
TEST_F(TreeModelTest, OneFileOfFive) {
  model.ShowFolder(Item("C:\\F\\"));
  ClickRow("c.txt");
  EXPECT_EQ(RowState("c.txt"), kUnticked);
  EXPECT_EQ(Item("C:\\F\\")->state, kPartly);
  EXPECT_EQ(Collected(), Paths{"C:\\F\\c.txt"});
  ClickRow("c.txt");
  EXPECT_EQ(Item("C:\\F\\")->state, kTicked);
  EXPECT_EQ(Item("C:\\")->state, kTicked);
  EXPECT_TRUE(Collected().empty());
}

// A wholly unticked folder with two subfolders: ticking one of them again leaves the folder
// partly ticked and its files unticked, returned one by one.
TEST_F(TreeModelTest, RetickingOneOfTwoSubfoldersKeepsTheFilesOut) {
  model.ClickTreeState(Item("C:\\F\\"));
  EXPECT_EQ(Collected(), Paths{"C:\\F\\"});
  model.ClickTreeState(Item("C:\\F\\S1\\"));
  EXPECT_EQ(Item("C:\\F\\")->state, kPartly);
  EXPECT_EQ(Item("C:\\F\\S1\\")->state, kTicked);
  EXPECT_EQ(Collected(), (Paths{"C:\\F\\S2\\", "C:\\F\\a.txt", "C:\\F\\b.txt", "C:\\F\\c.txt",
                                "C:\\F\\d.txt", "C:\\F\\e.txt"}));
  model.ShowFolder(Item("C:\\F\\"));
  EXPECT_EQ(RowState("a.txt"), kUnticked);
  EXPECT_EQ(RowState("S1"), kTicked);
}

// The only subfolder ticked again: the folder is ticked again, its files with it.
TEST_F(TreeModelTest, RetickingTheOnlySubfolderTicksTheFolder) {
  model.ClickTreeState(Item("C:\\Only\\"));
  model.ClickTreeState(Item("C:\\Only\\Sub\\"));
  EXPECT_EQ(Item("C:\\Only\\")->state, kTicked);
  EXPECT_TRUE(Collected().empty());
}

// A folder whose files are all unticked and whose subfolders are all unticked is unticked;
// one file still ticked keeps it partly ticked (every file is looked at, not only the first).
TEST_F(TreeModelTest, FolderStateFollowsEveryFile) {
  model.ShowFolder(Item("C:\\Only\\"));
  ClickRow("o1.txt");
  model.ClickTreeState(Item("C:\\Only\\Sub\\"));
  EXPECT_EQ(Item("C:\\Only\\")->state, kPartly) << "o2.txt is still ticked";
  model.ShowFolder(Item("C:\\Only\\"));
  ClickRow("o2.txt");
  EXPECT_EQ(Item("C:\\Only\\")->state, kUnticked);
  EXPECT_EQ(Collected(), Paths{"C:\\Only\\"});
}

// A partly ticked subfolder keeps its folder partly ticked when the last unticked file of the
// folder is ticked again: the subfolder's own exclusions stay in the list.
TEST_F(TreeModelTest, PartlySubfolderKeepsItsFolderPartly) {
  model.ShowFolder(Item("C:\\F\\S2\\deep\\"));
  ClickRow("d.bin");
  EXPECT_EQ(Item("C:\\F\\S2\\")->state, kPartly);
  model.ShowFolder(Item("C:\\F\\"));
  EXPECT_EQ(RowState("S2"), kPartly);
  ClickRow("a.txt");
  ClickRow("a.txt"); // ticked again; S2 is still partly ticked
  EXPECT_EQ(Item("C:\\F\\")->state, kPartly);
  EXPECT_EQ(Collected(), Paths{"C:\\F\\S2\\deep\\"});
}

// The space key unticks and ticks a folder whole and forgets the files unticked one by one
// inside it, so they do not come back when the folder is later partly unticked.
TEST_F(TreeModelTest, SpaceTickForgetsSingleExclusions) {
  model.ShowFolder(Item("C:\\Only\\"));
  ClickRow("o1.txt");
  ClickRow("o2.txt");
  model.ClickTreeState(Item("C:\\Only\\Sub\\"));
  EXPECT_EQ(Item("C:\\Only\\")->state, kUnticked);
  model.ShowFolder(Item("C:\\Only\\"));
  EXPECT_TRUE(model.ToggleSelectedBySpace());
  EXPECT_EQ(Item("C:\\Only\\")->state, kTicked);
  EXPECT_EQ(RowState("o1.txt"), kTicked);
  model.ClickTreeState(Item("C:\\Only\\Sub\\"));
  EXPECT_EQ(Item("C:\\Only\\")->state, kPartly);
  EXPECT_EQ(Collected(), Paths{"C:\\Only\\Sub\\"});
  // A partly ticked folder is left alone by the space key.
  model.ShowFolder(Item("C:\\Only\\"));
  EXPECT_FALSE(model.ToggleSelectedBySpace());
}

TEST_F(TreeModelTest, JunctionIsAFileLikeRow) {
  model.ShowFolder(Item("C:\\J\\"));
  ASSERT_EQ(model.Rows().size(), 2u);
  EXPECT_EQ(model.Rows()[0].name, "link");
  EXPECT_EQ(model.Rows()[0].kind, kRowFile);
  EXPECT_TRUE(Item("C:\\J\\")->children.empty()) << "a junction is never a tree folder";
  ClickRow("link");
  EXPECT_EQ(Collected(), Paths{"C:\\J\\link"});
}

TEST_F(TreeModelTest, WholeDriveUntickedIsRefused) {
  model.ClickTreeState(Item("D:\\"));
  EXPECT_TRUE(model.HasEmptyDrive());
  model.ClickTreeState(Item("D:\\"));
  EXPECT_FALSE(model.HasEmptyDrive());
  // The root's tick box unticks every drive.
  model.ClickTreeState(model.Root());
  EXPECT_EQ(Item("C:\\")->state, kUnticked);
  EXPECT_EQ(Item("D:\\")->state, kUnticked);
  EXPECT_TRUE(model.HasEmptyDrive());
  // Unticking a drive row from the drive list does the same to its item.
  model.ClickTreeState(model.Root());
  model.ShowFolder(model.Root());
  ClickRow("D:\\");
  EXPECT_EQ(Item("D:\\")->state, kUnticked);
  EXPECT_EQ(model.Root()->state, kPartly);
}

// Given paths come back as they are chosen (in the tree's spelling); paths of drives not shown,
// of a removable drive, under a junction or that do not exist are ignored.
TEST_F(TreeModelTest, ApplyExcludePaths) {
  struct Case {
    Paths given;
    Paths collected;
  };
  const Case cases[] = {
      {{"C:\\F\\"}, {"C:\\F\\"}},
      {{"C:\\F\\S2\\deep\\d.bin"}, {"C:\\F\\S2\\deep\\"}},
      {{"c:\\f\\S2"}, {"C:\\F\\S2\\"}},
      {{"C:\\F\\b.TXT", "C:\\F\\S1\\"}, {"C:\\F\\S1\\", "C:\\F\\b.txt"}},
      {{"C:\\F\\a.txt", "C:\\F\\b.txt", "C:\\F\\c.txt", "C:\\F\\d.txt", "C:\\F\\e.txt",
        "C:\\F\\S1\\", "C:\\F\\S2\\"},
       {"C:\\F\\"}},
      {{"C:\\J\\link"}, {"C:\\J\\link"}},
      {{"C:\\top.txt"}, {"C:\\top.txt"}},
      {{"E:\\x\\", "R:\\r.txt", "C:\\J\\link\\inner", "C:\\F\\nothere.txt", "C:\\Nope\\"}, {}},
  };
  for (const Case &c : cases) {
    model.Reset();
    model.ApplyExcludePaths(c.given);
    EXPECT_EQ(Collected(), c.collected) << c.given.front();
    EXPECT_TRUE(model.ShowsDrives());
  }
}

// A deep tree: unticking the deepest folder unticks the folders that hold nothing else, and
// ticking it again ticks them all.
TEST_F(TreeModelTest, DeepTree) {
  std::string path = "C:\\deep\\";
  for (int i = 0; i < 40; ++i)
    path += "level" + std::to_string(i) + "\\";
  folders.Add(path + "leaf.txt", 1);
  folders.Add("C:\\deep\\side.txt", 1);
  model.Reset();
  model.ApplyExcludePaths({path});
  // Every folder between holds nothing else, so the topmost wholly unticked one is returned.
  EXPECT_EQ(Collected(), Paths{"C:\\deep\\level0\\"});
  EXPECT_EQ(Item("C:\\deep\\")->state, kPartly);
  EXPECT_EQ(Item("C:\\deep\\level0\\level1\\")->state, kUnticked)
      << "a folder whose only content is unticked is unticked";
  model.ClickTreeState(Item(path));
  EXPECT_EQ(Item("C:\\deep\\")->state, kTicked);
  EXPECT_TRUE(Collected().empty());
}

TEST_F(TreeModelTest, DoubleClickOpensFolderRows) {
  model.ShowFolder(model.Root());
  EXPECT_TRUE(model.OpenRow(RowOf("C:\\")));
  EXPECT_EQ(model.Selected(), Item("C:\\"));
  EXPECT_TRUE(model.OpenRow(RowOf("F")));
  EXPECT_EQ(CExcludeTreeModel::ItemPath(model.Selected()), "C:\\F\\");
  EXPECT_FALSE(model.OpenRow(RowOf("a.txt")));
}

} // namespace
