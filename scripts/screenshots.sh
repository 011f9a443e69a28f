#!/usr/bin/env bash
# Screenshots of the operator's screen under a real X server (Xvfb), at 1920x1080 and
# 1280x720, in monitor mode and in grid mode ("visualizacao_padrao"), each in a private home
# set up with kestrava-reg. Instances record the built-in test pattern (720p29.97) and play it
# back, so both previews show pictures. With xdotool installed, the input preview is also shot
# full screen after a double-click, and again after Esc and after a double-click on the
# full-screen window itself (both must bring the main window back).
#
#   scripts/screenshots.sh [build folder, default build] [output folder, default screenshots]
#
# Environment: SIZES="1920x1080 1280x720", MODES="monitor grade", GRID_INSTANCES="1 2"
# (instances started in grid mode; monitor mode starts instance 1 only), SETTLE=12 (seconds
# between START and the screenshot).
set -euo pipefail

BUILD=$(realpath "${1:-build}")
OUT=$(realpath -m "${2:-screenshots}")
SIZES=${SIZES:-"1920x1080 1280x720"}
MODES=${MODES:-"monitor grade"}
GRID_INSTANCES=${GRID_INSTANCES:-"1 2"}
SETTLE=${SETTLE:-12}
KEY='HKCU\Software\Orvinal\KESTRAVA-2027'
REG="$BUILD/config/kestrava-reg"
PROGRAM="$BUILD/app/kestrava"
mkdir -p "$OUT"
[ -x "$PROGRAM" ] && [ -x "$REG" ] || { echo "build $BUILD first (kestrava, kestrava-reg)" >&2; exit 1; }
command -v Xvfb >/dev/null || { echo "Xvfb is missing (scripts/setup-debian.sh installs it)" >&2; exit 1; }

PIDS=()
HOMEDIR=""
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  PIDS=()
  [ -n "$HOMEDIR" ] && rm -rf "$HOMEDIR"
  HOMEDIR=""
}
trap cleanup EXIT

free_display() {
  local n=90
  while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
  echo "$n"
}

key_of() { if [ "$1" = 1 ]; then echo "$KEY"; else echo "$KEY\\Instancia$1"; fi; }

# The instance's settings: the test pattern at 720p29.97 as its input, the output at the same
# format, the API on a port of its own, the update check off.
configure_instance() {
  local n=$1 mode=$2 k
  k=$(key_of "$n")
  "$REG" add "$KEY" /v visualizacao_padrao /d "$mode" /f >/dev/null
  "$REG" add "$KEY" /v verifica_atualizacao /d 0 /f >/dev/null
  for pair in "instancia_configurada=1" "input_source=0" "video_format_out=22" "api_habilitada=-1" \
              "api_porta=$((18700 + n))" "monitor_index=0" "delay_default=5,00" "auto_load=0"; do
    "$REG" add "$k" /v "${pair%%=*}" /d "${pair#*=}" /f >/dev/null
  done
  local folder="$XDG_DATA_HOME/Orvinal/KeSTRAVA-2027" file
  mkdir -p "$folder"
  if [ "$n" = 1 ]; then file="$folder/Kestrava_Device.xml"; else file="$folder/Kestrava_Device$n.xml"; fi
  cat >"$file" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<KestravaLiveDevice version="1">
  <video device="Test Pattern" params="" line="Bars" format="1" width="1280" height="720" rate="29.97002997" interlaced="false"/>
  <audio device="Test Pattern" params="" line="1 kHz tone" channels="2"/>
</KestravaLiveDevice>
EOF
}

api() {  # instance method path
  local token
  token=$(cat "$XDG_CONFIG_HOME/Orvinal/api-token-$1")
  curl -sS -m 5 -X "$2" -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
    "http://127.0.0.1:$((18700 + $1))$3" || true
}

wait_api() {
  for _ in $(seq 1 300); do
    if [ -s "$XDG_CONFIG_HOME/Orvinal/api-token-$1" ] && api "$1" GET /api/v1/status | grep -q recording; then
      return 0
    fi
    sleep 0.2
  done
  echo "instance $1 did not answer on its API" >&2
  return 1
}

shot() {  # display size file
  ffmpeg -hide_banner -loglevel error -y -f x11grab -video_size "$2" -i ":$1" -frames:v 1 "$3"
  echo "  $3"
}

for size in $SIZES; do
  for mode in $MODES; do
    HOMEDIR=$(mktemp -d /tmp/kv_shots.XXXXXX)
    for v in HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_RUNTIME_DIR; do
      mkdir -p -m 700 "$HOMEDIR/$v"
      export "$v=$HOMEDIR/$v"
    done
    if [ "$mode" = grade ]; then instances=$GRID_INSTANCES; else instances=1; fi
    for n in $instances; do configure_instance "$n" "$mode"; done

    display=$(free_display)
    Xvfb ":$display" -screen 0 "${size}x24" -nolisten tcp >"$HOMEDIR/xvfb.log" 2>&1 &
    PIDS+=($!)
    for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
    export DISPLAY=":$display"
    unset QT_QPA_PLATFORM

    for n in $instances; do
      KV_TEST_NO_SPLASH_WAIT=1 "$PROGRAM" "/instancia:$n" >"$HOMEDIR/instance$n.log" 2>&1 &
      PIDS+=($!)
      wait_api "$n"
    done
    for n in $instances; do api "$n" POST /api/v1/recording/start >/dev/null; done
    sleep "$SETTLE"
    shot "$display" "$size" "$OUT/${mode}-${size}.png"

    if command -v xdotool >/dev/null && [ "$mode" = monitor ]; then
      # The input preview: double-click, then Esc; double-click, then a double-click on the
      # full-screen window.
      wid=$(xdotool search --name "#KV1# " | head -1 || true)
      if [ -n "$wid" ]; then
        eval "$(xdotool getwindowgeometry --shell "$wid")"
        # The input preview sits in the left half, under the top band.
        px=$((X + WIDTH / 4)); py=$((Y + HEIGHT * 30 / 100))
        xdotool mousemove "$px" "$py" click --repeat 2 --delay 80 1
        sleep 2
        shot "$display" "$size" "$OUT/${mode}-${size}-fullscreen.png"
        xdotool key Escape
        sleep 2
        shot "$display" "$size" "$OUT/${mode}-${size}-after-esc.png"
        xdotool mousemove "$px" "$py" click --repeat 2 --delay 80 1
        sleep 2
        xdotool mousemove 200 200 click --repeat 2 --delay 80 1
        sleep 2
        shot "$display" "$size" "$OUT/${mode}-${size}-after-dblclick.png"
      fi
      # The setup dialog from the menu: its caption names the window (no window manager draws
      # it here), and the dialog is shot over the main window.
      if [ -n "$wid" ]; then
        xdotool mousemove $((X + 25)) $((Y + 8)) click 1
        sleep 3
        if xdotool search --name "Configuração do dispositivo de captura" >/dev/null; then
          echo "setup dialog caption: Configuração do dispositivo de captura" >"$OUT/${mode}-${size}-setup.txt"
        else
          echo "setup dialog caption NOT found" >"$OUT/${mode}-${size}-setup.txt"
        fi
        shot "$display" "$size" "$OUT/${mode}-${size}-setup.png"
      fi
    fi
    for n in $instances; do
      api "$n" GET /api/v1/status >"$OUT/${mode}-${size}-status$n.json"
    done
    cleanup
  done
done
echo "screenshots in $OUT"
