# bash completion for quelt-sim and quelt-gateway (installed as /usr/share/bash-completion/completions/quelt-sim
# and .../quelt-gateway). What it offers comes from the program being completed: the options of its --help, and
# for an option's value what the help writes as its type: the choices of {a,b}, nothing for a number, else files.

# Reads the options of PROGRAM --help into _quelt_help_type (by name: its type, "" for a flag) and
# _quelt_help_names. An option's line: its names (-h,--help), then, after one space, its type in capitals with
# any default after "=" (KIND:{mini,1k}=1k, FILE, N:UINT), then its text.
_quelt_help_read()
{
    local line names type name
    while IFS= read -r line; do
        [[ $line =~ ^\ +(-[^ ]+)(\ ([A-Z][^ ]*))? ]] || continue
        names=${BASH_REMATCH[1]}
        type=${BASH_REMATCH[3]%%=*}
        for name in ${names//,/ }; do
            _quelt_help_type[$name]=$type
            _quelt_help_names+=("$name")
        done
    done < <("$1" --help 2>/dev/null)
}

_quelt_help()
{
    local cur prev words cword split
    _init_completion -s || return

    local -A _quelt_help_type=()
    local -a _quelt_help_names=()
    _quelt_help_read "${words[0]}"

    if [[ -n ${_quelt_help_type[$prev]} ]]; then
        local type=${_quelt_help_type[$prev]}
        if [[ $type == *"{"*"}"* ]]; then
            local choices=${type#*\{}
            choices=${choices%%\}*}
            COMPREPLY=($(compgen -W "${choices//,/ }" -- "$cur"))
        elif [[ $type =~ ^(UINT|INT|FLOAT|N|MS|NONNEGATIVE|POSITIVE|[A-Z]+:(UINT|INT|FLOAT))$ ]]; then
            COMPREPLY=()
        else
            _filedir
        fi
        return
    fi
    $split && return
    COMPREPLY=($(compgen -W "${_quelt_help_names[*]}" -- "$cur"))
}
complete -F _quelt_help quelt-sim quelt-gateway
