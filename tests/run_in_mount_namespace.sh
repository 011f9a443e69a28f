#!/usr/bin/env bash
# Runs a test program in a private mount namespace, so that what it mounts is seen by nothing
# else on the machine and is gone when it ends, also after a crash: as root through a new
# mount namespace, otherwise as root of a new user namespace (where the kernel allows those).
# Exits 77, which the test runner reports as skipped, when neither can be made here.
set -u
for how in "--mount" "--user --map-root-user --mount"; do
  # shellcheck disable=SC2086
  if unshare $how --propagation private true 2>/dev/null; then
    # shellcheck disable=SC2086
    exec unshare $how --propagation private env KV_TEST_PRIVATE_MOUNTS=1 "$@"
  fi
done
echo "no private mount namespace can be made here (unshare was refused): nothing was run" >&2
exit 77
