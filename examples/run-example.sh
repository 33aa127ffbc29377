#!/usr/bin/env bash
# Runs the example against the standalone virtual camera: builds both, starts the camera on a free
# loopback address, runs the example against it, stops the camera by its process id and returns the
# example's exit status.
#
#     examples/run-example.sh [BUILD-FOLDER [OUTPUT-FOLDER]]
#
# BUILD-FOLDER defaults to build/default (configured with the default preset when it does not exist
# yet); the captured image is saved in OUTPUT-FOLDER, by default BUILD-FOLDER/example-output.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
output=${2:-$build/example-output}
if [ ! -f "$build/CMakeCache.txt" ]; then
  if [ "$build" != build/default ]; then
    echo "run-example: $build is not a configured build folder" >&2
    exit 2
  fi
  cmake --preset default
fi
cmake --build "$build" --target ambrel-example ambrel-virtual-camera

# A code of this run only: it is handed to both processes and printed by neither.
code="run-example-$$-$RANDOM"
coproc CAMERA { exec "$build/tests/tools/virtualcamera/ambrel-virtual-camera" --code "$code"; }
camera_pid=$CAMERA_PID
trap 'kill -TERM "$camera_pid" 2>/dev/null || true' EXIT

# The camera announces where it listens once it does: "... listening on 127.0.0.N:7381".
if ! read -r -t 30 line <&"${CAMERA[0]}"; then
  echo "run-example: the virtual camera did not start" >&2
  exit 1
fi
address=${line##* listening on }
address=${address%:*}
echo "run-example: $line"

status=0
"$build/examples/ambrel-example" "$address" "$code" "$output" || status=$?

kill -TERM "$camera_pid"
wait "$camera_pid" || echo "run-example: the virtual camera ended with status $?" >&2
trap - EXIT
echo "run-example: the example ended with status $status"
exit "$status"
