#!/usr/bin/env bash
# Makes the Debian package from a configured and built CMake folder (default build/) and checks
# it: the files it must hold, dependencies found by dpkg-shlibdeps, the desktop entry, and no
# lintian errors. Run as root, it also installs the package on this machine, runs kestrava-reg
# from /usr/bin in a private home, and removes the package again (KV_KEEP_PACKAGE=1 keeps it).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

# Up to date first: cpack reads the packaging settings the last configure wrote.
cmake --build "$build"
rm -f "$build"/kestrava_*.deb
(cd "$build" && cpack -G DEB)
debs=("$build"/kestrava_*_amd64.deb)
deb=${debs[0]}
[ -f "$deb" ] || { echo "package: no kestrava_<version>_amd64.deb in $build" >&2; exit 1; }
echo "package: $deb"

contents=$(dpkg-deb -c "$deb")
expected=(
  ./usr/bin/kestrava
  ./usr/bin/kestrava-reg
  ./usr/share/applications/kestrava.desktop
  ./usr/share/icons/hicolor/scalable/apps/kestrava.svg
  ./usr/share/man/man1/kestrava.1.gz
  ./usr/share/man/man1/kestrava-reg.1.gz
  ./usr/share/doc/kestrava/copyright
  ./usr/share/doc/kestrava/changelog.gz
)
for size in 16 24 32 48 64 128 256; do
  expected+=("./usr/share/icons/hicolor/${size}x${size}/apps/kestrava.png")
done
missing=0
for path in "${expected[@]}"; do
  if ! grep -qE " ${path//./\\.}\$" <<<"$contents"; then
    echo "package: $path is missing" >&2
    missing=1
  fi
done
# Only the two programs: no test, benchmark or build tool in /usr/bin.
others=$(grep -E ' \./usr/bin/.+' <<<"$contents" | grep -vE ' \./usr/bin/kestrava(-reg)?$' || true)
if [ -n "$others" ]; then
  echo "package: unexpected programs:" >&2
  echo "$others" >&2
  missing=1
fi
[ "$missing" -eq 0 ]

depends=$(dpkg-deb -f "$deb" Depends)
echo "package: Depends: $depends"
for lib in libc6 libqt6core6 libqt6widgets6 libavcodec59 libavformat59 libsqlite3-0 libsodium23 libsoundtouch1 \
           qt6-translations-l10n; do
  grep -q "$lib" <<<"$depends" || { echo "package: $lib not among the dependencies" >&2; exit 1; }
done

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
desktop-file-validate "$unpacked/usr/share/applications/kestrava.desktop"
for size in 16 48 256; do
  file "$unpacked/usr/share/icons/hicolor/${size}x${size}/apps/kestrava.png" | grep -q "PNG image data, $size x $size" ||
    { echo "package: the ${size}x${size} icon is not a ${size}x${size} PNG" >&2; exit 1; }
done

lintian --fail-on error --no-tag-display-limit "$deb"

if [ "$(id -u)" -eq 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall "$(realpath "$deb")"
  home=$(mktemp -d)
  reg() { env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/config" /usr/bin/kestrava-reg "$@"; }
  reg add 'HKCU\Software\Orvinal\KESTRAVA-2027' /v delay_default /d '5,00' /f
  out=$(reg query 'HKCU\Software\Orvinal\KESTRAVA-2027' /v delay_default)
  echo "$out"
  rm -rf "$home"
  grep -q 'delay_default.*REG_SZ.*5,00' <<<"$out" || { echo "package: kestrava-reg query from /usr/bin failed" >&2; exit 1; }
  test -x /usr/bin/kestrava
  if [ "${KV_KEEP_PACKAGE:-0}" != "1" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y kestrava
  fi
fi
echo "package: ok"
