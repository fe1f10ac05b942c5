#!/usr/bin/env bash
# --settings FILE with what a settings file can be besides a small JSON file: a FIFO nobody
# writes to (refused at once, without waiting for a writer) and a million settings (read in
# linear time). Each case would run into ctest's TIMEOUT of this test if it blocked or took
# quadratic time, so nothing here is timed.
# usage: ostrel_settings_file_test.sh OSTREL-BINARY
set -u
tool=$1
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
failures=0

# expect LABEL EXIT-CODE TEXT ARGUMENTS...: the tool exits with EXIT-CODE and its standard
# error holds TEXT.
expect() {
    local label=$1 code=$2 text=$3
    shift 3
    local err got
    err=$(env -u OSTREL_PLUGIN_PATH -u OSTREL_LOG_LEVEL "$tool" "$@" 2>&1 >/dev/null </dev/null)
    got=$?
    if [ "$got" -ne "$code" ] || ! grep -qF -- "$text" <<<"$err"; then
        echo "FAIL $label: exit code $got (expected $code), standard error: $err"
        failures=$((failures + 1))
    fi
}

mkfifo "$folder/fifo"
expect fifo 1 "settings file '$folder/fifo' is a FIFO, not a regular file" \
    set simcam sim-0 --settings "$folder/fifo"

# A million distinct names, then the same with the first one repeated at the end. grab reads
# its settings before it looks at its output folder, which is a file here: the folder's error
# says that the whole file was read.
awk 'BEGIN { printf "{"; for (i = 0; i < 1000000; i++) printf "%s\"k%d\": %d", (i ? "," : ""), i, i; printf "}" }' \
    >"$folder/many.json"
sed 's/}$/, "k0": 1}/' "$folder/many.json" >"$folder/repeated.json"
touch "$folder/not-a-folder"
expect many 1 "cannot use output folder '$folder/not-a-folder'" \
    grab simcam sim-0 --settings "$folder/many.json" -o "$folder/not-a-folder"
expect repeated 1 "settings file '$folder/repeated.json' names 'k0' twice" \
    grab simcam sim-0 --settings "$folder/repeated.json" -o "$folder/not-a-folder"

[ "$failures" -eq 0 ]
