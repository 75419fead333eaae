# bash completion for borvane-pcap: options, their values, and trace files.
_borvane_pcap() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    case "$prev" in
    -o)
        COMPREPLY=($(compgen -d -- "$cur"))
        compopt -o filenames 2>/dev/null || true
        return 0
        ;;
    --keylog)
        COMPREPLY=($(compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null || true
        return 0
        ;;
    -f | --max-body | --max-decoders | --max-buffer | --max-held | --idle)
        return 0
        ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-o -d -q -f --raw --max-body --max-decoders --max-buffer --max-held --idle --keylog -h --help -V --version' -- "$cur"))
        return 0
    fi
    local IFS=$'\n'
    COMPREPLY=($(compgen -f -- "$cur"))
    compopt -o filenames 2>/dev/null || true
}
complete -F _borvane_pcap borvane-pcap
