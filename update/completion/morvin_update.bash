# bash completion for morvin_update: its commands, their options, banks and
# image files. Installed as share/bash-completion/completions/morvin_update,
# where bash-completion loads it on first use; or source it by hand.

_morvin_update() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local prev="${COMP_WORDS[COMP_CWORD-1]}"
    local IFS=$' \t\n'
    COMPREPLY=()
    if (( COMP_CWORD == 1 )); then
        COMPREPLY=($(compgen -W "status crc install verify select confirm --help --version" -- "$cur"))
        return 0
    fi
    local command="${COMP_WORDS[1]}"
    case "$prev" in
        --bank) COMPREPLY=($(compgen -W "1 2" -- "$cur")); return 0 ;;
        --attempts) COMPREPLY=($(compgen -W "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15" -- "$cur")); return 0 ;;
        --image) COMPREPLY=($(compgen -f -- "$cur")); return 0 ;;
    esac
    local options="--quiet"
    case "$command" in
        status) options="--json" ;;
        confirm) options="" ;;
        crc) options="" ;;
        install) options="--raw --attempts --force --quiet" ;;
        verify) options="--bank --quiet" ;;
        select)
            if (( COMP_CWORD == 2 )); then
                COMPREPLY=($(compgen -W "1 2" -- "$cur"))
                return 0
            fi
            options="--image --confirmed --attempts --raw --quiet"
            ;;
        *) return 0 ;;
    esac
    if [[ "$cur" == -* || "$command" == select || "$command" == status || "$command" == confirm ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
    return 0
}
complete -o filenames -F _morvin_update morvin_update
