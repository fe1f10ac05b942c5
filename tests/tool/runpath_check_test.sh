#!/usr/bin/env bash
# scripts/runpath-check against tiny ELF files linked with each kind of run path: it must refuse
# every bad entry (naming the file and the entry) and accept the good ones, in shared objects and
# executables, as DT_RUNPATH and as the older DT_RPATH; and pass over files that are no ELF
# files, FIFOs included, without waiting on them.
#
# Usage: runpath_check_test.sh RUNPATH_CHECK C_COMPILER
set -euo pipefail
check=$1
cc=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-runpath-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

mkdir -p "$work/open" && chmod 0777 "$work/open"
printf 'int ostrel_runpath_probe(void) { return 1; }\nint main(void) { return 0; }\n' >"$work/probe.c"

# name | what to link | linker options | what the check must print ("" when it must pass)
cases=(
    "trailing-colon|shared|-Wl,-rpath,/usr/lib:|RUNPATH entry '' is empty"
    "leading-colon|exe|-Wl,-rpath,:/usr/lib|RUNPATH entry '' is empty"
    "doubled-colon|shared|-Wl,-rpath,/usr/lib::/lib|RUNPATH entry '' is empty"
    "relative|shared|-Wl,-rpath,lib/ostrel|RUNPATH entry 'lib/ostrel' is relative"
    "relative-rpath|exe|-Wl,--disable-new-dtags,-rpath,lib|RPATH entry 'lib' is relative"
    "world-writable|shared|-Wl,-rpath,$work/open|entry '$work/open' is world-writable"
    "origin-in-open-folder|open|-Wl,-rpath,\$ORIGIN|entry '\$ORIGIN' is world-writable"
    "origin|shared|-Wl,-rpath,\$ORIGIN/../lib:\${ORIGIN}|"
    "absolute|exe|-Wl,-rpath,/usr/lib:/lib|"
    "none|shared||"
)
for row in "${cases[@]}"; do
    IFS='|' read -r name kind options expected <<<"$row"
    folder=$work/$name
    mkdir -p "$folder"
    output=$folder/probe
    case "$kind" in
    shared) flags=(-shared -fPIC) ;;
    open) flags=(-shared -fPIC) output=$work/open/probe-$name ;;
    exe) flags=() ;;
    esac
    # shellcheck disable=SC2086 # the options are one or no word
    "$cc" "${flags[@]}" -o "$output" "$work/probe.c" $options
    [ "$kind" = open ] && folder=$work/open
    mkfifo "$folder/libostrel-fifo.so"
    echo "not an ELF file" >"$folder/notes.txt"

    status=0
    result=$("$check" "$folder" 2>&1) || status=$?
    if [ -z "$expected" ]; then
        [ "$status" -eq 0 ] || fail "$name: refused a good run path: $result"
    else
        [ "$status" -eq 1 ] || fail "$name: exit code $status, expected 1: $result"
        grep -qF -- "$output: " <<<"$result" || fail "$name: the file is not named: $result"
        grep -qF -- "$expected" <<<"$result" || fail "$name: '$expected' not said: $result"
    fi
    rm -f "$folder/libostrel-fifo.so" "$work/open/probe-$name"
done

# Usage errors: no folder, and a folder that does not exist.
status=0
"$check" >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "no arguments: exit code $status, expected 2"
status=0
"$check" "$work/absent" >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "a missing folder: exit code $status, expected 2"

[ "$failures" -eq 0 ] || exit 1
echo "runpath-check refused every bad entry and accepted the good ones (${#cases[@]} cases)"
