// UEFI variables in efivarfs form: the machine's efivars/ folder, or the host's efivarfs.
#include "platform/firmware.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/bytes.h"
#include "platform/machine.h"
#include "platform/process.h"

namespace plat::firmware {

namespace {

namespace fs = std::filesystem;

// Picks the folder anew on each call from the current machine: the efivarfs mount for the host,
// the machine's own folder otherwise. available() reads any failure here as having no variables,
// while the other public functions pass the error on, so a test machine without UEFI firmware
// never falls through to the host's variables.
Result<fs::path> variables_dir() {
  auto machine = current_machine();
  if (!machine)
    return machine.error();
  const Machine &m = **machine;
  if (m.is_host) {
    fs::path dir = "/sys/firmware/efi/efivars";
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
      return fail(kInvalidFunction, "the host has no UEFI variables");
    return dir;
  }
  if (m.firmware != Firmware::Uefi)
    return fail(kInvalidFunction, "the machine has no UEFI firmware");
  return m.efivars_dir();
}

Result<fs::path> variable_file(std::string_view name, const Guid &vendor) {
  // A '/' would lead the path into another folder, and a NUL would cut it short once it is passed
  // as a C string.
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return fail(kInvalidParameter, std::string(name));
  auto dir = variables_dir();
  if (!dir)
    return dir.error();
  // Tested after the folder lookup, so a machine without UEFI variables answers kInvalidFunction
  // even for an empty name.
  if (name.empty())
    return fail(kEnvVarNotFound, "an empty variable name");
  return *dir / (std::string(name) + "-" + format_guid(vendor, false, false));
}

// efivarfs marks its files immutable; the flag goes before a change, as chattr -i does.
void clear_immutable(const fs::path &file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  int flags = 0;
  // Best effort: where the file system keeps no such flags the request fails and the file stays as
  // it is; a real obstacle shows in the write or removal that follows.
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
    flags &= ~FS_IMMUTABLE_FL;
    (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  ::close(fd);
}

// efivarfs takes a variable in one write() of attributes and data, and cannot truncate; a
// machine folder's file is replaced through a temporary file and a rename, so a crash leaves
// the old or the new variable.
Status write_whole(const fs::path &file, const std::vector<uint8_t> &bytes) {
  auto machine = current_machine();
  const bool host = machine && (*machine)->is_host;
  // The temporary file sits in the same folder, so the rename stays within one file system. One
  // left by a crash ends in ".new" instead of the GUID, so list_variables passes over it.
  const fs::path target = host ? file : fs::path(file.string() + ".new");
  // O_TRUNC empties a leftover temporary file, whose longer tail would otherwise survive behind
  // the new bytes.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (host ? 0 : O_TRUNC);
  int fd = ::open(target.c_str(), flags, 0644);
  if (fd < 0)
    return fail_errno(target.string());
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  const int saved = errno;
  // The data must reach the disk before the rename, or a crash could leave the variable's name on
  // an incomplete file.
  const bool synced = host || ::fsync(fd) == 0;
  ::close(fd);
  // A short write is a failure and is not continued, since efivarfs would take a second write() as
  // a variable of its own.
  if (n != static_cast<ssize_t>(bytes.size()) || !synced) {
    if (!host)
      ::unlink(target.c_str());
    errno = saved;
    return fail(kWriteFault, file.string());
  }
  if (!host && ::rename(target.c_str(), file.c_str()) != 0) {
    // The error is built before unlink, which may overwrite errno.
    const Error e = fail_errno(file.string());
    ::unlink(target.c_str());
    return e;
  }
  return {};
}

} // namespace

bool available() { return variables_dir().ok(); }

Result<std::vector<uint8_t>> get_variable(std::string_view name, const Guid &vendor,
                                          uint32_t *attributes) {
  auto file = variable_file(name, vendor);
  if (!file)
    return file.error();
  std::ifstream in(*file, std::ios::binary);
  if (!in)
    return fail(kEnvVarNotFound, file->string());
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  // The attributes alone take 4 bytes, so a shorter file counts as missing; one of exactly 4 is a
  // variable with empty data.
  if (bytes.size() < 4)
    return fail(kEnvVarNotFound, file->string());
  if (attributes)
    *attributes = le32(bytes.data());
  return std::vector<uint8_t>(bytes.begin() + 4, bytes.end());
}

Status set_variable(std::string_view name, const Guid &vendor, std::span<const uint8_t> data,
                    uint32_t attributes) {
  auto file = variable_file(name, vendor);
  if (!file)
    return file.error();
  // Refused before the immutable flag is touched, so a caller without rights changes nothing.
  if (!is_administrator())
    return fail(kAccessDenied, file->string());
  std::error_code ec;
  const bool exists = fs::exists(*file, ec);
  if (exists)
    clear_immutable(*file);
  if (data.empty()) {
    if (!exists)
      return fail(kEnvVarNotFound, file->string());
    if (!fs::remove(*file, ec))
      return fail(kAccessDenied, file->string() + ": " + ec.message());
    return {};
  }
  // Attributes 0x7 with 2 data bytes make a 6-byte file: 07 00 00 00, then the data.
  std::vector<uint8_t> bytes(4 + data.size());
  put_le32(bytes.data(), attributes);
  std::copy(data.begin(), data.end(), bytes.begin() + 4);
  return write_whole(*file, bytes);
}

Result<std::vector<std::string>> list_variables(const Guid &vendor) {
  auto dir = variables_dir();
  if (!dir)
    return dir.error();
  const std::string suffix = "-" + format_guid(vendor, false, false);
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    // Strictly longer, so a file named by the suffix alone yields no empty name. With a
    // 37-character suffix, a 46-character file name gives its first 9 characters.
    if (file.size() > suffix.size() &&
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(file.substr(0, file.size() - suffix.size()));
  }
  // Directory order is unspecified; the sort compares bytes, so "Boot000A" comes before
  // "Boot000a".
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace plat::firmware
