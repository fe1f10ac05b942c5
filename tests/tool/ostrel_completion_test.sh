#!/usr/bin/env bash
# The bash completion of the ostrel tool, sourced into bash and asked as bash would ask it:
# usage: ostrel_completion_test.sh COMPLETION-SCRIPT OSTREL-BINARY
set -u
script=$1
tool=$2
source "$script"
failures=0

# Completes the words given (the last one is the word being typed) with the tool as "ostrel".
complete_words() {
    COMP_WORDS=("$tool" "$@")
    COMP_CWORD=$#
    COMPREPLY=()
    _ostrel
    printf '%s\n' "${COMPREPLY[@]}"
}

# expect LABEL EXPECTED-WORD WORDS...: the completions hold EXPECTED-WORD.
expect() {
    local label=$1 expected=$2
    shift 2
    local got
    got=$(complete_words "$@")
    if ! grep -qxF -- "$expected" <<<"$got"; then
        echo "FAIL $label: '$*' does not complete to '$expected'; got: $(tr '\n' ' ' <<<"$got")"
        failures=$((failures + 1))
    fi
}

# refuse LABEL WORD WORDS...: the completions do not hold WORD.
refuse() {
    local label=$1 unexpected=$2
    shift 2
    if complete_words "$@" | grep -qxF -- "$unexpected"; then
        echo "FAIL $label: '$*' completes to '$unexpected'"
        failures=$((failures + 1))
    fi
}

expect command grab gr
refuse command-prefix info gr
expect command-after-option plugins -v pl
expect tool-option --version --ver
expect command-option --count grab --
expect command-option-short -o grab -
refuse other-command-option --count info --
expect plugin simcam info sim
expect camera sim-1 grab simcam sim-
expect camera-after-option sim-0 grab -n 2 simcam sim-
if "$tool" record --help >/dev/null 2>&1; then # built with the recorder
    expect camera-of-record sim-1 record simcam sim-
fi
refuse camera-not-for-a-value sim-0 grab simcam -o sim-
expect check-list --list check --li
refuse check-list-takes-no-plugin simcam check --list sim

# Parameter names, from the camera named earlier on the line: after -s of every command that
# takes it, and as the settings of 'set'; read-only ones are not offered, nor names for a value.
expect parameter-after-s width= grab simcam sim-0 -s ''
expect parameter-after-set-option gain= stream simcam sim-0 --set g
expect parameter-of-view exposure_time= view -d 2 simcam sim-1 -s ex
expect parameter-of-set height= set simcam sim-0 ''
expect parameter-of-set-after-one height= set simcam sim-0 width=320 he
refuse parameter-read-only serial_number= set simcam sim-0 ''
refuse parameter-without-camera width= grab simcam -s ''
refuse parameter-in-a-value width= set simcam sim-0 width=
refuse parameter-of-unknown-camera width= set simcam nosuch ''

# A camera that does not answer: nothing is offered, and the prompt returns within the limit.
started=$(date +%s%N)
got=$(complete_words set test-hang hang-0 '')
took_ms=$((($(date +%s%N) - started) / 1000000))
if [[ -n $got || $took_ms -gt 4000 ]]; then
    echo "FAIL parameter-of-hanging-camera: offered '$got' after $took_ms ms"
    failures=$((failures + 1))
fi
exit $((failures > 0))
