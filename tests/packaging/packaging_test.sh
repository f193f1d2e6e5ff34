#!/usr/bin/env bash
# Installs into a temporary DESTDIR and builds the Debian package, then checks
# what both hold and how they behave: the executable and how it was hardened,
# the man page, the completions for bash and zsh, the systemd units for the
# scheduled database update, and a package that lintian accepts and whose
# maintainer scripts enable and start nothing.
#   tests/packaging/packaging_test.sh BUILD_DIR fortified|unfortified
# A tool the checks need that is missing skips those checks with a message
# (scripts/setup installs them; lintian and hardening-check come with
# --with-extras).
set -euo pipefail
# A packager whose shell has umask 002 (or whose checkout is group-writable)
# gets the same modes as anyone else: the install and the package are made
# under it here.
umask 002
build=$(cd "$1" && pwd)
fortify=$2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*" >&2; }
have() { command -v "$1" >/dev/null 2>&1; }

files=(
  bin/marlowkest
  share/man/man1/marlowkest.1.gz
  share/doc/marlowkest/changelog.gz
  share/doc/marlowkest/copyright
  share/bash-completion/completions/marlowkest
  lib/systemd/system/marlowkest-db-update.service
  lib/systemd/system/marlowkest-db-update.timer
)
service=marlowkest-db-update.service
timer=marlowkest-db-update.timer
key_file=/etc/marlowkest/db-update.env
# zsh on Debian looks for a package's completions in vendor-completions and
# for local ones in /usr/local/share/zsh/site-functions.
zsh_source_install=share/zsh/site-functions/_marlowkest
zsh_package=share/zsh/vendor-completions/_marlowkest

# Lists what under the directory $1 has another mode than the usual one:
# directories and the program 0755, other files 0644.
odd_modes() {
  find "$1" -mindepth 1 \( -type d -not -perm 0755 \) -printf '%m %P\n' -o \
    \( -type f -path '*/bin/*' -not -perm 0755 \) -printf '%m %P\n' -o \
    \( -type f -not -path '*/bin/*' -not -perm 0644 \) -printf '%m %P\n'
}

# Checks the executable's hardening: what hardening-check finds, and the two
# features it cannot see. Control-flow protection is compiled in, but Debian
# 12's start files lack the ELF note, so no program there gets it. A program
# with symbols (not stripped) also shows the landing pads.
hardening() {
  local program=$1 symbols=$2 options=(--nocfprotection)
  [ "$fortify" = fortified ] || options+=(--nofortify)
  if have hardening-check; then
    hardening-check "${options[@]}" "$program" >"$work/hardening" 2>&1 ||
      fail "hardening-check $program: $(cat "$work/hardening")"
  else
    skip "hardening-check is not installed (devscripts, scripts/setup --with-extras): $program was not checked"
  fi
  local code
  code=$(objdump -d --no-show-raw-insn "$program")
  grep -Eq 'or[q]? +\$0x0,(0x[0-9a-f]+)?\(%rsp\)' <<<"$code" ||
    fail "$program has no stack-clash probes"
  if [ "$symbols" = symbols ]; then
    # A function that can be called indirectly starts with a landing pad.
    awk '/<main>:$/ { getline; print; exit }' <<<"$code" | grep -q endbr64 ||
      fail "$program: main does not start with endbr64"
  fi
}

DESTDIR=$work/root cmake --install "$build" --prefix /opt/mk >/dev/null
installed=$work/root/opt/mk
for f in "${files[@]}" "$zsh_source_install"; do
  [ -f "$installed/$f" ] || fail "cmake --install did not install $f"
done
[ ! -e "$installed/$zsh_package" ] || fail "cmake --install put the zsh completion in vendor-completions"
odd=$(odd_modes "$work/root")
[ -z "$odd" ] || fail "cmake --install under umask 002 gave these modes: $odd"
[ -d "$work/root/usr/share/GeoIP" ] || fail "cmake --install did not make the database directory"
[ -x "$installed/bin/marlowkest" ] || fail "the installed program is not executable"
"$installed/bin/marlowkest" --version=false -h >/dev/null 2>&1 || fail "the installed program does not run"
hardening "$installed/bin/marlowkest" symbols
gzip -t "$installed/share/doc/marlowkest/changelog.gz" || fail "changelog.gz is no gzip file"
# The copyright file is in Debian's machine-readable format, and its licence
# is the one in LICENSE, word for word.
copyright_problem=$(python3 - "$installed/share/doc/marlowkest/copyright" "$source_dir/LICENSE" <<'PY'
import re, sys
paragraphs = [p for p in re.split(r"\n\s*\n", open(sys.argv[1]).read()) if p.strip()]
def fields(paragraph):
    result, name = {}, None
    for line in paragraph.splitlines():
        if line[:1] in (" ", "\t"):
            result[name] += "\n" + line[1:]
        else:
            name, _, value = line.partition(":")
            result[name] = value.strip()
    return result
try:
    header, rest = fields(paragraphs[0]), [fields(p) for p in paragraphs[1:]]
except KeyError:
    sys.exit(print("a continuation line before any field"))
if header.get("Format") != "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/":
    print("no Format line of the machine-readable format")
files = [p for p in rest if "Files" in p]
if not files or files[0]["Files"] != "*" or not files[0].get("Copyright"):
    print("no Files: * paragraph with a Copyright")
texts = {p["License"].split("\n")[0]: p["License"] for p in rest if "Files" not in p and "License" in p}
for p in files:
    if p.get("License") not in texts:
        print("no text for the licence", p.get("License"))
license = open(sys.argv[2]).read()
expat = texts.get("Expat", "").partition("\n")[2].replace("\n.\n", "\n\n")
if expat.split() != license[license.index("Permission is hereby granted"):].split():
    print("the Expat text differs from LICENSE")
PY
)
[ -z "$copyright_problem" ] || fail "copyright: $copyright_problem"

page=$installed/share/man/man1/marlowkest.1.gz
if have man; then
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man page warnings: $warnings"
  text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS COMMANDS "STANDARD INPUT" ENVIRONMENT FILES "EXIT STATUS" EXAMPLES SECURITY; do
    grep -q "^$section" <<<"$text" || fail "man page lacks the section $section"
  done
  for file in /usr/share/GeoIP/GeoLite2-Country.mmdb "$key_file" "$service" "$timer"; do
    grep -qF "$file" <<<"$text" || fail "man page does not name $file"
  done
  # Both README and page: enabling the timer alone leaves no database for up
  # to a month.
  for doc in "$text" "$(cat "$source_dir/README.md")"; do
    grep -qF "systemctl start marlowkest-db-update.service" <<<"$doc" ||
      fail "the set-up of scheduled updates does not start the service once"
  done
else
  skip "man is not installed; the page was not rendered"
fi

completion=$installed/share/bash-completion/completions/marlowkest
spec=$(bash -c "source '$completion'; complete -p marlowkest")
[ "$spec" = "complete -F _marlowkest marlowkest" ] || fail "bash completion: $spec"
words=$(bash -c "source '$completion'
  COMP_WORDS=(marlowkest db-); COMP_CWORD=1; _marlowkest; echo \${COMPREPLY[*]}")
[ "$words" = "db-update" ] || fail "bash completion of db-: $words"
# The argument: the command words and "-", which reads standard input.
words=$(bash -c "source '$completion'
  COMP_WORDS=(marlowkest -i ''); COMP_CWORD=2; _marlowkest; echo \${COMPREPLY[*]}")
[ "$words" = "db-update self-update -" ] || fail "bash completion of the argument: $words"

# -d takes a database directory or the file itself: directories and .mmdb
# files are offered, other files not.
c=$work/complete
mkdir "$c" "$c/dbdir" "$c/old.mmdb"
: >"$c/dbfile"
: >"$c/GeoLite2-Country.mmdb"
: >"$c/notes.txt"
# Completes the last of the words given, as bash does on Tab, and prints the
# answers sorted, on one line.
complete_bash() {
  (cd "$c" && bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _marlowkest; printf "%s\n" "${COMPREPLY[@]}"' bash "$completion" "$@") | sort | paste -sd ' '
}
# The words before the one completed (bash splits "--dir=x" into --dir, =
# and x), that word, and the answers.
while IFS='|' read -r before word expected; do
  read -ra words <<<"$before"
  got=$(complete_bash "${words[@]}" "$word")
  [ "$got" = "$expected" ] || fail "bash completion of '$before $word': '$got', expected '$expected'"
done <<EOF
marlowkest -d||GeoLite2-Country.mmdb dbdir old.mmdb
marlowkest --dir|=|GeoLite2-Country.mmdb dbdir old.mmdb
marlowkest -i --dir = -c -d||GeoLite2-Country.mmdb dbdir old.mmdb
marlowkest -d|$c/G|$c/GeoLite2-Country.mmdb
marlowkest -d|$c/db|$c/dbdir
marlowkest -d|$c/n|
marlowkest -d|$c/o|$c/old.mmdb
marlowkest --dir =|$c/G|$c/GeoLite2-Country.mmdb
marlowkest|--dir=$c/G|--dir=$c/GeoLite2-Country.mmdb
marlowkest -d|G|GeoLite2-Country.mmdb
marlowkest -c|$c/G|
EOF

if have zsh; then
  # A typed line and what the command receives after Tab completed it.
  while IFS='|' read -r typed expected; do
    got=$(timeout 20 zsh -f "$source_dir/tests/support/complete.zsh" \
      "$(dirname "$installed/$zsh_source_install")" "$typed") || fail "zsh completion of '$typed' did not finish"
    [ "$got" = "$expected" ] || fail "zsh completion of '$typed': '$got', expected '$expected'"
  done <<EOF
marlowkest |
marlowkest -i |-i
marlowkest db-|db-update
marlowkest sel|self-update
marlowkest --cou|--country
marlowkest -i --verb|-i --verbose
marlowkest -d $c/db|-d $c/dbdir
marlowkest -d $c/G|-d $c/GeoLite2-Country.mmdb
marlowkest -d $c/n|-d $c/n
marlowkest --dir=$c/G|--dir=$c/GeoLite2-Country.mmdb
marlowkest -i -d $c/ol|-i -d $c/old.mmdb
EOF
else
  skip "zsh is not installed; the zsh completion was not tried"
fi

# The units as cmake --install wrote them, for the prefix it was given.
units=$installed/lib/systemd/system
exec_start=$(grep '^ExecStart=' "$units/$service")
[ "$exec_start" = "ExecStart=/opt/mk/bin/marlowkest -d /usr/share/GeoIP db-update" ] ||
  fail "the service runs $exec_start"
# The key file is the condition: without it a run is skipped, not failed.
[ "$(grep '^ConditionPathExists=' "$units/$service")" = "ConditionPathExists=$key_file" ] ||
  fail "the service does not depend on $key_file"
[ "$(grep '^EnvironmentFile=' "$units/$service")" = "EnvironmentFile=$key_file" ] ||
  fail "the service does not read $key_file"
if have systemd-analyze; then
  # verify wants the program at the path the unit names: a copy of the units
  # names the one installed here, and man finds the page named in
  # Documentation= where it was installed.
  mkdir "$work/units"
  sed "s|^ExecStart=/opt/mk/|ExecStart=$installed/|" "$units/$service" >"$work/units/$service"
  cp "$units/$timer" "$work/units/$timer"
  man_check=(--man=yes)
  have man || man_check=(--man=no)
  # A setting systemd ignores is only a warning: any output fails.
  MANPATH=$installed/share/man systemd-analyze verify "${man_check[@]}" \
    "$work/units/$service" "$work/units/$timer" >"$work/verify" 2>&1 || true
  [ ! -s "$work/verify" ] || fail "systemd-analyze verify: $(cat "$work/verify")"
  # Every exposure systemd's security review finds is one the update needs.
  allowed=(
    'User=/DynamicUser='                                 # root's database directory
    'CapabilityBoundingSet=~CAP_(CHOWN|FSETID|SETFCAP)'  # keep the database's owner
    'CapabilityBoundingSet=~CAP_(DAC_*|FOWNER|IPC_OWNER)'  # and its mode
    'SystemCallFilter=~@privileged'                      # chown is among them
    'PrivateUsers='                                      # chown to any owner
    'PrivateNetwork='                                    # the download
    'RestrictAddressFamilies=~AF_(INET|INET6)'
    'IPAddressDeny='                                     # MaxMind's addresses vary
    'RestrictAddressFamilies=~AF_UNIX'                   # the name service
    'RootDirectory=/RootImage='                          # the host's libraries and CAs
    'DeviceAllow='                                       # ProtectClock's char-rtc:r
    'UMask='                                             # the database is world-readable
  )
  systemd-analyze security --offline=yes --json=short "$work/units/$service" >"$work/security" ||
    fail "systemd-analyze security failed"
  exposed=$(python3 -c '
import json, sys
allowed = set(sys.argv[2:])
for item in json.load(open(sys.argv[1])):
    if item["exposure"] and not item["set"] and item["name"] not in allowed:
        print(item["name"], item["exposure"])' "$work/security" "${allowed[@]}")
  [ -z "$exposed" ] || fail "the service's sandbox lets through: $exposed"
else
  skip "systemd-analyze is not installed (systemd); the units were not verified"
fi

if have dpkg-deb; then
  (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null)
  deb=$(ls "$work"/pkg/*.deb)
  contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for f in "${files[@]}" "$zsh_package"; do
    grep -qx "./usr/$f" <<<"$contents" || fail "the package lacks /usr/$f"
  done
  odd=$(dpkg-deb -c "$deb" | awk '$6 == "./usr/bin/marlowkest" { if ($1 != "-rwxr-xr-x") print $1, $6; next }
    $1 != "drwxr-xr-x" && $1 != "-rw-r--r--" { print $1, $6 }')
  [ -z "$odd" ] || fail "the package built under umask 002 has these modes: $odd"
  grep -qx "./usr/share/GeoIP/" <<<"$contents" || fail "the package lacks /usr/share/GeoIP"
  [ "$(dpkg-deb -f "$deb" Depends)" = "libc6 (>= 2.34)" ] || fail "package depends: $(dpkg-deb -f "$deb" Depends)"
  dpkg-deb -f "$deb" Recommends | grep -q libcurl4 || fail "the package does not recommend libcurl4"
  [ "$(dpkg-deb -f "$deb" Suggests)" = bash-completion ] || fail "package suggests: $(dpkg-deb -f "$deb" Suggests)"
  root=$work/deb-root
  dpkg-deb -x "$deb" "$root"
  [ "$(grep '^ExecStart=' "$root/usr/lib/systemd/system/$service")" = \
    "ExecStart=/usr/bin/marlowkest -d /usr/share/GeoIP db-update" ] || fail "the packaged service does not run /usr/bin/marlowkest"
  hardening "$root/usr/bin/marlowkest" stripped

  # The maintainer scripts: nothing among them enables or starts a unit, on
  # a machine with systemd or without. They run here against a scratch root
  # (DPKG_ROOT, which deb-systemd-helper honours) with systemctl and
  # deb-systemd-invoke replaced by stand-ins that record their arguments.
  dpkg-deb -e "$deb" "$work/control"
  for script in preinst postinst prerm postrm; do
    [ -f "$work/control/$script" ] || continue
    if sed '/^[[:space:]]*#/d' "$work/control/$script" |
      grep -E '(systemctl|deb-systemd-invoke|deb-systemd-helper|invoke-rc.d).*\b(enable|start|restart|reenable)\b'; then
      fail "$script enables or starts a unit"
    fi
  done
  mkdir -p "$work/bin" "$root/etc/systemd/system" "$root/var/lib/systemd"
  for tool in systemctl deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/calls" >"$work/bin/$tool"
    chmod +x "$work/bin/$tool"
  done
  : >"$work/calls"
  maintscript() {
    PATH=$work/bin:$PATH DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=marlowkest \
      DPKG_MAINTSCRIPT_NAME=$1 sh "$work/control/$1" "${@:2}" || fail "$1 $2 failed"
  }
  maintscript postinst configure
  [ -z "$(find "$root/etc/systemd" -mindepth 1 -not -type d)" ] ||
    fail "installing the package enabled something: $(find "$root/etc/systemd" -mindepth 1)"
  # The administrator enables the timer; a purge takes that back.
  mkdir "$root/etc/systemd/system/timers.target.wants"
  ln -s "/usr/lib/systemd/system/$timer" "$root/etc/systemd/system/timers.target.wants/$timer"
  # systemd's record of the timer's last run (Persistent=true).
  stamp=$root/var/lib/systemd/timers/stamp-$timer
  mkdir -p "$(dirname "$stamp")"
  : >"$stamp"
  maintscript postinst configure
  maintscript prerm remove
  maintscript postrm remove
  [ -L "$root/etc/systemd/system/timers.target.wants/$timer" ] || fail "a removal forgot the administrator's choice"
  [ -e "$stamp" ] || fail "a removal forgot when the timer last ran"
  maintscript postrm purge
  [ ! -L "$root/etc/systemd/system/timers.target.wants/$timer" ] || fail "a purge left the timer enabled"
  [ ! -e "$stamp" ] || fail "a purge left the timer's stamp $stamp"
  if grep -Ev '^(systemctl --system daemon-reload|deb-systemd-invoke stop marlowkest-db-update.timer)$' "$work/calls"; then
    fail "the maintainer scripts called the lines above"
  fi

  if have lintian; then
    lintian --fail-on error,warning "$deb" >"$work/lintian" 2>&1 || fail "lintian: $(cat "$work/lintian")"
  else
    skip "lintian is not installed (scripts/setup --with-extras); the package was not checked"
  fi
else
  skip "dpkg-deb is not installed; no package was built"
fi
echo "packaging ok"
