#pragma once
// Files that hold the station's recorded material, created so that nobody else reads them and
// nobody else can make us write somewhere else.

#include <string>

#include <sys/stat.h>

namespace kv::files {

// open(2) for a file that this user writes in one of its folders (the delay buffer's log,
// segments and indexes). `flags` as for open(2), O_CREAT and O_TRUNC included; returns the
// descriptor or -1 with errno set. Always:
// - never through a symbolic link (O_NOFOLLOW, ELOOP);
// - only a regular file of this user with a single name (EPERM otherwise: a hard link to
//   another file, a FIFO or a device is refused, never truncated or written);
// - O_TRUNC is applied only after those checks, through the descriptor;
// - mode 0600, or 0640 when the folder carries the set-group-id bit (the operator shares it
//   with a group), set on the descriptor at every open, so an older wider file narrows too.
// O_CLOEXEC is added.
int openPrivateFile(const std::string& path, int flags);

// The mode openPrivateFile gives a file in `folder` (see above).
unsigned privateFileMode(const std::string& folder);

// How a file that holds a secret (a key, a token) stands, judged on what fstat(2) says of the
// descriptor it is read through.
enum class SecretFileState {
  Private,       // a regular file of this user that nobody else may read or write
  NotOwnFile,    // not a regular file, or another user's
  OpenToOthers,  // this user's, but its group or others have some access: it may have been copied
};
SecretFileState judgeSecretFile(const struct stat& st);

}  // namespace kv::files
