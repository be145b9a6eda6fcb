#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time each; builds
# nothing. Fails when a target finds a crash, a leak or a time-out, or when
# the build holds no fuzz target at all.
#   run-fuzz.sh <build-dir> <seconds per target>
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 <build-dir> <seconds-per-target>" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
case "$seconds" in
  ''|*[!0-9]*) echo "seconds must be a whole number" >&2; exit 2 ;;
esac

mapfile -t targets < <(find "$build/bin" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x 2>/dev/null | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build/bin (configure with ZEM_BUILD_FUZZ=ON and build them)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

# Seeds: a valid frame (command 7, payload 01 00 00 00) behind noise and a
# near-miss, with the usual 2064-byte capacity in front; and one record.
seed_frames() {
  local d=$1
  printf '\x10\x08\x55\xaa\x5a\x45\x4d\x00\x05\x07\x01\x00\x00\x00\xf3' >"$d/frame"
  printf '\x10\x08\x00\x55\x55\xaa\x5a\x45\x55\xaa\x5a\x45\x4d\x00\x01\xfd\x02' >"$d/near-miss"
  printf '\x04\x00\x55\xaa\x5a\x45\x4d\x08\x01\x07\x55\xaa\x5a\x45\x4d\x00\x02\x01\x09\xf4' >"$d/too-long"
}
seed_records() {
  local d=$1
  printf 'vd0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01\x02\x03\x04' >"$d/record"
}

failed=0
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus="$work/$name"
  mkdir -p "$corpus"
  case "$name" in
    fuzz_frame_*) seed_frames "$corpus" ;;
    fuzz_vd_*) seed_records "$corpus" ;;
  esac
  echo "== $name: ${seconds}s"
  if ! "$t" "$corpus" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$name-" >"$work/$name.log" 2>&1; then
    echo "!! $name found a problem; artifacts in $artifacts" >&2
    tail -n 60 "$work/$name.log" >&2
    failed=1
  else
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$work/$name.log" || true
  fi
done
exit $failed
