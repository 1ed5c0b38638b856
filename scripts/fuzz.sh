#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang-14 into build/fuzz
# and runs each for a bounded time: scripts/fuzz.sh [SECONDS] (default 60).
# Seeds come from tests/fuzz/corpus/<target>/ when the tree has them, else
# from build/fuzz/seeds/<target>/ (made from small valid images where a
# target has a seed maker); what the fuzzer finds goes to build/fuzz/work.
# Each target's scratch files live under build/fuzz/tmp while it runs and
# are removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
# Absolute paths: targets may change directory in their set-up.
root=$(pwd)
build=$root/build/fuzz
cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
status=0
for target in "$build"/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  seeds=$root/tests/fuzz/corpus/$name
  if [ ! -d "$seeds" ] || [ -z "$(ls -A "$seeds")" ]; then
    seeds=$build/seeds/$name
    mkdir -p "$seeds"
    case $name in
      fuzz_ufs_image) "$build"/make_seeds "$seeds" >/dev/null ;;
      fuzz_iso9660)
        tree=$(mktemp -d)
        mkdir -p "$tree/CDDATA/SUB" && echo a >"$tree/README.TXT" && echo b >"$tree/CDDATA/SUB/B.DAT"
        genisoimage -quiet -no-pad -o "$seeds/small.iso" "$tree" 2>/dev/null || true
        rm -rf "$tree" ;;
    esac
  fi
  # The BMP fixtures seed the image readers, with a few small pictures of
  # each other format where ImageMagick is there.
  extra=()
  case $name in
    fuzz_bmp) extra=("$root/tests/data/bmp") ;;
    fuzz_picture)
      extra=("$root/tests/data/bmp" "$build/seeds_picture")
      mkdir -p "$build/seeds_picture"
      if command -v convert >/dev/null; then
        for f in png gif pcx tga; do
          convert -size 9x5 gradient:red-blue -colors 7 "$build/seeds_picture/s.$f" 2>/dev/null || true
        done
        convert -size 9x5 gradient:red-blue -colors 7 -type palette -compress RLE \
          "BMP3:$build/seeds_picture/rle8.bmp" 2>/dev/null || true
        if command -v ppmtoilbm >/dev/null; then
          convert -size 9x5 gradient:red-blue -colors 7 ppm:- 2>/dev/null | ppmtoilbm \
            >"$build/seeds_picture/s.iff" 2>/dev/null || true
        fi
      fi ;;
  esac
  work=$build/work/$name
  mkdir -p "$work"
  scratch=$build/tmp/$name
  rm -rf "$scratch"
  mkdir -p "$scratch"
  echo "fuzz: $name for ${seconds}s"
  ok=1
  QPX_FATAL_PAUSE_MS=0 TMPDIR="$scratch" "$target" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len=65536 -artifact_prefix="$build/" "$work" "$seeds" \
    "${extra[@]}" 2>"$build/$name.log" || ok=0
  rm -rf "$scratch"
  if [ "$ok" -eq 0 ]; then
    echo "fuzz: $name FAILED (see $build/$name.log)"
    tail -n 40 "$build/$name.log"
    status=1
  else
    grep -E "^(Done|#[0-9]+ +DONE)" "$build/$name.log" | tail -n 1 || true
  fi
done
rmdir "$build/tmp" 2>/dev/null || true
exit $status
