// Test helpers that make an old kit's installer database with msibuild, its cabinet made with
// gcab and kept as a stream of the database.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/disk_image.h"

namespace rftest {

// Builds a small installer database by running gcab and then msibuild. MakeCabinet writes and
// packs the members; MakeKitMsi takes that cabinet's path, turns the directory, file and component
// lists into table rows and embeds the cabinet. A File row names its component, a component pair
// names its directory and a Dir names its parent, and this chain gives a member's target path. A
// tool that fails is recorded as a test failure, but the path is returned all the same.
struct Dir {
  const char *key, *parent, *defaultDir;
};
struct File {
  const char *key, *component, *fileName;
};

// A cabinet of `members` (name = content) made with gcab.
inline std::filesystem::path MakeCabinet(const std::filesystem::path &dir, const std::string &name,
                                         const std::vector<std::string> &members) {
  namespace stdfs = std::filesystem;
  // One source folder per cabinet name keeps the members of different cabinets in the same dir
  // apart.
  const stdfs::path src = dir / ("src-" + name);
  stdfs::create_directories(src);
  std::vector<std::string> argv{"gcab", "-c", (dir / name).string()};
  for (const auto &m : members) {
    std::ofstream(src / m) << "data of " << m;
    argv.push_back(m);
  }
  fixture::ToolOptions options;
  // gcab runs inside src so that the bare member names resolve; dir must therefore be absolute, or
  // the output path would be taken as lying below src.
  options.cwd = src;
  auto made = fixture::run_tool(argv, options);
  EXPECT_EQ(made.status, 0) << made.output;
  return dir / name;
}
// The database with its tables and the cabinet "kit.cab" as the stream of Media's "#kit.cab".
inline std::filesystem::path
MakeKitMsi(const std::filesystem::path &dir, const std::vector<Dir> &dirs,
           const std::vector<File> &files,
           const std::vector<std::pair<const char *, const char *>> &components,
           const std::filesystem::path &cabinet, const char *mediaCabinet = "#kit.cab") {
  namespace stdfs = std::filesystem;
  std::string sql =
      "CREATE TABLE `Directory` (`Directory` CHAR(72) NOT NULL, `Directory_Parent` CHAR(72), "
      "`DefaultDir` CHAR(255) NOT NULL PRIMARY KEY `Directory`);"
      "CREATE TABLE `Component` (`Component` CHAR(72) NOT NULL, `Directory_` CHAR(72) NOT NULL "
      "PRIMARY KEY `Component`);"
      "CREATE TABLE `File` (`File` CHAR(72) NOT NULL, `Component_` CHAR(72) NOT NULL, "
      "`FileName` CHAR(255) NOT NULL PRIMARY KEY `File`);"
      "CREATE TABLE `Media` (`DiskId` SHORT NOT NULL, `LastSequence` SHORT NOT NULL, "
      "`DiskPrompt` CHAR(64), `Cabinet` CHAR(255) PRIMARY KEY `DiskId`);";
  // Names go into the SQL unescaped, so they must hold neither a single quote nor a semicolon,
  // which the split below takes as the end of a statement.
  for (const auto &d : dirs)
    sql += std::string("INSERT INTO `Directory` (`Directory`, `Directory_Parent`, `DefaultDir`) "
                       "VALUES ('") +
           d.key + "', '" + d.parent + "', '" + d.defaultDir + "');";
  for (const auto &[c, d] : components)
    sql += std::string("INSERT INTO `Component` (`Component`, `Directory_`) VALUES ('") + c +
           "', '" + d + "');";
  for (const auto &f : files)
    sql += std::string("INSERT INTO `File` (`File`, `Component_`, `FileName`) VALUES ('") + f.key +
           "', '" + f.component + "', '" + f.fileName + "');";
  sql += std::string("INSERT INTO `Media` (`DiskId`, `LastSequence`, `Cabinet`) VALUES (1, 10, '") +
         mediaCabinet + "');";
  const stdfs::path msi = dir / "kit.msi";
  // A test may build kit.msi repeatedly in one folder, and CREATE TABLE needs a database without
  // these tables.
  stdfs::remove(msi);
  std::vector<std::string> argv{"msibuild", msi.string()};
  // One statement per -q.
  size_t start = 0;
  // The last statement must end in ';' too: if find gave npos, end + 1 would wrap to 0 and the
  // loop would start over.
  while (start < sql.size()) {
    const size_t end = sql.find(';', start);
    argv.push_back("-q");
    argv.push_back(sql.substr(start, end - start));
    start = end + 1;
  }
  // The stream's name has no '#'; in Media that sign marks a cabinet stored inside the database.
  argv.push_back("-a");
  argv.push_back("kit.cab");
  argv.push_back(cabinet.string());
  auto made = fixture::run_tool(argv);
  EXPECT_EQ(made.status, 0) << made.output;
  return msi;
}

} // namespace rftest
