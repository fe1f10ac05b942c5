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
refuse camera-not-for-a-value sim-0 grab simcam -o sim-
expect check-list --list check --li
refuse check-list-takes-no-plugin simcam check --list sim
exit $((failures > 0))
