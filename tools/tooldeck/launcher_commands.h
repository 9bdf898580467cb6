// What the launcher's tool buttons do, without windows: a button's command turned into what is
// started, the start itself (by argument vector, never through a shell), the network address
// command, the free drive letters of the drive dialog, and the about box's texts.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tooldeck/launcher_files.h"

// What a tool button's `command` asks for.
enum class CommandKind {
  None,         // empty command: nothing happens
  Target,       // a program, document or web address
  InfInstall,   // load a driver from an INF file
  NetworkDrive, // the network drive dialog
  SetIPAddress, // the address dialog
  CmdPrompt,    // the command prompt
};

struct CommandTarget {
  CommandKind kind = CommandKind::None;
  std::string target;   // Target: what is opened, environment variables expanded
  std::string argument; // Target: `commandarg` as written
};

// The target of a button's command: web addresses as written; the built-in words as prefixes
// (case counts); "<COMMON FILES>" replaced by the common program files folder; a command that
// is neither a drive path ("X:\...") nor starts with '%' goes below the base path when that is
// set. Environment variables are expanded in the result (up to 260 characters).
CommandTarget ResolveButtonCommand(const LauncherButton &button, std::string_view basePath);

// Splits a Windows command-line text into arguments as CommandLineToArgvW does (blanks
// separate, double quotes group, backslashes escape quotes only before one).
std::vector<std::string> SplitCommandArguments(std::string_view text);

// The local file a launcher path names: a drive-letter path through the machine's volumes,
// any other path with '\' read as the folder separator.
std::filesystem::path LocalPathOf(std::string_view path);

// Starts what a button names: a program (a file that can be run, or a name the platform knows)
// with its arguments; a document or a web address through the desktop's opener. Nothing waits.
// False when nothing could be started.
bool StartCommandTarget(const CommandTarget &target);

// Starts one of the platform's programs ("wpeutil", "DrvLoad", "cmd", ...) by name with an
// argument vector; false when it could not be started. Nothing waits for it.
bool StartPlatformProgram(std::string_view name, const std::vector<std::string> &args,
                          bool hidden = false);

// The netsh arguments of the address dialog.
struct IpSettings {
  int32_t index = 2;
  bool isStatic = false;
  uint32_t address = 0; // first field in the highest byte
  uint32_t mask = 0;
  uint32_t gateway = 0;
};
// "interface ip set address <index> dhcp", or "... static a.b.c.d m.m.m.m g.g.g.g" with "none"
// for a gateway of 0.0.0.0, as an argument vector for netsh.
std::vector<std::string> SetAddressArguments(const IpSettings &settings);
// "%d.%d.%d.%d" of an address.
std::string DottedAddress(uint32_t address);

// Runs a network program (netsh, ipconfig) by argument vector and answers what it printed,
// with a line saying how it ended; an error text when it could not run. Bounded: a program
// still running after `timeoutMs` is ended.
std::string RunNetworkCommand(std::string_view program, const std::vector<std::string> &args,
                              uint32_t timeoutMs = 30000);

// Letters C to Z that the machine's logical drives do not use, each as "X:\".
std::vector<std::string> FreeDriveLetters(uint32_t logicalDrives);

// Whether the INF file names a network driver: `Class` of "Version" equal to "Net" (any case);
// nullopt when the file gives no class.
std::optional<bool> InfIsNetworkDriver(const std::filesystem::path &inf);

// The text of "PEInfo.txt" as the about box shows it: read in runs of at most 255 bytes,
// each trimmed on both sides and ended with "\r\n". Empty when the file cannot be opened.
std::string ReadPeInfoText(const std::filesystem::path &file);

// The about box's environment line: "WinPE <version> " (or "WinPE 2.0 "), "64Bit ", and
// "UEFI" or "BIOS".
std::string EnvironmentLine();

// The about box's key sequence: every ten key presses form a group that is compared with the
// access sequence and then forgotten.
class AccessKeySequence {
public:
  explicit AccessKeySequence(std::array<int, 10> sequence) : sequence_(sequence) {}
  // Adds one key code; true when it completed a group equal to the sequence.
  bool Press(int key);

private:
  std::array<int, 10> sequence_;
  std::array<int, 10> keys_{};
  int count_ = 0;
};
