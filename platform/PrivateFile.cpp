/*
 * Opens files for this user and refuses those that are not its own regular files. Both open
 * functions go through openChecked, which opens first and judges the descriptor afterwards, so a
 * path renamed in between cannot change what was checked. The writing side then sets the mode and
 * truncates through that same descriptor. A failure returns -1 with errno set, and openFailureText
 * turns it into a message.
 */
#include "platform/PrivateFile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::files {
namespace {

std::string kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "not a plain file";
}

// Opens without following a link or waiting on a FIFO, and checks what was opened: a regular
// file of this user (with a single name when `singleName`). On success O_NONBLOCK is off again.
int openChecked(const std::string& path, int flags, unsigned mode, bool singleName, std::string* why) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // With O_NOFOLLOW a link gives ELOOP; a FIFO opened for writing without a reader ENXIO.
    const int err = errno;
    // Only these two cases are put into words; for the rest why stays as it was, and
    // openFailureText falls back to errno's text.
    if (why) {
      struct stat st {};
      if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        *why = "is a symbolic link; it is never followed";
      else if (err == ENXIO && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        *why = "is " + kindOf(st.st_mode) + ", not a regular file";
    }
    errno = err;
    return -1;
  }
  struct stat st {};
  std::string wrong;
  if (::fstat(fd, &st) != 0)
    wrong = std::string("cannot be examined: ") + std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    wrong = "is " + kindOf(st.st_mode) + ", not a regular file";
  else if (st.st_uid != ::getuid())
    wrong = "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  else if (singleName && st.st_nlink != 1)
    wrong = "has " + std::to_string(st.st_nlink) + " names (a hard link to another file)";
  if (!wrong.empty()) {
    ::close(fd);
    if (why) *why = wrong;
    errno = EPERM;
    return -1;
  }
  // A caller that asked for O_NONBLOCK itself keeps it.
  if (!(flags & O_NONBLOCK)) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd;
}

}  // namespace

unsigned privateFileMode(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.empty() ? "." : folder.c_str(), &st) == 0 && (st.st_mode & S_ISGID)) return 0640;
  return 0600;
}

int openPrivateFile(const std::string& path, int flags, std::string* why) {
  const size_t slash = path.rfind('/');
  // "rec/a.log" gives "rec", "/a.log" gives "/" and "a.log" gives ".".
  const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  const unsigned mode = privateFileMode(folder);
  const bool truncate = (flags & O_TRUNC) != 0;
  const int fd = openChecked(path, flags & ~O_TRUNC, mode, true, why);
  if (fd < 0) return -1;
  struct stat st {};
  ::fstat(fd, &st);
  // The umask also applies to a new file: under 077 a requested 0640 is created as 0600 and
  // widened here.
  if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  // Truncation comes last, so a file whose mode could not be set keeps its content.
  if (truncate && ::ftruncate(fd, 0) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

SecretFileState judgeSecretFile(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid()) return SecretFileState::NotOwnFile;
  // 0640 & 077 leaves 040, so group read alone is enough for OpenToOthers; 0600 leaves 0.
  if ((st.st_mode & 077) != 0) return SecretFileState::OpenToOthers;
  return SecretFileState::Private;
}

int openOwnFileForReading(const std::string& path, std::string* why) {
  // A file with several hard links is accepted here, unlike in openPrivateFile.
  return openChecked(path, O_RDONLY, 0, false, why);
}

std::string openFailureText(const std::string& path, int err, const std::string& why) {
  return path + ": " + (why.empty() ? std::string(std::strerror(err)) : why);
}

bool writableByOthers(const std::string& folder) {
  struct stat st {};
  // A folder that cannot be examined, such as a missing one, gives false.
  return ::stat(folder.empty() ? "." : folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IWOTH);
}

}  // namespace kv::files
