# Bash completion for sectr: the mode (R, W), then the letters of the drives attached
# through an exported KEDRIVE_<L>, then file names. A word that starts with a dash in the
# first place offers --help and --version, which sectr answers only as its one argument.

_sectr() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    case $COMP_CWORD in
    1)
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W '--help --version' -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W 'R W' -- "${cur^^}")
        fi
        ;;
    2)
        # sectr sees only exported variables; KEDRIVE_<L>_PART and _OFFSET are no drives.
        local name letters=()
        while read -r name; do
            [[ $name =~ ^KEDRIVE_([A-Z])$ ]] && letters+=("${BASH_REMATCH[1]}")
        done < <(compgen -e -- KEDRIVE_)
        mapfile -t COMPREPLY < <(compgen -W "${letters[*]}" -- "${cur^^}")
        ;;
    5)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        ;;
    esac
}
complete -F _sectr sectr
