# bash completion for shelfsim: commands, nodes, their settings and the
# fault kinds. Installed as share/bash-completion/completions/shelfsim,
# where bash-completion loads it on first use; or source it by hand.

_shelfsim_words() {
    # Offers the words in $1 that start with the word being completed.
    local IFS=$' \t\n'
    COMPREPLY=($(compgen -W "$1" -- "$cur"))
}

_shelfsim_fault_kinds() {
    local common="missing fail-open fail-seek seek-to= fail-read fail-write fail-close short-read= short-write="
    case "$1" in
        mainbus) echo "$common stuck" ;;
        gpio) echo "$common raw=" ;;
        i2c) echo "$common no-ack" ;;
        flash) echo "$common erase-fail program-fail stuck" ;;
        *) echo "$common" ;;
    esac
}

_shelfsim_fault_options() {
    case "$1" in
        stuck) if [[ "$2" == flash ]]; then echo "word= bit= level="; else echo "offset= bit= level="; fi ;;
        raw=*) echo "line=" ;;
        no-ack) echo "device=" ;;
        erase-fail) echo "block=" ;;
        program-fail) echo "word=" ;;
        *) echo "at=" ;;
    esac
}

_shelfsim() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local commands="run show watch reset trace fault sleep help hostbus mainbus gpio i2c flash"
    local nodes="hostbus mainbus gpio i2c flash"
    COMPREPLY=()

    # Skip the options in front of the command.
    local i=1
    while (( i < COMP_CWORD )); do
        case "${COMP_WORDS[i]}" in
            --state) (( i += 2 )) ;;
            --state=*) (( i += 1 )) ;;
            *) break ;;
        esac
    done
    if [[ "${COMP_WORDS[COMP_CWORD-1]}" == --state ]]; then
        local IFS=$'\n'
        COMPREPLY=($(compgen -d -- "$cur"))
        return 0
    fi
    if (( i == COMP_CWORD )); then
        if [[ "$cur" == -* ]]; then
            _shelfsim_words "--state --help --version"
        else
            _shelfsim_words "$commands"
        fi
        return 0
    fi

    local command="${COMP_WORDS[i]}"
    local -a args=("${COMP_WORDS[@]:i+1:COMP_CWORD-i-1}")
    local n=${#args[@]}
    local prev="${COMP_WORDS[COMP_CWORD-1]}"
    if [[ "$cur" == -* && "$command" != run ]]; then
        _shelfsim_words "--help"
        return 0
    fi
    case "$command" in
        help) (( n == 0 )) && _shelfsim_words "$commands" ;;
        trace) (( n == 0 )) && _shelfsim_words "clear" ;;
        sleep) (( n == 0 )) && _shelfsim_words "real instant" ;;
        run)
            if (( n == 0 )); then
                local IFS=$'\n'
                COMPREPLY=($(compgen -c -- "$cur") $(compgen -f -- "$cur"))
            else
                local IFS=$'\n'
                COMPREPLY=($(compgen -f -- "$cur"))
            fi
            ;;
        fault)
            if (( n == 0 )); then
                _shelfsim_words "list clear power-cut $nodes"
            elif [[ "${args[0]}" == power-cut ]]; then
                (( n == 1 )) && _shelfsim_words "at="
            elif (( n == 1 )); then
                [[ " $nodes " == *" ${args[0]} "* ]] && _shelfsim_words "$(_shelfsim_fault_kinds "${args[0]}")"
            else
                _shelfsim_words "$(_shelfsim_fault_options "${args[1]}" "${args[0]}")"
            fi
            [[ ${#COMPREPLY[@]} -eq 1 && "${COMPREPLY[0]}" == *= ]] && compopt -o nospace 2>/dev/null
            ;;
        hostbus)
            if (( n == 0 )); then
                _shelfsim_words "show card"
            elif (( n == 1 )); then
                [[ "${args[0]}" == card ]] && _shelfsim_words "0 1 2 3 4"
            else
                case "$prev" in
                    system-led|dsl-led) _shelfsim_words "off red green yellow" ;;
                    utopia) _shelfsim_words "enable disable" ;;
                    type|version|led) ;;
                    *) _shelfsim_words "equip empty type version utopia led system-led dsl-led" ;;
                esac
            fi
            ;;
        mainbus) (( n == 0 )) && _shelfsim_words "show reg reset-register sram" ;;
        gpio)
            if (( n == 0 )); then
                _shelfsim_words "show lines set"
            elif [[ "${args[0]}" == set ]]; then
                if (( n == 1 )); then
                    _shelfsim_words "nt-version bp-version housekeeping fibre aco fan-error line"
                elif (( n == 2 )); then
                    case "${args[1]}" in
                        aco) _shelfsim_words "pushed released" ;;
                        fan-error) _shelfsim_words "on off" ;;
                        housekeeping) _shelfsim_words "1 2 3" ;;
                        fibre) _shelfsim_words "1 2" ;;
                    esac
                elif (( n == 3 )); then
                    case "${args[1]}" in
                        housekeeping) _shelfsim_words "event no-event" ;;
                        fibre) _shelfsim_words "active inactive" ;;
                        line) _shelfsim_words "0 1" ;;
                    esac
                fi
            fi
            ;;
        i2c)
            if (( n == 0 )); then
                _shelfsim_words "show nt-temp nt-hyst nt-os nt-config lt-temp lt-hyst lt-os lt-config eeprom"
            elif [[ "${args[0]}" == eeprom ]]; then
                if (( n == 1 )); then
                    _shelfsim_words "nt 0 1 2 3 4"
                elif (( n == 2 )); then
                    _shelfsim_words "show set-text set fill load dump"
                elif (( n == 3 )) && [[ "${args[2]}" == load || "${args[2]}" == dump ]]; then
                    local IFS=$'\n'
                    COMPREPLY=($(compgen -f -- "$cur"))
                fi
            fi
            ;;
        flash)
            if (( n == 0 )); then
                _shelfsim_words "show parameter read dump load erase boot erase-fail program-fail stuck"
            elif (( n == 1 )); then
                case "${args[0]}" in
                    dump|load|boot)
                        local IFS=$'\n'
                        COMPREPLY=($(compgen -f -- "$cur"))
                        ;;
                    erase-fail) _shelfsim_words "block=" ;;
                    program-fail) _shelfsim_words "word=" ;;
                    stuck) _shelfsim_words "word= bit= level=" ;;
                esac
            fi
            ;;
    esac
    return 0
}

complete -F _shelfsim shelfsim
