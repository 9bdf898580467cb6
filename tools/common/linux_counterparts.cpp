// The Linux programs that stand for the Windows system tools, tried in a fixed order.
#include "tools/common/linux_counterparts.h"

#include "platform/process.h"

// Each job has one table of programs, built on the first call and handed out by reference, and its
// order is the order of preference. FindCounterpart walks the table and takes the first program
// that can be resolved, and StartCounterpart runs that one. NoCounterpartMessage reads the same
// table, so the programs it tells the user to install are the ones the search looks for.
const std::vector<CounterpartProgram> &CounterpartCandidates(CounterpartJob job) {
  static const std::vector<CounterpartProgram> disks{
      {"gnome-disks", {}}, {"gparted", {}}, {"partitionmanager", {}}};
  static const std::vector<CounterpartProgram> devices{
      {"hardinfo", {}}, {"lshw-gtk", {}}, {"kinfocenter", {}}};
  // x-terminal-emulator is Debian's choice of the installed terminals.
  static const std::vector<CounterpartProgram> terminals{{"x-terminal-emulator", {}},
                                                         {"gnome-terminal", {}},
                                                         {"konsole", {}},
                                                         {"xfce4-terminal", {}},
                                                         {"xterm", {}}};
  static const std::vector<CounterpartProgram> editors{
      {"gnome-text-editor", {}}, {"gedit", {}}, {"kate", {}},
      {"mousepad", {}},          {"xed", {}},   {"featherpad", {}}};
  static const std::vector<CounterpartProgram> accounts{
      {"gnome-control-center", {"users"}}, {"users-admin", {}}, {"kcmshell6", {"kcm_users"}}};
  switch (job) {
  case CounterpartJob::DiskManagement:
    return disks;
  case CounterpartJob::DeviceList:
    return devices;
  case CounterpartJob::Terminal:
    return terminals;
  case CounterpartJob::TextEditor:
    return editors;
  // Leaves the switch for the return below it, which also gives every path out of the function a
  // value.
  case CounterpartJob::UserAccounts:
    break;
  }
  return accounts;
}

std::optional<CounterpartProgram> FindCounterpart(CounterpartJob job) {
  // The search stops at the first hit and returns a copy, so a caller may change it without
  // touching the shared table.
  for (const CounterpartProgram &candidate : CounterpartCandidates(job))
    if (plat::resolve_program(candidate.program))
      return candidate;
  return std::nullopt;
}

bool StartCounterpart(CounterpartJob job, const std::vector<std::string> &extra,
                      const std::filesystem::path &workingDir) {
  std::optional<CounterpartProgram> found = FindCounterpart(job);
  if (!found)
    return false;
  std::vector<std::string> args = found->args;
  // The candidate's own arguments stay in front: "users" comes before anything in `extra` for
  // gnome-control-center.
  args.insert(args.end(), extra.begin(), extra.end());
  plat::ProcessOptions options;
  options.working_dir = workingDir;
  // Only the found program is tried. If it does not start, the result is false and later
  // candidates are not attempted.
  return plat::Process::start(found->program, args, options).ok();
}

std::string NoCounterpartMessage(const std::string &what, std::optional<CounterpartJob> job) {
  std::string text = what + " は、このコンピューターでは開けません。\n";
  // Without a job there is nothing to install, so the text ends here and names no program.
  if (!job)
    return text + "Linux にはこの機能に相当するプログラムがありません。";
  text += "次のいずれかのプログラムをインストールしてください:";
  for (const CounterpartProgram &candidate : CounterpartCandidates(*job))
    text += " " + candidate.program;
  return text;
}
