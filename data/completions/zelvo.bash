# bash completion for zelvo
_zelvo() {
    local cur prev words cword
    _init_completion || return
    local sub="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            search | index | status | scan | share | remote | help) sub=${words[i]}; break ;;
        esac
    done
    case $sub in
        search)
            case $prev in
                --sort) COMPREPLY=($(compgen -W 'relevance newest oldest name largest' -- "$cur")); return ;;
                --kind) COMPREPLY=($(compgen -W 'other folder image design pdf document video audio archive font' -- "$cur")); return ;;
                --scope) _filedir -d; return ;;
                --hide) _filedir -d; return ;;
                -l | --limit | --from | --to) return ;;
            esac
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '-0 --null -c --count -l --limit -a --ignore-accents --json --sort --kind --from --to --scope --hide -v --verbose -h --help' -- "$cur"))
            fi
            ;;
        index) [[ $cur == -* ]] && COMPREPLY=($(compgen -W '--help' -- "$cur")) || _filedir -d ;;
        status) COMPREPLY=($(compgen -W '--help' -- "$cur")) ;;
        scan)
            case $prev in -t | --threads) return ;; esac
            [[ $cur == -* ]] && COMPREPLY=($(compgen -W '-t --threads --list -h --help' -- "$cur")) || _filedir -d
            ;;
        share)
            case $prev in --listen | --pair | --revoke | --name) return ;; esac
            [[ $cur == -* ]] && COMPREPLY=($(compgen -W '--listen --pair --revoke --clients --name -h --help' -- "$cur")) || _filedir -d
            ;;
        remote)
            [[ $cur == -* ]] && COMPREPLY=($(compgen -W '-h --help' -- "$cur")) ||
                COMPREPLY=($(compgen -W 'add list remove map' -- "$cur"))
            ;;
        help) ;;
        *)
            case $prev in --port) return ;; esac
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '--serve --port --toggle --search-file-manager --hidden --help --version' -- "$cur"))
            else
                COMPREPLY=($(compgen -W 'search index status scan share remote help' -- "$cur"))
                _filedir -d
            fi
            ;;
    esac
} && complete -F _zelvo zelvo
