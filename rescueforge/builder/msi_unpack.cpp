// The old kits' tools tree from their installer database, through libmsi.
#include "rescueforge/builder/msi_unpack.h"

#include <libmsi.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/prompt.h"
#include "rescueforge/app/rf_texts.h"
#include "rescueforge/builder/builder_paths.h"
#include "rescueforge/builder/cabinet.h"

namespace rescueforge {
namespace {

namespace stdfs = std::filesystem;

// Rebuilds an old kit's tools tree from its installer database and adds the files of its separate
// cabinets. Unpack::Tree loads the Directory, Component and File tables into maps, then takes the
// database's cabinets one by one: each is extracted into the work folder and its members are moved
// to the places the maps give them. The maps must be complete before the first member is placed.
// UnpackKit then uses KitMoves to extract the packages and move selected members below the kit
// root that Tree found. Names from the database are checked before they become part of a path.
struct GObjectFree {
  void operator()(void *object) const {
    if (object)
      g_object_unref(object);
  }
};
using Database = std::unique_ptr<LibmsiDatabase, GObjectFree>;
using Query = std::unique_ptr<LibmsiQuery, GObjectFree>;
using Record = std::unique_ptr<LibmsiRecord, GObjectFree>;

// `key` is the row's key in the File table and also the member's name inside the cabinet, which is
// how an extracted file finds its row. `directory` is looked up through `component` while the
// table is read.
struct FileInfo {
  std::string key, longName, shortName, component, directory;
};

// Fields count from 1. A null and an empty text both come back as an empty string; the text libmsi
// returns belongs to the caller, hence the g_free.
std::string Field(const LibmsiRecord *record, unsigned field) {
  if (libmsi_record_is_null(record, field))
    return {};
  gchar *text = libmsi_record_get_string(record, field);
  std::string value = text ? text : "";
  g_free(text);
  return value;
}

// One table's rows: the query opened and executed, each row handed to `row`. 0 done, else the
// failing step (1 the open, 2 the execution).
template <class Row>
int ForEachRow(LibmsiDatabase *db, const char *sql, LibmsiRecord *params, Row row) {
  GError *error = nullptr;
  Query query(libmsi_query_new(db, sql, &error));
  // GLib expects the error pointer to be null at every call it is passed to, so it is cleared
  // after each use. Its text is dropped, since callers learn only which step failed.
  g_clear_error(&error);
  if (!query)
    return 1;
  if (!libmsi_query_execute(query.get(), params, &error)) {
    g_clear_error(&error);
    return 2;
  }
  for (;;) {
    Record record(libmsi_query_fetch(query.get(), &error));
    g_clear_error(&error);
    if (!record)
      break;
    // A callback that returns false ends the reading early without making it a failure: the result
    // is still 0. Callers that need to know more must record it themselves, as TakeCabinet does.
    if (!row(record.get()))
      break;
  }
  libmsi_query_close(query.get(), nullptr);
  return 0;
}

// Tests each step below `base`, the last name included: for Tools/x86/a.exe it looks at Tools,
// Tools/x86 and Tools/x86/a.exe. symlink_status looks at the link itself instead of following it,
// and parts that don't exist yet pass. `base` itself is not tested.
bool HasLinkOnTheWay(const stdfs::path &base, const stdfs::path &relative) {
  stdfs::path at = base;
  for (const auto &part : relative) {
    at /= part;
    std::error_code ec;
    if (stdfs::is_symlink(stdfs::symlink_status(at, ec)))
      return true;
  }
  return false;
}

// Moves `from` to `to` (its folders made; links on the way refused), replacing a file there.
bool MoveInto(const stdfs::path &base, const stdfs::path &from, const stdfs::path &relativeTo) {
  // Must come before the folders are made, because create_directories would follow a link and work
  // outside `base`.
  if (HasLinkOnTheWay(base, relativeTo))
    return false;
  std::error_code ec;
  stdfs::create_directories((base / relativeTo).parent_path(), ec);
  // The error code is what counts: create_directories also returns false when the folder already
  // exists.
  if (ec)
    return false;
  // A rename copies nothing, so it works only while source and target lie on the same file system.
  stdfs::rename(from, base / relativeTo, ec);
  return !ec;
}

// The entry of `folder` whose name equals `name` ignoring case (a regular file, not a link).
stdfs::path FindNoCase(const stdfs::path &folder, const std::string &name) {
  std::error_code ec;
  for (const auto &entry : stdfs::directory_iterator(folder, ec)) {
    const std::string found = entry.path().filename().string();
    // The lengths must be equal before std::equal runs, as it is given no end for `name` and would
    // read past it. If several entries differ only by case, the first one the directory listing
    // gives is taken.
    if (found.size() == name.size() &&
        std::equal(found.begin(), found.end(), name.begin(),
                   [](char a, char b) {
                     // tolower is undefined for negative values, which a plain char above 0x7F can
                     // have, hence the cast.
                     return std::tolower(static_cast<unsigned char>(a)) ==
                            std::tolower(static_cast<unsigned char>(b));
                   }) &&
        entry.is_regular_file(ec) && !entry.is_symlink(ec))
      return entry.path();
  }
  return {};
}

// Holds the tables of one database for one run of Tree. The maps are filled but not emptied, so
// each database needs its own object. `why` is borrowed, may be null, and must outlive the object.
class Unpack {
public:
  Unpack(int generation, std::string *why) : generation_(generation), why_(why) {}

  // The number in the message tells both the kit and the step. Steps run from 1 to 11; generation
  // 20 shifts them by 11, so its step 1 reads 12 and its step 11 reads 22, and the two kits'
  // numbers don't overlap.
  int Fail(int step, const std::string &detail) {
    const int suffix = generation_ == 20 ? step + 11 : step;
    const std::string text = std::string(kText105) + "(" + std::to_string(suffix) + ")";
    return FailText(text, detail);
  }
  // The user sees `text`, while `detail` goes only to `why`. The 0 also serves as false in the
  // bool functions that return it.
  int FailText(const std::string &text, const std::string &detail) {
    plat::message(text, kAppTitle, plat::Icon::Error);
    if (why_)
      *why_ = detail;
    return 0;
  }

  int Tree(const std::string &msi, const std::string &workFolder, std::string &kitRoot) {
    // PlaceMembers sets the root only while it is empty, so an old value from the caller would
    // otherwise stick.
    kitRoot.clear();
    workFolder_ = WithTrailingSeparator(workFolder);
    auto work = BuilderHostPath(workFolder_, plat::fs::Access::Write);
    auto msiHost = BuilderHostPath(msi, plat::fs::Access::Read);
    if (!work || !msiHost)
      return Fail(1, "the database " + msi + " or the work folder cannot be reached");
    work_ = *work;
    GError *error = nullptr;
    Database db(libmsi_database_new(msiHost->c_str(), LIBMSI_DB_FLAGS_READONLY, nullptr, &error));
    // The message is copied first, because clearing the error frees it.
    std::string dbError = error && error->message ? error->message : "";
    g_clear_error(&error);
    if (!db)
      return Fail(1, "the database " + msi + " cannot be opened: " + dbError);

    int step = ForEachRow(db.get(),
                          "SELECT `Directory`, `Directory_Parent`, `DefaultDir` FROM `Directory`",
                          nullptr, [&](LibmsiRecord *r) {
                            MsiDirectory d{{}, {}, Field(r, 2)};
                            SplitMsiName(Field(r, 3), d.longName, d.shortName);
                            dirs_[Field(r, 1)] = d;
                            return true;
                          });
    if (step)
      return Fail(step == 1 ? 3 : 5, "the Directory table cannot be read");
    // Has to be read before the File table, whose rows look up their component's folder at once.
    step = ForEachRow(db.get(), "SELECT `Component`, `Directory_` FROM `Component`", nullptr,
                      [&](LibmsiRecord *r) {
                        components_[Field(r, 1)] = Field(r, 2);
                        return true;
                      });
    if (step)
      return Fail(step == 1 ? 4 : 6, "the Component table cannot be read");
    step = ForEachRow(db.get(), "SELECT `File`, `FileName`, `Component_` FROM `File`", nullptr,
                      [&](LibmsiRecord *r) {
                        FileInfo f{Field(r, 1), {}, {}, Field(r, 3), {}};
                        SplitMsiName(Field(r, 2), f.longName, f.shortName);
                        // A file with an unknown component keeps an empty folder key. With no such
                        // key in the Directory table, it is placed directly in the work folder and
                        // does not help to find the kit root.
                        auto component = components_.find(f.component);
                        if (component != components_.end())
                          f.directory = component->second;
                        files_[f.key] = f;
                        return true;
                      });
    // Opening and executing have separate numbers: a File query that cannot be opened is step 2,
    // shown as 13 for generation 20, and one that cannot be executed is step 7.
    if (step)
      return Fail(step == 1 ? 2 : 7, "the File table cannot be read");

    std::vector<std::string> cabinets;
    step = ForEachRow(db.get(), "SELECT `Cabinet` FROM `Media`", nullptr, [&](LibmsiRecord *r) {
      std::string cabinet = Field(r, 1);
      // In the Media table a leading '#' marks a cabinet stored inside the database and is not
      // part of the stream's name: "#kit1.cab" is looked up as "kit1.cab".
      if (!cabinet.empty() && cabinet[0] == '#')
        cabinet.erase(0, 1);
      cabinets.push_back(cabinet.substr(0, 260));
      return true;
    });
    if (step)
      return Fail(step == 1 ? 8 : 9, "the Media table cannot be read");
    // Each cabinet's members are placed before the next cabinet is extracted, so members with
    // equal names in two cabinets don't meet in the work folder.
    for (const auto &cabinet : cabinets) {
      if (!TakeCabinet(db.get(), cabinet))
        return 0;
      if (!PlaceMembers(kitRoot))
        return 0;
    }
    return 1;
  }

private:
  // The cabinet stream into a file of the work folder (a fixed name, so the database's names
  // never name a file), extracted there, the file deleted.
  bool TakeCabinet(LibmsiDatabase *db, const std::string &name) {
    // The name is bound as a parameter, so a quote character in it cannot change the query.
    Record params(libmsi_record_new(1));
    libmsi_record_set_string(params.get(), 1, name.c_str());
    const stdfs::path streamFile = work_ / ".kit-media.cab";
    // ForEachRow returns 0 both for no row and for a stream that could not be copied, so these two
    // flags carry the real outcome out of the callback.
    bool found = false, written = false;
    const int step = ForEachRow(
        db, "SELECT `Data` FROM `_Streams` WHERE `Name` = ?", params.get(), [&](LibmsiRecord *r) {
          found = true;
          GInputStream *in = libmsi_record_get_stream(r, 1);
          if (!in)
            return false;
          std::ofstream out(streamFile, std::ios::binary | std::ios::trunc);
          std::vector<char> buffer(2 * 1024 * 1024);
          bool ok = static_cast<bool>(out);
          for (;;) {
            GError *error = nullptr;
            const gssize got =
                g_input_stream_read(in, buffer.data(), buffer.size(), nullptr, &error);
            g_clear_error(&error);
            if (got < 0) {
              ok = false;
              break;
            }
            if (got == 0)
              break;
            out.write(buffer.data(), got);
            ok = ok && static_cast<bool>(out);
          }
          out.close();
          g_object_unref(in);
          // Closing flushes the last buffered bytes, so the stream's state is asked for again
          // after it; a full disk may show only here.
          written = ok && static_cast<bool>(out);
          // Stops after the first matching stream.
          return false;
        });
    if (step == 1)
      return Fail(10, "the stream " + name + " cannot be looked for");
    if (step == 2 || !found || !written) {
      std::error_code ec;
      stdfs::remove(streamFile, ec);
      return Fail(11, "the cabinet stream " + name + " is missing or unreadable");
    }
    std::string why;
    const int extracted =
        ExtractCabinetMembers(streamFile.string(), work_.string() + "/", "*", &why);
    std::error_code ec;
    // Deleted whether or not the extraction worked, and before PlaceMembers lists the folder. Only
    // a negative result is a failure; zero members is accepted.
    stdfs::remove(streamFile, ec);
    if (extracted < 0)
      return FailText(kText105, "the cabinet " + name + " of the database: " + why);
    return true;
  }

  // Moves each member whose name is a File key to its place.
  bool PlaceMembers(std::string &kitRoot) {
    // The paths are collected first because moving files while the folder is being listed may
    // change what the listing returns.
    std::vector<stdfs::path> members;
    std::error_code ec;
    for (const auto &entry : stdfs::directory_iterator(work_, ec))
      if (!entry.is_symlink(ec) && entry.is_regular_file(ec))
        members.push_back(entry.path());
    for (const auto &member : members) {
      // The match is exact, including case. A file that is not a key in the File table stays where
      // it is, so other files may lie in the work folder.
      auto file = files_.find(member.filename().string());
      if (file == files_.end())
        continue;
      std::vector<std::string> parts;
      std::optional<std::string> rootName;
      std::string refused;
      if (!MsiDirectoryPath(dirs_, file->second.directory, parts, rootName, refused))
        return FailText(kText105, refused);
      // The first member whose folder chain reaches a root decides the kit root; later members and
      // cabinets don't change it.
      if (rootName && kitRoot.empty())
        kitRoot = workFolder_ + *rootName;
      // MsiDirectoryPath has checked the folder names, but the file's own name also comes from the
      // database and needs the same test.
      if (!IsSafeMsiName(file->second.longName))
        return FailText(kText105, "the file name \"" + file->second.longName + "\" of " +
                                      file->second.key + " would leave the work folder");
      stdfs::path relative;
      for (const auto &part : parts)
        relative /= part;
      relative /= file->second.longName;
      if (!MoveInto(work_, member, relative))
        return FailText(kText105, "the file " + file->second.key + " cannot be moved to " +
                                      relative.string());
    }
    return true;
  }

  int generation_;
  std::string *why_;
  // The same folder twice: this is the builder path, from which `kitRoot` is made, and `work_` is
  // the host path used for the file operations.
  std::string workFolder_;
  stdfs::path work_;
  MsiDirectories dirs_;
  std::map<std::string, std::string> components_;
  std::map<std::string, FileInfo> files_;
};

// The steps after the tree: cabinets extracted and their members moved into the kit's tree.
struct KitMoves {
  // `work` is where loose members lie and `root` is the kit root that targets are relative to,
  // both as host paths. `missing` holds the reason of the last failed Extract or Move and must be
  // set before Fail, which hands it to `why`.
  stdfs::path work, root;
  std::string *why;
  std::string missing;

  bool Extract(const std::string &cabinet, const stdfs::path &into) {
    std::string detail;
    if (ExtractCabinetMembers(cabinet, into.string() + "/", "*", &detail) < 0) {
      missing = "the cabinet " + cabinet + ": " + detail;
      return false;
    }
    // The cabinet goes only after a successful extraction; failing to delete it is not an error.
    if (auto host = BuilderHostPath(cabinet, plat::fs::Access::Write)) {
      std::error_code ec;
      stdfs::remove(*host, ec);
    }
    return true;
  }
  bool Move(const stdfs::path &from, const std::string &name, const stdfs::path &relativeTo) {
    const stdfs::path found = FindNoCase(from, name);
    if (found.empty() || !MoveInto(root, found, relativeTo)) {
      missing = "the kit file " + name + " cannot be moved to " + relativeTo.string();
      return false;
    }
    return true;
  }
  // A member that isn't there is no error, since the aim is only that it is gone.
  void Remove(const std::string &name) {
    std::error_code ec;
    if (auto found = FindNoCase(work, name); !found.empty())
      stdfs::remove(found, ec);
  }
  int Fail() {
    plat::message(kText105, kAppTitle, plat::Icon::Error);
    if (why)
      *why = missing;
    return 0;
  }
};

int UnpackKit(int generation, const std::string &msi, const std::string &winpeCab,
              const std::string &neutralCab, std::string &folder, std::string *why) {
  Unpack unpack(generation, why);
  std::string kitRoot;
  // `folder` is the work folder on entry and the kit root on return, so the work folder is saved
  // before it is overwritten.
  const std::string workFolder = WithTrailingSeparator(folder);
  const int tree = unpack.Tree(msi, workFolder, kitRoot);
  // Set before the result is tested, so after a failure the caller gets the root found so far, or
  // an empty string.
  folder = kitRoot;
  if (!tree)
    return 0;
  KitMoves moves{*BuilderHostPath(workFolder, plat::fs::Access::Write), {}, why, {}};
  // Tree also succeeds when no member matched a File key, which leaves no root to move anything
  // into.
  if (kitRoot.empty()) {
    moves.missing = "no file of the database " + msi + " was placed";
    return moves.Fail();
  }
  moves.root = *BuilderHostPath(kitRoot, plat::fs::Access::Write);
  const stdfs::path tools = "Tools";
  if (!moves.Extract(winpeCab, moves.work))
    return moves.Fail();
  // WINPE.CAB holds several images under numbered names: generation 20 keeps F1 as its x86 image,
  // generation 30 keeps F3 as its amd64 image, and the others are deleted.
  if (generation == 20) {
    if (!moves.Move(moves.work, "F1_WINPE.WIM", tools / "PETools" / "x86" / "winpe.wim"))
      return moves.Fail();
    moves.Remove("F2_WINPE.WIM");
    moves.Remove("F3_WINPE.WIM");
    return 1;
  }
  if (!moves.Move(moves.work, "F3_WINPE.WIM", tools / "PETools" / "amd64" / "winpe.wim"))
    return moves.Fail();
  moves.Remove("F1_WINPE.WIM");
  moves.Remove("F2_WINPE.WIM");
  if (!moves.Move(moves.work, "lp.cab", tools / "lp.cab"))
    return moves.Fail();
  // A folder of its own keeps this cabinet's members apart from those in the work folder, and
  // FindNoCase does not search subfolders. Members not listed below stay there.
  const stdfs::path temp = moves.work / "temp";
  if (!moves.Extract(neutralCab, temp))
    return moves.Fail();
  const std::pair<const char *, stdfs::path> neutral[] = {
      {"F3_imagex", tools / "amd64" / "imagex.exe"},
      {"F3_oscdimg", tools / "PETools" / "oscdimg.exe"},
      {"F_WINPEOC_AMD64__WINPE_WINPE_WMI.CAB", tools / "winpe-wmi.cab"},
      {"F_WINPEOC_AMD64__WINPE_FONTSUPPORT_JA_JP.CAB", tools / "winpe-fontsupport-ja-jp.cab"},
      {"PEIMG_F1_COPYPE.CMD", tools / "PETools" / "copype.cmd"},
  };
  // The files are moved in table order and the first missing one fails the kit; those already
  // moved stay in the tree.
  for (const auto &[name, to] : neutral)
    if (!moves.Move(temp, name, to))
      return moves.Fail();
  return 1;
}

} // namespace

// MSI stores names as "short|long": "PETOOL~1|PETools" gives the long name PETools and the short
// name PETOOL~1. Without a bar the whole value is the long name and the short one is empty.
// `value` must not be the same string as `longName`, which is written while `value` is still
// needed.
void SplitMsiName(const std::string &value, std::string &longName, std::string &shortName) {
  const std::string &target = value;
  const auto bar = target.rfind('|');
  if (bar == std::string::npos) {
    longName = target;
    shortName.clear();
  } else {
    longName = target.substr(bar + 1);
    shortName = target.substr(0, bar);
  }
}

// Accepts a single path component only: "winpe.wim" passes, while an empty name, "..", "a/b" and
// "c:x" do not. Bytes above 0x7F are allowed.
bool IsSafeMsiName(const std::string &name) {
  if (name.empty() || name == "." || name == "..")
    return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c == ':' || c < 0x20)
      return false;
  return true;
}

// Walks from `key` up through the parents, collecting names from the innermost outwards, and
// reverses them at the end. A folder x86 in PETools in Tools below a root named Kit gives Kit,
// Tools, PETools, x86, with `rootName` Kit; the root's name is thus part of `parts`. After a
// result of 0, `parts` may be half filled and still in reverse order.
int MsiDirectoryPath(const MsiDirectories &dirs, const std::string &key,
                     std::vector<std::string> &parts, std::optional<std::string> &rootName,
                     std::string &why) {
  parts.clear();
  rootName.reset();
  std::string at = key;
  size_t steps = 0;
  for (;;) {
    auto dir = dirs.find(at);
    // An unknown folder ends the walk without an error. The names found so far are kept and
    // `rootName` stays unset, which tells the caller that no root was reached.
    if (dir == dirs.end())
      break;
    // A walk without repeats visits each folder at most once, so with 3 folders a fourth step
    // proves a loop.
    if (++steps > dirs.size()) {
      why = "the folders of the database form a loop at " + at;
      return 0;
    }
    const MsiDirectory &d = dir->second;
    // In MSI "." means the parent's own folder, so it adds no path component.
    if (d.longName != ".") {
      if (!IsSafeMsiName(d.longName)) {
        why = "the folder name \"" + d.longName + "\" of " + at + " would leave the work folder";
        return 0;
      }
      parts.push_back(d.longName);
    }
    // A root has no parent or names itself as parent; the second form would otherwise be taken for
    // a loop.
    if (d.parent.empty() || d.parent == at) {
      // A root named "." gives an empty name, which is not the same as no name: the work folder
      // itself then becomes the kit root.
      rootName = d.longName == "." ? std::string() : d.longName;
      break;
    }
    at = d.parent;
  }
  std::reverse(parts.begin(), parts.end());
  return 1;
}

int UnpackKitMsiTree(const std::string &msi, int generation, const std::string &workFolder,
                     std::string &kitRoot, std::string *why) {
  Unpack unpack(generation, why);
  return unpack.Tree(msi, workFolder, kitRoot);
}

int UnpackKitMsiAmd64(const std::string &msi, const std::string &winpeCab,
                      const std::string &neutralCab, std::string &folder, std::string *why) {
  return UnpackKit(30, msi, winpeCab, neutralCab, folder, why);
}

int UnpackKitMsiX86(const std::string &msi, const std::string &winpeCab, std::string &folder,
                    std::string *why) {
  // The neutral cabinet can be left empty, because generation 20 returns before it would be used.
  return UnpackKit(20, msi, winpeCab, {}, folder, why);
}

} // namespace rescueforge
