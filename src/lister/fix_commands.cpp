// The commands of --check's fixes: POSIX sh words on Linux, cmd.exe's on Windows.
#include "lister/fix_commands.h"

#include <filesystem>
#include <system_error>

namespace lister {

std::string FullPath(const host::Directory& directory, std::string_view name) {
  std::filesystem::path path = std::filesystem::path(directory.path);
  // "." stands for the directory itself, so nothing is appended.
  if (name != ".") {
    path /= std::string(name);
  }
  // With an error code absolute() reports failure instead of throwing; the path as given is then
  // used.
  std::error_code failed;
  std::filesystem::path full = std::filesystem::absolute(path, failed);
  // Normalizing works on the text alone and resolves no symbolic link.
  full = (failed ? path : full).lexically_normal();
  // A path ending in a separator has no filename, so its parent is taken to drop it: "/bbs/MWORK/"
  // becomes "/bbs/MWORK".
  return (full.has_filename() ? full : full.parent_path()).string();
}

#ifdef _WIN32

// cmd.exe takes a double-quoted word as one; a name cannot hold a double quote.
std::string Quoted(std::string_view path) {
  return "\"" + std::string(path) + "\"";
}

std::string MakeWritable(std::string_view path) {
  return "attrib -R " + Quoted(path);
}

std::string RemoveFile(std::string_view path) {
  return "del /F " + Quoted(path);
}

std::string CutTo(std::string_view path, std::uint64_t size) {
  return "fsutil file seteof " + Quoted(path) + " " + std::to_string(size);
}

std::string CopyBack(std::string_view from, std::string_view to, bool writable) {
  return "copy /Y " + Quoted(from) + " " + Quoted(to) +
         (writable ? " && " + MakeWritable(to) : std::string());
}

std::string Rename(std::string_view from, std::string_view to) {
  return "move /Y " + Quoted(from) + " " + Quoted(to);
}

std::string AppendTo(std::string_view from, std::string_view to) {
  // /B copies past a Ctrl-Z byte instead of ending there; the target comes first so that its own
  // bytes stay in front.
  return "copy /B " + Quoted(to) + "+" + Quoted(from) + " " + Quoted(to);
}

#else

// Single quotes keep every byte as it is; a single quote itself ends them, is escaped and
// opens them again.
std::string Quoted(std::string_view path) {
  std::string quoted = "'";
  for (char c : path) {
    // For example, it's becomes 'it'\''s'.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

std::string MakeWritable(std::string_view path) {
  return "chmod u+w " + Quoted(path);
}

std::string RemoveFile(std::string_view path) {
  return "rm -f " + Quoted(path);
}

std::string CutTo(std::string_view path, std::uint64_t size) {
  // truncate also lengthens a file shorter than the size, filling it with zero bytes.
  return "truncate -s " + std::to_string(size) + " " + Quoted(path);
}

std::string CopyBack(std::string_view from, std::string_view to, bool writable) {
  // -p carries over a read-only mode too, hence the chmod, which runs only if the copy succeeded.
  return "cp -p " + Quoted(from) + " " + Quoted(to) +
         (writable ? " && " + MakeWritable(to) : std::string());
}

std::string Rename(std::string_view from, std::string_view to) {
  return "mv " + Quoted(from) + " " + Quoted(to);
}

std::string AppendTo(std::string_view from, std::string_view to) {
  return "cat " + Quoted(from) + " >> " + Quoted(to);
}

#endif

std::string AsUser(std::string_view user, const std::string& fix) {
#ifdef _WIN32
  static_cast<void>(user);
  return fix;
#else
  // These must match the first words of the POSIX builders above: a command missing here would be
  // returned without runuser.
  constexpr std::string_view kCommands[] = {"chmod ", "rm ", "truncate ", "cp ", "mv ", "cat "};
  bool command = false;
  for (std::string_view word : kCommands) {
    command = command || fix.starts_with(word);
  }
  if (user.empty() || !command) {
    return fix;
  }
  // The comment is split off so that it stays outside the quoted word.
  std::size_t comment = fix.find("   # ");
  std::string commands = fix.substr(0, comment);
  std::string after = comment == std::string::npos ? std::string() : fix.substr(comment);
  // The commands are quoted a second time because sh -c takes them as one word. The inner shell
  // then handles "&&" and ">>", so the file appended to is opened as that user, not by the shell
  // the line is pasted into.
  return "runuser -u " + Quoted(user) + " -- sh -c " + Quoted(commands) + after;
#endif
}

}  // namespace lister
