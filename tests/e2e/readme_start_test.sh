#!/usr/bin/env bash
# Runs the README's Start block, line for line as an operator types it, and checks that its
# job completed with its result filed, that dravik stopped cleanly with exit status 0, and
# that the block left nothing listening on its ports. Only two things are moved: the port
# offset (so that the block's servers run beside those of the other tests) and the build
# folder (the one ctest runs from). Then checks that scripts/servers stops what it started by
# the record that start left, from a shell with another port offset.
#   tests/e2e/readme_start_test.sh SOURCE_DIR BUILD_DIR OFFSET
set -uo pipefail
source_dir=$1 build_dir=$2 offset=$3
cd "$source_dir"
rel_build=$(realpath --relative-to="$source_dir" "$build_dir")
export DRAVIK_SERVERS_DIR=$build_dir/readme-servers

# The block: the fenced lines after the README's marker.
block=$(awk '/<!-- the Start block/ {found = 1; next} found && /^```/ {if (inside) exit; inside = 1; next} inside' README.md)
[ -n "$block" ] || { echo "readme_start_test: no Start block in README.md" >&2; exit 1; }
grep -q '^export DRAVIK_SERVERS_PORT_OFFSET=0 ' <<<"$block" || { echo "readme_start_test: the block sets no port offset" >&2; exit 1; }
block=$(sed -e "s/^export DRAVIK_SERVERS_PORT_OFFSET=0 /export DRAVIK_SERVERS_PORT_OFFSET=$offset /" \
  -e "s#\\bbuild/#$rel_build/#g" <<<"$block")

out=$build_dir/readme-start.out
record_dir=$build_dir/readme-servers-record
cleanup() {
  local pids
  pids=$(jobs -p)
  [ -z "$pids" ] || kill $pids 2>/dev/null
  DRAVIK_SERVERS_PORT_OFFSET=$offset bash scripts/servers stop 2>/dev/null
  DRAVIK_SERVERS_DIR=$record_dir bash scripts/servers stop 2>/dev/null
}
trap cleanup EXIT
eval "$block" >"$out" 2>&1
status=0
check() {
  if ! grep -qF -- "$1" "$out"; then
    echo "readme_start_test: the block's output lacks: $1" >&2
    status=1
  fi
}
check '"state":"completed"'
check '"alarms":{"count":7}'
check '接收到信号[Terminated]'
check '服务退出'
check 'dravik exited with status 0'

listening() { ss -Hltn "sport = :$1" | grep -q .; }
# Redis, mosquitto, the MongoDB stand-in, the platform stand-in, the gateway and its control API.
for port in 16379 11883 27117 19000 26500 26501; do
  if listening $((port + offset)); then
    echo "readme_start_test: the block left port $((port + offset)) listening" >&2
    status=1
  fi
done

# A Redis cluster (whose stop needs its ports) started at one offset, stopped from another.
started_at=$((offset + 1))
if ! DRAVIK_SERVERS_DIR=$record_dir DRAVIK_SERVERS=redis_cluster DRAVIK_SERVERS_PORT_OFFSET=$started_at \
  bash scripts/servers start 2>"$build_dir/readme-servers-record.err"; then
  echo "readme_start_test: scripts/servers start failed:" >&2
  cat "$build_dir/readme-servers-record.err" >&2
  status=1
fi
said=$(DRAVIK_SERVERS_DIR=$record_dir DRAVIK_SERVERS_PORT_OFFSET=$((offset + 2)) bash scripts/servers stop 2>&1)
grep -qF "redis_cluster at port offset $started_at, as started" <<<"$said" || {
  echo "readme_start_test: scripts/servers stop did not say it stops what was started: $said" >&2
  status=1
}
for port in 17001 17002 17003 27001 27002 27003; do
  if listening $((port + started_at)); then
    echo "readme_start_test: scripts/servers stop left port $((port + started_at)) listening" >&2
    status=1
  fi
done
if [ "$status" != 0 ]; then
  echo "--- the block as run:" >&2
  echo "$block" >&2
  echo "--- its output:" >&2
  cat "$out" >&2
fi
exit "$status"
