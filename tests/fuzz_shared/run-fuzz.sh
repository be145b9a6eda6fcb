#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, all at once (one
# process per target, at most as many at a time as the machine has cores);
# builds nothing. Fails when a target finds a crash, a leak or a time-out,
# or when the build holds no fuzz target at all.
#   run-fuzz.sh <build-dir> <seconds per target>
# ZEM_FUZZ_JOBS caps how many targets run at the same time (default: nproc).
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
slots=${ZEM_FUZZ_JOBS:-$(nproc)}
source_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

mapfile -t targets < <(find "$build/bin" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x 2>/dev/null | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build/bin (configure with ZEM_BUILD_FUZZ=ON and build them)" >&2
  exit 1
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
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
# Command handlers: a controller query (code 7, 92 bytes), a device query
# (code 10), a local event-log information request (sub-code 1).
seed_handlers() {
  local d=$1
  { printf '\x07\x00'; head -c 92 /dev/zero; } >"$d/controller"
  { printf '\x0a\x00'; head -c 296 /dev/zero; } >"$d/device"
  printf '\xe5\x00\x01\x00\x00\x00' >"$d/eventlog-info"
}
# Settings files: the written defaults' shape and a secrets file.
seed_settings() {
  local d=$1
  printf '\x00NEL_CFG_BEEP_ENABLE = TRUE\nNEL_CFG_CLIENT_LISTEN_PORT = 8018\nNEL_CFG_EVENTLOG_FILE = event.log\n' >"$d/config"
  printf '\x01# secrets\nNEL_SECRET_ADMIN_PASSWORD = abc\nNEL_SECRET_GUEST_PASSWORD = def\n' >"$d/secrets"
}
# Login plain text: user name and password behind the mode byte.
seed_login() {
  local d=$1
  printf '\x01admin\0password\0' >"$d/plain"
}
# Client replies: a status-0 reply to the controller count and to the
# sorted array list.
seed_client() {
  local d=$1
  printf '\x00\x00\x01\x00\x00\x00' >"$d/count"
  printf '\x10\x00\x02\x00\x00\x00\x00\x01\x02' >"$d/sorted"
}
# Language and skin files: the English texts as shipped, the skin names,
# and a short file with the shapes the reader has rules for (a byte-order
# mark, CR-LF, quotes, a comment, a repeated key, a header left open).
seed_language() {
  local d=$1 res=$source_root/utility/MirelIIUtility/res
  [ -f "$res/LAN_EN.ini" ] && cp "$res/LAN_EN.ini" "$d/LAN_EN.ini"
  [ -f "$res/ZUKABMP.ini" ] && cp "$res/ZUKABMP.ini" "$d/ZUKABMP.ini"
  printf '\xef\xbb\xbf[MIRELII_STRING]\r\nIDS_OK = " OK "\r\n; note\r\nids_ok=again\r\nIDS_FAILED=%%d%%%% failed\\n\r\n[open\r\nIDS_X=y\r\n' >"$d/shapes"
}

run_one() {
  local t=$1 name corpus
  name=$(basename "$t")
  corpus="$work/$name"
  mkdir -p "$corpus"
  case "$name" in
    fuzz_frame_*) seed_frames "$corpus" ;;
    fuzz_vd_*) seed_records "$corpus" ;;
    fuzz_service_handlers) seed_handlers "$corpus" ;;
    fuzz_service_config_file) seed_settings "$corpus" ;;
    fuzz_service_login) seed_login "$corpus" ;;
    fuzz_client_*) seed_client "$corpus" ;;
    fuzz_gui_language_*) seed_language "$corpus" ;;
  esac
  if "$t" "$corpus" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$name-" >"$work/$name.log" 2>&1; then
    echo ok >"$work/$name.result"
  else
    echo failed >"$work/$name.result"
  fi
}

echo "== ${#targets[@]} fuzz targets, ${seconds}s each, $slots at a time"
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do
    wait -n || true
  done
  run_one "$t" &
  pids+=($!)
done
wait || true
pids=()

failed=0
for t in "${targets[@]}"; do
  name=$(basename "$t")
  if [ "$(cat "$work/$name.result" 2>/dev/null)" != ok ]; then
    echo "!! $name found a problem; artifacts in $artifacts" >&2
    tail -n 60 "$work/$name.log" >&2
    failed=1
  else
    echo "== $name"
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$work/$name.log" || true
  fi
done
exit $failed
