#include "platform/PrivateFile.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::files {

unsigned privateFileMode(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.empty() ? "." : folder.c_str(), &st) == 0 && (st.st_mode & S_ISGID)) return 0640;
  return 0600;
}

int openPrivateFile(const std::string& path, int flags) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  const unsigned mode = privateFileMode(folder);
  const bool truncate = (flags & O_TRUNC) != 0;
  int fd;
  do {
    fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || st.st_nlink != 1) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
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
  if ((st.st_mode & 077) != 0) return SecretFileState::OpenToOthers;
  return SecretFileState::Private;
}

}  // namespace kv::files
