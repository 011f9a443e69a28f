#!/usr/bin/env bash
# Makes the Debian package from a configured and built CMake folder (default build/) and checks
# it: the files it must hold, dependencies found by dpkg-shlibdeps, the desktop entry, no
# lintian errors, and the two programs' hardening (stack protector, fortified calls, full
# RELRO with immediate binding). Run as root, it also installs the package on this machine,
# runs kestrava-reg and then the program itself from /usr/bin in a private home (off screen,
# until its window's remote API answers), and removes the package again (KV_KEEP_PACKAGE=1
# keeps it). Not run as root, it says that nothing was installed and never prints "package: ok".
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
  ./usr/lib/systemd/system/kestrava@.service
  ./usr/share/kestrava/prometheus/kestrava-alerts.yml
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

# The licence the program is under, in Debian's machine-readable form, and a maintainer named
# (the build's KV_MAINTAINER; its default is on the reserved .invalid domain).
grep -qx 'License: GPL-3+' "$unpacked/usr/share/doc/kestrava/copyright" ||
  { echo "package: the copyright file does not give the licence as GPL-3+" >&2; exit 1; }
maintainer=$(dpkg-deb -f "$deb" Maintainer)
[[ "$maintainer" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
  { echo "package: Maintainer \"$maintainer\" is not \"Name <address>\"" >&2; exit 1; }
zcat "$unpacked/usr/share/doc/kestrava/changelog.gz" | grep -qF -- "-- $maintainer  " ||
  { echo "package: the changelog's entries are not signed by the maintainer $maintainer" >&2; exit 1; }
echo "package: Maintainer: $maintainer"

# The service unit, as systemd reads it, for one instance of the template. The system user
# comes from postinst: the control archive must create it.
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst | grep -q 'adduser --system --group --home /var/lib/kestrava' ||
  { echo "package: postinst does not create the kestrava system user" >&2; exit 1; }
if ! command -v systemd-analyze >/dev/null; then
  echo "package: kestrava@.service NOT verified: systemd-analyze is missing (Debian package systemd," \
       "scripts/setup-debian.sh installs it)" >&2
  exit 1
fi
# systemd-analyze checks that ExecStart's program exists on this machine (its --root does not
# reach that far in systemd 252): the copy verified runs the unpacked program instead, nothing
# else changed. It exits 0 on a mistyped key or value and only prints it, so any line it prints
# about the unit fails the check.
unit_dir=$(mktemp -d)
sed "s#ExecStart=/usr/bin/kestrava #ExecStart=$unpacked/usr/bin/kestrava #" \
  "$unpacked/usr/lib/systemd/system/kestrava@.service" >"$unit_dir/kestrava@1.service"
verify_failed=0
verify_out=$(systemd-analyze verify --man=no "$unit_dir/kestrava@1.service" 2>&1) || verify_failed=1
rm -rf "$unit_dir"
if [ "$verify_failed" = 1 ] || grep -q 'kestrava' <<<"$verify_out"; then
  echo "package: systemd-analyze verify rejects kestrava@.service:" >&2
  echo "$verify_out" >&2
  exit 1
fi
echo "package: kestrava@.service verified by systemd-analyze (instance 1)"
grep -qx 'Type=notify' "$unpacked/usr/lib/systemd/system/kestrava@.service" &&
  grep -qx 'ExecStart=/usr/bin/kestrava --headless /instancia:%i' "$unpacked/usr/lib/systemd/system/kestrava@.service" ||
  { echo "package: kestrava@.service does not run the headless station as a notify service" >&2; exit 1; }
if command -v promtool >/dev/null; then
  promtool check rules "$unpacked/usr/share/kestrava/prometheus/kestrava-alerts.yml"
else
  echo "package: the alerting rules NOT checked: promtool is missing (Debian package prometheus)" >&2
  exit 1
fi

# The hardening the build asks for, read from what the package holds: a build that loses a flag
# fails here rather than shipping.
hardening_ok=1
for program in kestrava kestrava-reg; do
  binary="$unpacked/usr/bin/$program"
  dynamic=$(readelf -d "$binary")
  segments=$(readelf -lW "$binary")
  symbols=$(readelf --dyn-syms -W "$binary")
  problems=()
  grep -qE '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || problems+=("no immediate binding (-z now)")
  grep -q 'GNU_RELRO' <<<"$segments" || problems+=("no RELRO segment (-z relro)")
  grep -q 'DYN (Position-Independent Executable file)\|PIE' <<<"$(readelf -hW "$binary")" ||
    problems+=("not a position-independent executable")
  grep -qE ' __stack_chk_fail(@|$)' <<<"$symbols" || problems+=("no stack protector (__stack_chk_fail)")
  # The compiler calls a checked variant only where it cannot prove a call safe, so a small
  # program may need none; the station itself always has some.
  if [ "$program" = kestrava ]; then
    grep -qE ' __[a-z0-9_]+_chk(@|$)' <<<"$(grep -v __stack_chk_fail <<<"$symbols")" ||
      problems+=("no fortified calls (__*_chk)")
  fi
  if [ ${#problems[@]} -gt 0 ]; then
    printf 'package: /usr/bin/%s is not hardened: %s\n' "$program" "$(IFS=';'; echo "${problems[*]}")" >&2
    hardening_ok=0
  else
    echo "package: /usr/bin/$program hardened (PIE, full RELRO, stack protector$([ "$program" = kestrava ] && echo ", fortified calls"))"
  fi
done
[ "$hardening_ok" -eq 1 ]

# Starts the installed program in a private home, off screen, with its remote API on, and
# waits until the API answers with the program's own token: the main window is up and serves
# it. A port someone else holds makes the program log that its API did not start; another port
# is tried then.
# With --headless it is started with no platform variable at all: it must need no display.
start_installed() {
  local home port token out pid status=1 attempt
  local platform=(QT_QPA_PLATFORM=offscreen)
  [ "${1:-}" = --headless ] && platform=()
  for attempt in 1 2 3; do
    home=$(mktemp -d)
    local env=(env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data"
               XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/runtime" "${platform[@]}")
    mkdir -m 0700 "$home/runtime"
    port=$((20000 + RANDOM % 40000))
    local key='HKCU\Software\Orvinal\KESTRAVA-2027'
    for setting in verifica_atualizacao=0 instancia_configurada=1 api_habilitada=-1 "api_porta=$port" auto_load=0 \
                   clear_storage=0; do
      "${env[@]}" /usr/bin/kestrava-reg add "$key" /v "${setting%%=*}" /d "${setting#*=}" /f >/dev/null
    done
    out="$home/kestrava.out"
    "${env[@]}" /usr/bin/kestrava "$@" >"$out" 2>&1 &
    pid=$!
    status=1
    for _ in $(seq 1 900); do
      if ! kill -0 "$pid" 2>/dev/null; then break; fi
      if grep -q 'remote API not started' "$out"; then break; fi
      token_file="$home/config/Orvinal/api-token-1"
      if [ -s "$token_file" ]; then
        token=$(cat "$token_file")
        if curl -sf --max-time 2 -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/v1/status" |
           grep -q '"recording"'; then
          status=0
          break
        fi
      fi
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid"
      for _ in $(seq 1 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
    if [ "$status" -eq 0 ]; then
      echo "package: /usr/bin/kestrava $* started in a private home and its API answered on 127.0.0.1:$port"
      rm -rf "$home"
      return 0
    fi
    if ! grep -q 'remote API not started.*127.0.0.1:'"$port" "$out"; then
      echo "package: /usr/bin/kestrava did not come up; its output:" >&2
      tail -n 40 "$out" >&2
      rm -rf "$home"
      return 1
    fi
    rm -rf "$home"
  done
  echo "package: /usr/bin/kestrava found no free port for its API in three tries" >&2
  return 1
}

if [ "$(id -u)" -eq 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall "$(realpath "$deb")"
  home=$(mktemp -d)
  reg() { env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/config" /usr/bin/kestrava-reg "$@"; }
  reg add 'HKCU\Software\Orvinal\KESTRAVA-2027' /v delay_default /d '5,00' /f
  out=$(reg query 'HKCU\Software\Orvinal\KESTRAVA-2027' /v delay_default)
  echo "$out"
  rm -rf "$home"
  grep -q 'delay_default.*REG_SZ.*5,00' <<<"$out" || { echo "package: kestrava-reg query from /usr/bin failed" >&2; exit 1; }
  started=0
  start_installed || started=1
  start_installed --headless || started=1
  if [ "${KV_KEEP_PACKAGE:-0}" != "1" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y kestrava
  fi
  [ "$started" -eq 0 ] || exit 1
  echo "package: ok"
else
  echo "package: built and checked, but NOT installed and NOT started: installing needs root." \
       "Run this script as root for the whole check."
fi
