# bash completion for quelt (installed as /usr/share/bash-completion/completions/quelt).
# What it offers comes from the tool being completed (quelt __complete): its commands and options, and for
# --port the serial ports its own listing finds, without opening any, then sim, USB and the network prefixes.
# Option values: files, except for numbers (nothing) and fixed choices (the choices).

# Reads the options of TOOL [COMMAND...] into _quelt_kind/_quelt_type (by name), _quelt_names and
# _quelt_positionals.
_quelt_read_options()
{
    local names kind type name
    _quelt_positionals=()
    while IFS=$'\t' read -r names kind type; do
        if [[ $kind == positional ]]; then
            _quelt_positionals+=("$type")
            continue
        fi
        for name in $names; do
            _quelt_kind[$name]=$kind
            _quelt_type[$name]=$type
            _quelt_names+=("$name")
        done
    done < <("$@" 2>/dev/null)
}

# Completes a value of TYPE, as the help writes types: UINT, FLOAT, HEX and KEY (keys), LIST (of numbers),
# TEXT:{on,off}, TEXT.
_quelt_complete_value()
{
    local type=$1
    if [[ $type == *"{"*"}"* ]]; then
        local choices=${type#*\{}
        choices=${choices%%\}*}
        COMPREPLY=($(compgen -W "${choices//,/ }" -- "$cur"))
    elif [[ $type =~ ^(UINT|INT|FLOAT|NONNEGATIVE|POSITIVE|HEX|KEY|LIST|[A-Z]+:(UINT|INT|FLOAT)) ]]; then
        COMPREPLY=()
    else
        _filedir
    fi
}

_quelt()
{
    local cur prev words cword split
    _init_completion -s -n : || return

    local tool=${words[0]}
    local commands
    commands=$("$tool" __complete commands 2>/dev/null) || return

    local -A _quelt_kind=() _quelt_type=()
    local -a _quelt_names=() _quelt_positionals=()
    _quelt_read_options "$tool" __complete options

    # The words typed so far: the command they name, and how many arguments of it are given.
    local path="" i word arguments=0
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if [[ $word == -* ]]; then
            [[ $word != *=* && ${_quelt_kind[$word]} == value ]] && ((i++))
            continue
        fi
        if [[ $'\n'$commands$'\n' == *$'\n'"${path:+$path }$word"$'\n'* ]]; then
            path="${path:+$path }$word"
            arguments=0
            _quelt_read_options "$tool" __complete options $path
        else
            ((arguments++))
        fi
    done

    if [[ ${_quelt_kind[$prev]} == value ]]; then
        if [[ $prev == -p || $prev == --port ]]; then
            COMPREPLY=($(compgen -W "$("$tool" __complete ports 2>/dev/null)" -- "$cur"))
            if [[ ${#COMPREPLY[@]} -eq 0 ]]; then
                _filedir  # a device by a path of its own, a symbolic link say
            elif [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *:// ]]; then
                compopt -o nospace  # the host comes next
            fi
            __ltrim_colon_completions "$cur"
        else
            _quelt_complete_value "${_quelt_type[$prev]}"
        fi
        return
    fi
    $split && return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "${_quelt_names[*]}" -- "$cur"))
        return
    fi

    local subcommands="" line
    while read -r line; do
        [[ -z $path && $line != *" "* ]] && subcommands+=" $line"
        [[ -n $path && $line == "$path "* && ${line#"$path "} != *" "* ]] && subcommands+=" ${line#"$path "}"
    done <<<"$commands"
    if [[ -n $subcommands ]]; then
        ((arguments == 0)) && COMPREPLY=($(compgen -W "$subcommands" -- "$cur"))
    elif [[ ${#_quelt_positionals[@]} -gt 0 ]]; then
        local last=$((${#_quelt_positionals[@]} - 1))
        ((arguments > last)) && arguments=$last
        _quelt_complete_value "${_quelt_positionals[arguments]}"
    fi
}
complete -F _quelt quelt
