#!/usr/bin/env bash
# Installs into a temporary DESTDIR and builds the Debian package, then checks
# that both hold the executable, the man page and the completions, that the
# man page renders without warnings and that the bash completion loads.
#   tests/packaging_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

files=(
  bin/marlowkest
  share/man/man1/marlowkest.1
  share/bash-completion/completions/marlowkest
  share/zsh/vendor-completions/_marlowkest
)

DESTDIR=$work/root cmake --install "$build" --prefix /opt/mk >/dev/null
for f in "${files[@]}"; do
  [ -f "$work/root/opt/mk/$f" ] || fail "cmake --install did not install $f"
done
[ -x "$work/root/opt/mk/bin/marlowkest" ] || fail "the installed program is not executable"
"$work/root/opt/mk/bin/marlowkest" --version=false -h >/dev/null 2>&1 || fail "the installed program does not run"

if command -v man >/dev/null 2>&1; then
  warnings=$(MANWIDTH=80 man --warnings -l "$work/root/opt/mk/share/man/man1/marlowkest.1" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man page warnings: $warnings"
  page=$(MANWIDTH=80 man -l "$work/root/opt/mk/share/man/man1/marlowkest.1" 2>/dev/null)
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS COMMANDS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES SECURITY; do
    grep -q "^$section" <<<"$page" || fail "man page lacks the section $section"
  done
else
  echo "man is not installed; the page was not rendered" >&2
fi

spec=$(bash -c "source '$work/root/opt/mk/share/bash-completion/completions/marlowkest'; complete -p marlowkest")
[ "$spec" = "complete -F _marlowkest marlowkest" ] || fail "bash completion: $spec"
words=$(bash -c "source '$work/root/opt/mk/share/bash-completion/completions/marlowkest'
  COMP_WORDS=(marlowkest db-); COMP_CWORD=1; _marlowkest; echo \${COMPREPLY[*]}")
[ "$words" = "db-update" ] || fail "bash completion of db-: $words"

if command -v dpkg-deb >/dev/null 2>&1; then
  (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null)
  deb=$(ls "$work"/pkg/*.deb)
  contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for f in "${files[@]}"; do
    grep -qx "./usr/$f" <<<"$contents" || fail "the package lacks /usr/$f"
  done
  [ "$(dpkg-deb -f "$deb" Depends)" = "libc6 (>= 2.34)" ] || fail "package depends: $(dpkg-deb -f "$deb" Depends)"
  dpkg-deb -f "$deb" Recommends | grep -q libcurl4 || fail "the package does not recommend libcurl4"
fi
echo "packaging ok"
