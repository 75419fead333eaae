# bash completion for borvane.
#
# Options at an option's place; after /r and /w (in any case), file names.
# Names are offered relative only: a value that begins with "/" is taken for
# an option, so absolute names are never offered.
_borvane() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    case "${prev,,}" in
    /r | /read | /w | /write)
        [[ $cur == /* || $cur == ~* ]] && return 0
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null || true
        return 0
        ;;
    esac
    COMPREPLY=($(compgen -W '/r /read /w /write /d /dump /h /help /v /version' -- "${cur}"))
}
complete -F _borvane borvane
