#!/usr/bin/env bash
# Runs the README's Start block, line for line as an operator types it, and checks that its
# job completed with its result filed and that dravik stopped cleanly. Only two things are
# moved: the port offset (so that the block's servers run beside those of the other tests) and
# the build folder (the one ctest runs from).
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
cleanup() {
  local pids
  pids=$(jobs -p)
  [ -z "$pids" ] || kill $pids 2>/dev/null
  DRAVIK_SERVERS_PORT_OFFSET=$offset bash scripts/servers stop 2>/dev/null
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
if [ "$status" != 0 ]; then
  echo "--- the block as run:" >&2
  echo "$block" >&2
  echo "--- its output:" >&2
  cat "$out" >&2
fi
exit "$status"
