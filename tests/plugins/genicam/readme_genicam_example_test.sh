#!/usr/bin/env bash
# The GenICam worked example of docs/plugins/genicam.md, run as written against Aravis's simulated device on
# 127.0.0.1 with this build's ostrel: it must end within a time limit (a hang fails), with every
# command's work done, and leave no device running.
#
# The device listens on the fixed GigE Vision control port of 127.0.0.1, so the example takes
# the same file lock as the device tests: runs on one machine take turns.
#
# Usage: readme_genicam_example_test.sh SOURCE_DIR TOOL_DIR [SECONDS]
set -euo pipefail
source_dir=$1
tool_dir=$2
limit=${3:-90}
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-readme-genicam.XXXXXX")
example=
cleanup() {
    if [ -n "$example" ]; then
        kill -KILL -- "-$example" 2>/dev/null || true # the example's device, if it is left
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    cat "$work/run.log" >&2 || true
    echo "readme_genicam_example_test: $*" >&2
    exit 1
}

"$source_dir/tests/support/readme-example" "$source_dir/docs/plugins/genicam.md" genicam-fake-device "$work"
export PATH="$tool_dir:$PATH"
unset OSTREL_PLUGIN_PATH OSTREL_LOG_LEVEL
cd "$work"
exec 9>/tmp/ostrel-genicam-gigevision-loopback.lock
flock 9

set -m # the example runs in a process group of its own, so that all of it can be stopped
sh -eu run.sh >"$work/run.log" 2>&1 9>&- & # sh: the example must not need bash
example=$!
set +m
for ((tenth = 0; tenth < limit * 10; ++tenth)); do
    kill -0 "$example" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$example" 2>/dev/null; then
    fail "the example did not end within $limit s (output above)"
fi
wait "$example" || fail "the example failed (output above)"

grep -q "Aravis-Fake-GV01" "$work/run.log" || fail "ostrel plugins did not list Aravis-Fake-GV01"
[ "$(ls frames/*.json | wc -l)" -eq 5 ] || fail "ostrel grab did not write 5 images into frames"
# The device kept the PixelFormat that `ostrel set` gave it, as the page says.
grep -q '"Mono16"' frames/*-000001.json || fail "the grab after ostrel set is not in Mono16"
grep -q ": 100 images" "$work/run.log" || fail "ostrel receive did not report 100 images"
for ((tenth = 0; tenth < 50; ++tenth)); do # the device ends on its own after kill %1
    pgrep -g "$example" >/dev/null || exit 0
    sleep 0.1
done
fail "the example left processes running: $(pgrep -a -g "$example")"
