# Bash completion for the ostrel tool: commands, each command's options, plug-in names and camera
# ids. Commands and options are read from the tool's own --help, plug-ins from 'ostrel plugins
# --json' and cameras from 'ostrel info PLUGIN --json', so the completion follows the tool.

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
    # An option's value: files and folders for the ones that name them, else nothing known.
    local previous=${COMP_WORDS[COMP_CWORD - 1]}
    if [[ $previous == -* ]] && printf '%s\n' "${valued[@]}" | grep -qxF -- "$previous"; then
        mapfile -t COMPREPLY < <(compgen -f -- "$current")
        return 0
    fi
    # The arguments before this one, without options and their values.
    local listing=""
    for ((i = i + 1; i < COMP_CWORD; ++i)); do
        word=${COMP_WORDS[i]}
        if [[ $word == -* ]]; then
            [[ $word == --list ]] && listing=yes
            printf '%s\n' "${valued[@]}" | grep -qxF -- "$word" && ((++i))
            continue
        fi
        positional+=("$word")
    done
    # 'ostrel check --list' takes no plug-in.
    [[ $command == check && -n $listing ]] && return 0
    case $command:${#positional[@]} in
    plugins:* | receive:*) ;;
    *:0)
        mapfile -t COMPREPLY < <(compgen -W "$(_ostrel_plugins "$tool")" -- "$current")
        ;;
    info:1 | set:1 | grab:1 | stream:1 | view:1 | check:*)
        mapfile -t COMPREPLY < <(compgen -W "$(_ostrel_cameras "$tool" "${positional[0]}")" -- "$current")
        ;;
    esac
    return 0
}

complete -F _ostrel ostrel
