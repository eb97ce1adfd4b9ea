# bash completion for certlift-watch                              -*- shell-script -*-
#
# Offers the options, with one dash or two, file names as the value of
# -acme (also written -acme=FILE), durations for -timeout, and after -exec a
# command, then file names and {} for its arguments. Works with plain bash; the bash-completion
# package is not needed.

_certlift_watch() {
  local cur=${COMP_WORDS[COMP_CWORD]} want=option word value i=1
  COMPREPLY=()

  # Walk the words before the cursor as certlift-watch parses them: an option
  # with a value takes the next word, and parsing stops at -h, at a word
  # that is not an option, at "-" and after "--". `want` ends up saying what
  # the word under the cursor is: an option, a file, other text or nothing.
  while ((i < COMP_CWORD)); do
    word=${COMP_WORDS[i]}
    case $word in
      -acme | --acme | -domain | --domain | -timeout | --timeout)
        value=$((i + 1))
        # With "=" in COMP_WORDBREAKS (bash's default), "-acme=FILE" comes
        # as the three words "-acme", "=" and "FILE".
        if [[ ${COMP_WORDS[value]} == = ]]; then
          if ((value == COMP_CWORD)); then
            cur=
          else
            ((value += 1))
          fi
        fi
        if ((value >= COMP_CWORD)); then
          case $word in
            *acme) want=file ;;
            *timeout) want=duration ;;
            *) want=text ;;
          esac
          break
        fi
        i=$((value + 1))
        ;;
      -acme=* | --acme=* | -domain=* | --domain=* | -timeout=* | --timeout=*) ((i += 1)) ;;
      -version | --version | -version=* | --version=* | -once | --once | -once=* | --once=*) ((i += 1)) ;;
      -exec | --exec)
        # The program, then its arguments: the rest of the line.
        if ((i + 1 == COMP_CWORD)); then want=command; else want=argument; fi
        break
        ;;
      -exec=* | --exec=*)
        want=argument
        break
        ;;
      *)
        want=none
        break
        ;;
    esac
  done

  case $want in
    option)
      case $cur in
        -acme=* | --acme=*)
          compopt -o filenames 2>/dev/null
          mapfile -t COMPREPLY < <(compgen -f -P "${cur%%=*}=" -- "${cur#*=}")
          ;;
        -exec=* | --exec=*)
          mapfile -t COMPREPLY < <(compgen -c -P "${cur%%=*}=" -- "${cur#*=}")
          ;;
        -*=*) ;;
        *) mapfile -t COMPREPLY < <(compgen -W '-acme --acme -domain --domain -exec --exec -h -help -once --once -timeout --timeout -version --version' -- "$cur") ;;
      esac
      ;;
    file)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      ;;
    argument)
      # {} stands for the names of the changed files.
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      [[ {} == "$cur"* ]] && COMPREPLY+=({})
      ;;
    duration)
      mapfile -t COMPREPLY < <(compgen -W '30s 1m 2m 5m' -- "$cur")
      ;;
    command)
      mapfile -t COMPREPLY < <(compgen -c -- "$cur")
      ;;
  esac
  return 0
}

complete -F _certlift_watch certlift-watch
