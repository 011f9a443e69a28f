#pragma once
// Files that hold the station's recorded material, created so that nobody else reads them and
// nobody else can make us write somewhere else.

#include <string>

#include <sys/stat.h>

namespace kv::files {

// open(2) for a file that this user writes in one of its folders (the delay buffer's log,
// segments and indexes, the skip record). `flags` as for open(2), O_CREAT and O_TRUNC
// included; returns the descriptor or -1 with errno set. Always:
// - never through a symbolic link (O_NOFOLLOW, ELOOP);
// - never waiting on a FIFO or a device: the file is opened with O_NONBLOCK, which is taken
//   off again once it is known to be a regular file;
// - only a regular file of this user with a single name (EPERM otherwise: a hard link to
//   another file, a FIFO or a device is refused, never truncated or written);
// - O_TRUNC is applied only after those checks, through the descriptor;
// - mode 0600, or 0640 when the folder carries the set-group-id bit (the operator shares it
//   with a group), set on the descriptor at every open, so an older wider file narrows too.
// O_CLOEXEC is added. When it fails and `why` is given, *why says what was wrong in words
// ("is a FIFO, not a regular file", "is a symbolic link", ...).
int openPrivateFile(const std::string& path, int flags, std::string* why = nullptr);

// open(2) read-only for a file of the delay buffer written by this user: never through a
// symbolic link, never waiting on a FIFO or a device, only a regular file owned by this user
// (EPERM otherwise). O_CLOEXEC is added; `why` as above.
int openOwnFileForReading(const std::string& path, std::string* why = nullptr);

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

// "<path>: <why>" for a failed open of one of the above (the `why` it gave, else errno's text).
std::string openFailureText(const std::string& path, int err, const std::string& why);

// True when users other than the owner and its group may create and rename files in `folder`
// (its mode grants write to others): they can put a file, a link or a FIFO where the buffer
// goes. The files are refused then, but recording is not possible; the operator must know.
bool writableByOthers(const std::string& folder);

}  // namespace kv::files
