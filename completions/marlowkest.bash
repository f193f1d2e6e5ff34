# bash completion for marlowkest

# -d takes a database directory or the database file itself: directories
# and .mmdb files.
_marlowkest_database() {
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -d -- "$1"; compgen -f -X '!*.mmdb' -- "$1" |
    while IFS= read -r file; do [ -d "$file" ] || printf '%s\n' "$file"; done)
}

_marlowkest() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  # bash splits "--dir=value" at the "=": the words are --dir, = and value.
  if [ "$cur" = "=" ] && [ "$prev" = --dir ]; then
    _marlowkest_database ""
    return
  fi
  if [ "$prev" = "=" ] && [ "$COMP_CWORD" -ge 2 ] && [ "${COMP_WORDS[COMP_CWORD-2]}" = --dir ]; then
    _marlowkest_database "$cur"
    return
  fi
  case $prev in
    -d|--dir)
      _marlowkest_database "$cur"
      return
      ;;
  esac
  case $cur in
    --dir=*)
      # Where "=" is no word break (COMP_WORDBREAKS without it).
      _marlowkest_database "${cur#--dir=}"
      COMPREPLY=("${COMPREPLY[@]/#/--dir=}")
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
