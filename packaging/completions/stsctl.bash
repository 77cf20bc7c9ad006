# bash completion for stsctl(1)
_stsctl()
{
    local cur prev words cword
    _init_completion || return
    local commands="info claim server lsus lsu label images backup restore delete image copy synth events async-copy wait cancel alerts doctor"
    local common="--plugin --api --json -q --quiet -v --verbose --timeout --help"
    local server="--user --password --password-file"

    case "$prev" in
        --plugin|--password-file)
            _filedir
            return ;;
        --from-command)
            COMPREPLY=($(compgen -c -- "$cur"))
            return ;;
        --api)
            COMPREPLY=($(compgen -W "9 10 11" -- "$cur"))
            return ;;
        --user)
            COMPREPLY=($(compgen -u -- "$cur"))
            return ;;
        --password|--timeout|--date|--chunk)
            return ;;
    esac

    local cmd="" i
    for ((i = 1; i < cword; i++)); do
        case "${words[i]}" in
            --plugin|--api|--timeout|--user|--password|--password-file|--date|--chunk|--from-command)
                ((i++)) ;;
            -*) ;;
            *) cmd="${words[i]}"; break ;;
        esac
    done

    if [[ -z "$cmd" ]]; then
        if [[ "$cur" == -* ]]; then
            COMPREPLY=($(compgen -W "$common $server --date --chunk --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi

    local opts="$common"
    case "$cmd" in
        server|lsus|lsu|label|images|doctor) opts="$opts $server" ;;
        backup) opts="$opts $server --date --chunk --from-command" ;;
        restore) opts="$opts $server --date --chunk --force" ;;
        delete|image|synth) opts="$opts $server --date" ;;
        copy) opts="$opts $server --date --chunk" ;;
        events) opts="$opts $server --from --payload --delete" ;;
        async-copy) opts="$opts $server --date --wait" ;;
        wait) opts="$opts $server --no-block" ;;
        cancel|alerts) opts="$opts $server" ;;
    esac
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    elif [[ "$cmd" == backup || "$cmd" == restore ]]; then
        _filedir
    fi
}
complete -F _stsctl stsctl
