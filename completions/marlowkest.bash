# bash completion for marlowkest
_marlowkest() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    -d|--dir)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -d -- "$cur"))
      return
      ;;
  esac
  case $cur in
    --dir=*)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -d -- "${cur#--dir=}"))
      return
      ;;
    -*)
      # A lone "-" is also the argument that reads addresses from standard input.
      COMPREPLY=($(compgen -W '- -c --country -d --dir -h --help -i --iso -v --verbose -V --version' -- "$cur"))
      return
      ;;
  esac
  COMPREPLY=($(compgen -W 'db-update self-update -' -- "$cur"))
}
complete -F _marlowkest marlowkest
