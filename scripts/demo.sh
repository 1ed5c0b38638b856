#!/usr/bin/env bash
# Builds everything (scripts/build.sh) and runs the demo from a scratch
# directory, removed afterwards. Usage: scripts/demo.sh [qpxdemo options:
# --frames N, --seconds N, --record FILE, --play FILE]. Without a display it
# runs headless and keeps PNG snapshots of a few frames in
# build/release/demo-snapshots.
#
# scripts/demo.sh comet: builds everything, installs it into
# build/release/prefix, builds the example game examples/comet against that
# as a game maker would (in build/release/comet, where its "oxa.ini" keeps
# the high scores) and plays it. Without a display it plays the recorded
# round of tests/example headlessly on the virtual clock and keeps the
# snapshots in build/release/comet/shots.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/build.sh release
build="$root/build/release"

if [[ "${1:-}" == comet ]]; then
  shift
  cmake --install "$build" --prefix "$build/prefix" >/dev/null
  cmake -S examples/comet -B "$build/comet" -G Ninja -DCMAKE_PREFIX_PATH="$build/prefix" >/dev/null
  cmake --build "$build/comet" >/dev/null
  if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    export QPX_DISPLAY=${QPX_DISPLAY:-png} QPX_CLOCK=${QPX_CLOCK:-virtual}
    export QPX_INPUT=${QPX_INPUT:-$root/tests/example/round.txt}
    export QPX_AUDIO=${QPX_AUDIO:-wav} QPX_WAV=${QPX_WAV:-$build/comet/comet.wav}
    if [[ -z "${QPX_SCREENSHOT_DIR:-}" ]]; then
      rm -rf "$build/comet/shots"  # ours: the last run's pictures only
      export QPX_SCREENSHOT_DIR=$build/comet/shots
    fi
    mkdir -p "$QPX_SCREENSHOT_DIR"
    echo "comet: no display; playing $QPX_INPUT headlessly (snapshots in $QPX_SCREENSHOT_DIR)"
  fi
  cd "$build/comet"
  exec ./comet "$@"
fi

# The run's own directory goes when it ends; snapshots are kept in
# QPX_SCREENSHOT_DIR (default build/release/demo-snapshots).
run=$(mktemp -d "${TMPDIR:-/tmp}/qpxdemo.XXXXXX")
trap 'rm -rf "$run"' EXIT
cp "$build/assets/system.ufs" "$run/system.ufs"
# The sound kit's driver files lie beside the data, as a game ships them.
cp "$build"/assets/HMI*.386 "$run/"
# The start-up movie, when the build made it.
if [[ -f "$build/assets/intro.avi" ]]; then cp "$build/assets/intro.avi" "$run/"; fi
# The library image, the graphics driver and the input devices, as a game's
# "oxa.ini" names them, the virtual sound card (the kit's defaults), and the
# sound list qpxsnd wrote.
{
  printf '[System]\r\nUFSMain=system.ufs\r\ngraphics=%s\r\n' "${QPX_DEMO_DRIVER:-v400.drv}"
  printf 'inputs=3\r\ninput1=keyb.dll\r\ninput2=mouse.dll\r\ninput3=joy.dll,OPTIONAL\r\n\r\n'
  printf '[DIGITAL]\r\nDeviceID    = 0xE015\r\nDeviceName  =QPX virtual card\r\n'
  printf 'DevicePort  = 0x220\r\nDeviceIRQ   =5\r\nDeviceDMA   =1\r\n\r\n'
  printf '[MIDI]\r\nDeviceID    = 0xA009\r\nDeviceName  =QPX virtual FM\r\nDevicePort  = 0x388\r\n\r\n'
  if [[ -f "$build/assets/sound.ini" ]]; then cat "$build/assets/sound.ini"; fi
} > "$run/oxa.ini"

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  export QPX_DISPLAY=${QPX_DISPLAY:-png}
fi
if [[ -n "${QPX_SCREENSHOT_DIR:-}" ]]; then
  shots=$QPX_SCREENSHOT_DIR
else
  shots=$build/demo-snapshots
  rm -rf "$shots"  # ours: the last run's pictures only
fi
mkdir -p "$shots"
shots=$(cd "$shots" && pwd)
before=$(find "$shots" -maxdepth 1 -name 'qpx-*.png' | wc -l)
export QPX_SCREENSHOT_DIR="$shots"
# A headless run's sound (QPX_AUDIO=wav) is kept beside the snapshots.
if [[ "${QPX_AUDIO:-}" == wav && -z "${QPX_WAV:-}" ]]; then
  export QPX_WAV="$shots/qpx.wav"
fi
echo "demo: running (display: ${QPX_DISPLAY:-default})"
status=0
(cd "$run" && "$build/bin/qpxdemo" "$@") || status=$?
taken=$(( $(find "$shots" -maxdepth 1 -name 'qpx-*.png' | wc -l) - before ))
if ((taken > 0)); then
  echo "demo: $taken snapshot(s) in $shots"
fi
if [[ "${QPX_AUDIO:-}" == wav && -f "$QPX_WAV" ]]; then
  echo "demo: sound in $QPX_WAV"
fi
exit "$status"
