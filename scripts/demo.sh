#!/usr/bin/env bash
# Builds everything (scripts/build.sh) and runs the demo from a scratch
# directory. Usage: scripts/demo.sh [qpxdemo options: --frames N, --seconds N]
# Without a display it runs headless and keeps PNG snapshots of a few frames.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/build.sh release
build="$root/build/release"

run=$(mktemp -d "${TMPDIR:-/tmp}/qpxdemo.XXXXXX")
cp "$build/assets/system.ufs" "$run/system.ufs"
# The sound kit's driver files lie beside the data, as a game ships them.
cp "$build"/assets/HMI*.386 "$run/"
# The library image and the graphics driver, as a game's "oxa.ini" names them,
# the virtual sound card (the kit's defaults), and the sound list qpxsnd wrote.
{
  printf '[System]\r\nUFSMain=system.ufs\r\ngraphics=%s\r\n\r\n' "${QPX_DEMO_DRIVER:-v400.drv}"
  printf '[DIGITAL]\r\nDeviceID    = 0xE015\r\nDeviceName  =QPX virtual card\r\n'
  printf 'DevicePort  = 0x220\r\nDeviceIRQ   =5\r\nDeviceDMA   =1\r\n\r\n'
  printf '[MIDI]\r\nDeviceID    = 0xA009\r\nDeviceName  =QPX virtual FM\r\nDevicePort  = 0x388\r\n\r\n'
  if [[ -f "$build/assets/sound.ini" ]]; then cat "$build/assets/sound.ini"; fi
} > "$run/oxa.ini"

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  export QPX_DISPLAY=${QPX_DISPLAY:-png}
fi
export QPX_SCREENSHOT_DIR="$run"
echo "demo: running in $run (display: ${QPX_DISPLAY:-default})"
cd "$run"
status=0
"$build/bin/qpxdemo" "$@" || status=$?
shopt -s nullglob
shots=("$run"/*.png)
if ((${#shots[@]})); then
  echo "demo: ${#shots[@]} snapshot(s) in $run"
fi
exit "$status"
