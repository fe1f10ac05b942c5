# Bash completion for the ostrel tool: commands, each command's options, plug-in names, camera
# ids and, after -s and the camera of 'ostrel set', the camera's parameter names. Commands and
# options are read from the tool's own --help, plug-ins from 'ostrel plugins --json', cameras from
# 'ostrel info PLUGIN --json' and parameters from 'ostrel info PLUGIN CAMERA --json', so the
# completion follows the tool.

# How long a camera may take to give its parameters, in seconds: a plug-in that does not answer
# in time gets no parameter names offered, rather than a prompt that does not come back.
_ostrel_parameter_seconds=2

# The commands listed under "Subcommands:" in 'ostrel --help'.
_ostrel_commands() {
    "$1" --help 2>/dev/null |
        awk '/^[A-Za-z]+:$/ { inside = ($0 == "Subcommands:"); next }
             inside && /^  [a-z]/ { print $1 }'
}

# The options of a command (or of the tool with no command) from its --help, one per line; an
# option that takes a value is followed by "=" ("--count=").
_ostrel_options() {
    "$@" --help 2>/dev/null |
        awk '/^  -/ {
                 # A value type ("N=1", "TEXT", "SECONDS=0") follows the names after one blank;
                 # a flag has only blanks before its description.
                 takes = ($0 ~ /^ +-[^ ]+ [A-Z][A-Z_0-9]*([=:][^ ]*)?( |$)/) ? "=" : ""
                 n = split($1, list, ",")
                 for (i = 1; i <= n; ++i) print list[i] takes
             }'
}

# Plug-in names: from the JSON listing, else from the first column of the plain one.
_ostrel_plugins() {
    local json
    json=$("$1" plugins --json 2>/dev/null)
    if [[ -n $json ]]; then
        grep -o '"name":"[^"]*"' <<<"$json" | sed 's/^"name":"//; s/"$//'
    else
        "$1" plugins 2>/dev/null | awk 'NR > 1 { print $1 }'
    fi
}

# The camera ids of a plug-in.
_ostrel_cameras() {
    "$1" info "$2" --json 2>/dev/null | grep -o '"cameras":\[[^]]*\]' |
        sed 's/^"cameras":\[//; s/\]$//' | tr ',' '\n' | sed 's/^"//; s/"$//'
}

# The names of a camera's parameters that are not read-only, each followed by "=", read from the
# JSON configuration (its keys in order: "parameter_name", "parameter_value", "read_only").
_ostrel_parameters() {
    local name='"parameter_name":"([^"\\]|\\.)*"'
    local value=',"parameter_value":("([^"\\]|\\.)*"|[^,}]*)'
    timeout -k 1 "$_ostrel_parameter_seconds" "$1" info "$2" "$3" --json 2>/dev/null </dev/null |
        grep -oE "$name($value)?(,\"read_only\":(true|false))?" | grep -v '"read_only":true$' |
        sed -E 's/^"parameter_name":"(([^"\\]|\\.)*)".*/\1=/'
}

# Offers the parameter names of camera $3 of plug-in $2 that start with $4, without a blank after
# the "=".
_ostrel_complete_parameters() {
    [[ -n $2 && -n $3 && $4 != *=* ]] || return 0
    mapfile -t COMPREPLY < <(compgen -W "$(_ostrel_parameters "$1" "$2" "$3")" -- "$4")
    compopt -o nospace 2>/dev/null
    return 0
}

_ostrel() {
    local tool=${COMP_WORDS[0]} current=${COMP_WORDS[COMP_CWORD]}
    local command="" i word
    local -a positional=() valued=()
    COMPREPLY=()

    # The command is the first word that is not an option.
    for ((i = 1; i < COMP_CWORD; ++i)); do
        if [[ ${COMP_WORDS[i]} != -* ]]; then
            command=${COMP_WORDS[i]}
            break
        fi
    done
    if [[ -z $command ]]; then
        if [[ $current == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "$(_ostrel_options "$tool" | tr -d =)" -- "$current")
        else
            mapfile -t COMPREPLY < <(compgen -W "$(_ostrel_commands "$tool")" -- "$current")
        fi
        return 0
    fi

    local options
    options=$(_ostrel_options "$tool" "$command")
    mapfile -t valued < <(grep '=$' <<<"$options" | tr -d =)
    if [[ $current == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(tr -d = <<<"$options")" -- "$current")
        return 0
    fi
    # The arguments before this one, without options and their values.
    local listing="" previous=${COMP_WORDS[COMP_CWORD - 1]}
    for ((i = i + 1; i < COMP_CWORD; ++i)); do
        word=${COMP_WORDS[i]}
        if [[ $word == -* ]]; then
            [[ $word == --list ]] && listing=yes
            printf '%s\n' "${valued[@]}" | grep -qxF -- "$word" && ((++i))
            continue
        fi
        positional+=("$word")
    done
    # An option's value: a setting's name after -s, files and folders for the other options
    # (some name them), as nothing else is known of their values.
    if [[ $previous == -* ]] && printf '%s\n' "${valued[@]}" | grep -qxF -- "$previous"; then
        if [[ $previous == -s || $previous == --set ]]; then
            _ostrel_complete_parameters "$tool" "${positional[0]-}" "${positional[1]-}" "$current"
        else
            mapfile -t COMPREPLY < <(compgen -f -- "$current")
        fi
        return 0
    fi
    # 'ostrel check --list' takes no plug-in.
    [[ $command == check && -n $listing ]] && return 0
    case $command:${#positional[@]} in
    plugins:* | receive:*) ;;
    *:0)
        mapfile -t COMPREPLY < <(compgen -W "$(_ostrel_plugins "$tool")" -- "$current")
        ;;
    info:1 | set:1 | grab:1 | stream:1 | record:1 | view:1 | check:*)
        mapfile -t COMPREPLY < <(compgen -W "$(_ostrel_cameras "$tool" "${positional[0]}")" -- "$current")
        ;;
    set:*)
        _ostrel_complete_parameters "$tool" "${positional[0]}" "${positional[1]}" "$current"
        ;;
    esac
    return 0
}

complete -F _ostrel ostrel
