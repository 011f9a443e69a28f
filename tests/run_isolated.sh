#!/usr/bin/env bash
# Runs one test program with its own HOME and XDG folders, so that no test touches the real
# user's settings, data, state or runtime folder, and tests running in parallel stay apart.
set -u
root=$(mktemp -d "${TMPDIR:-/tmp}/kvtest.XXXXXX")
mkdir -p "$root/home" "$root/config" "$root/data" "$root/state" "$root/runtime" "$root/tmp"
chmod 700 "$root/runtime"
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" \
       XDG_STATE_HOME="$root/state" XDG_RUNTIME_DIR="$root/runtime" KV_TEST_TMP="$root/tmp"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
"$@"
rc=$?
rm -rf "$root"
exit $rc
