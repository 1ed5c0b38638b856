#!/usr/bin/env bash
# Installs the Debian 12 packages the build needs, when run as root and they
# are missing. Without root it only says what is missing.
set -euo pipefail
need=(cmake g++ gcc ninja-build pkg-config strace libgtest-dev libgmock-dev libbenchmark-dev libsdl2-dev libpng-dev xvfb xauth imagemagick libphysfs-dev zip clang-14 libclang-rt-14-dev fonts-dejavu-core libfreetype-dev liballegro4-dev libsdl2-gfx-dev libsamplerate0-dev sox xdotool genisoimage xorriso libcdio-utils libsndfile1-dev libsdl2-mixer-dev libsdl2-image-dev netpbm ffmpeg libavcodec-dev libfluidsynth-dev libadplug-dev timgm6mb-soundfont freedoom)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "qpx: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
else
  echo "qpx: missing packages: ${missing[*]} (run as root, or: sudo apt-get install -y ${missing[*]})" >&2
  exit 1
fi
