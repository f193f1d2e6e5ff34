#!/usr/bin/env bash
# What scripts/release checks before it builds anything: the work tree has no
# changes, and the project version is the one that both changelogs and a
# given tag name. It runs in small repositories made here, holding the script
# with stand-ins for the scripts it calls (they record the call and end with
# status 3, so that a run that passed its checks stops there). And what
# scripts/publish hands to gh (a stand-in too): the tag's files, checked
# against their digests, with the tag's section of CHANGELOG.md as notes.
#   tests/scripts/release_test.sh
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
export GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@example.invalid
export GIT_COMMITTER_NAME=test GIT_COMMITTER_EMAIL=test@example.invalid
export GIT_CONFIG_NOSYSTEM=1 HOME=$work

# Makes a repository at $1 from the project's CMakeLists.txt and changelogs,
# or, given a version as $2, from files that name that version.
make_repo() {
  local repo=$1 version=${2:-}
  mkdir -p "$repo/scripts" "$repo/packaging"
  cp "$source_dir/scripts/release" "$source_dir/scripts/publish" "$repo/scripts/"
  for stand_in in check setup build; do
    printf '#!/bin/sh\necho "%s BUILD_DIR=${BUILD_DIR:+set} $*" >>"%s"\nexit 3\n' \
      "$stand_in" "$work/calls" >"$repo/scripts/$stand_in"
    chmod +x "$repo/scripts/$stand_in"
  done
  if [ -n "$version" ]; then
    printf 'cmake_minimum_required(VERSION 3.25)\nproject(marlowkest VERSION %s LANGUAGES CXX)\n' \
      "$version" >"$repo/CMakeLists.txt"
    printf 'marlowkest (%s) unstable; urgency=medium\n\n  * Changes.\n\n -- someone <a@b.c>  Fri, 01 Jan 2027 00:00:00 +0000\n' \
      "$version" >"$repo/packaging/changelog"
    printf '# Changes\n\n## %s (2027-01-01)\n\nChanges.\n\n## 0.0.1 (2026-01-01)\n\nOlder.\n' \
      "$version" >"$repo/CHANGELOG.md"
  else
    cp "$source_dir/CMakeLists.txt" "$repo/"
    cp "$source_dir/packaging/changelog" "$repo/packaging/"
    cp "$source_dir/CHANGELOG.md" "$repo/"
  fi
  git -C "$repo" init -q
  git -C "$repo" add -A
  git -C "$repo" commit -qm fixture
}

# Runs the release script of the repository $1 with the arguments that
# follow; leaves its status in $status, its standard error in $errors, and
# the scripts it called in $calls.
run_release() {
  local repo=$1
  shift
  : >"$work/calls"
  status=0
  (cd "$repo" && timeout 60 scripts/release "$@") >"$work/stdout" 2>"$work/stderr" || status=$?
  errors=$(cat "$work/stderr")
  calls=$(cat "$work/calls")
}

# The project's own files agree on the version.
make_repo "$work/project"
version=$("$work/project/scripts/release" --version)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+ ]] || fail "--version printed '$version'"
run_release "$work/project" --tag "v$version"
[ "$status" = 3 ] && [[ $calls == "check BUILD_DIR=set -DCMAKE_BUILD_TYPE=Release"* ]] ||
  fail "the project's CMakeLists.txt and changelogs did not pass (status $status): $errors"

# A change to a fresh repository of version 1.2.3 (a shell command run in
# it), the arguments, and what the run ends with: the one line it refuses
# with, or the first word of the stand-in it reached.
n=0
while IFS='|' read -r change args expected; do
  n=$((n + 1))
  repo=$work/repo$n
  make_repo "$repo" 1.2.3
  (cd "$repo" && eval "$change") || fail "could not make case $n: $change"
  read -ra words <<<"$args"
  run_release "$repo" "${words[@]}"
  case $expected in
    check | setup)
      [ "$status" = 3 ] && [ "${calls%% *}" = "$expected" ] ||
        fail "'$change' with '$args' ended with status $status, called '$calls', said: $errors"
      ;;
    *)
      [ "$status" = 1 ] && [ "$errors" = "$expected" ] ||
        fail "'$change' with '$args': status $status, said '$errors', expected status 1 and '$expected'"
      [ -z "$calls" ] || fail "'$change' with '$args' called $calls before refusing"
      ;;
  esac
  [ ! -e "$repo/dist" ] || fail "'$change' with '$args' made dist/"
done <<'EOF'
true||check
true|--tag v1.2.3|check
true|--skip-tests|setup
echo more >>CHANGELOG.md||release: the work tree has changes (see git status); commit or stash them first
git rm -q --cached CHANGELOG.md||release: the work tree has changes (see git status); commit or stash them first
touch notes.txt|--skip-tests|release: the work tree has changes (see git status); commit or stash them first
sed -i 1s/1.2.3/1.2.2/ packaging/changelog && git commit -qam c||release: packaging/changelog's top entry is '1.2.2', not the project version 1.2.3 (CMakeLists.txt)
sed -i '3s/.*/## Unreleased/' CHANGELOG.md && git commit -qam c||release: CHANGELOG.md's top section is 'Unreleased', not the project version 1.2.3 (CMakeLists.txt)
sed -i 3d CHANGELOG.md && git commit -qam c|--skip-tests|release: CHANGELOG.md's top section is '0.0.1', not the project version 1.2.3 (CMakeLists.txt)
git rm -q CHANGELOG.md && git commit -qm c||release: CHANGELOG.md's top section is '', not the project version 1.2.3 (CMakeLists.txt)
sed -i 's/VERSION 1.2.3/VERSION 1.3.0/' CMakeLists.txt && git commit -qam c||release: packaging/changelog's top entry is '1.2.3', not the project version 1.3.0 (CMakeLists.txt)
true|--tag v1.2.4|release: the tag v1.2.4 does not name the project version 1.2.3 (CMakeLists.txt): it must be v1.2.3
true|--tag 1.2.3|release: the tag 1.2.3 does not name the project version 1.2.3 (CMakeLists.txt): it must be v1.2.3
EOF

# gh records its arguments, with NOTES for the notes file, whose text it keeps.
mkdir "$work/bin"
cat >"$work/bin/gh" <<EOF
#!/bin/sh
args=gh
for arg; do
  if [ "\$previous" = --notes-file ]; then cp "\$arg" "$work/notes"; arg=NOTES; fi
  args="\$args \$arg"
  previous=\$arg
done
echo "\$args" >"$work/gh-args"
EOF
chmod +x "$work/bin/gh"
repo=$work/publish
make_repo "$repo" 1.2.3
dist=$work/dist
# A change to a directory of release files of 1.2.3 (a shell command run in
# it), the tag, and what gh is called with, or the one line of the refusal.
while IFS='|' read -r change tag expected; do
  rm -rf "$dist" "$work/gh-args" "$work/notes"
  mkdir "$dist"
  echo program >"$dist/marlowkest_v1.2.3_linux_amd64.bz2"
  echo package >"$dist/marlowkest_1.2.3_amd64.deb"
  (cd "$dist" && sha256sum marlowkest_v1.2.3_linux_amd64.bz2 marlowkest_1.2.3_amd64.deb >SHA256SUMS)
  (cd "$dist" && eval "$change") || fail "could not make the case $change"
  status=0
  PATH=$work/bin:$PATH timeout 60 "$repo/scripts/publish" "$tag" "$dist" 2>"$work/stderr" || status=$?
  said=$(cat "$work/stderr")
  if [[ $expected == gh* ]]; then
    [ "$status" = 0 ] && [ "$(cat "$work/gh-args")" = "$expected" ] ||
      fail "publish of $tag after '$change': status $status, gh got '$(cat "$work/gh-args" 2>/dev/null)', said: $said"
    [ "$(cat "$work/notes")" = "$(printf '\nChanges.\n')" ] ||
      fail "publish of $tag gave the notes '$(cat "$work/notes")'"
  else
    [ "$status" = 1 ] && [ "$said" = "${expected//DIST/$dist}" ] ||
      fail "publish of $tag after '$change': status $status, said '$said', expected '$expected'"
    [ ! -e "$work/gh-args" ] || fail "publish of $tag after '$change' called gh"
  fi
done <<'EOF'
true|v1.2.3|gh release create v1.2.3 --verify-tag --title marlowkest 1.2.3 --notes-file NOTES marlowkest_v1.2.3_linux_amd64.bz2 marlowkest_1.2.3_amd64.deb SHA256SUMS
echo more >>marlowkest_1.2.3_amd64.deb|v1.2.3|publish: DIST/SHA256SUMS does not match marlowkest_1.2.3_amd64.deb
rm marlowkest_v1.2.3_linux_amd64.bz2|v1.2.3|publish: DIST/SHA256SUMS does not match marlowkest_v1.2.3_linux_amd64.bz2
rm SHA256SUMS|v1.2.3|publish: DIST/SHA256SUMS does not list marlowkest_v1.2.3_linux_amd64.bz2 and marlowkest_1.2.3_amd64.deb: run scripts/release --tag v1.2.3 first
true|v1.2.4|publish: DIST/SHA256SUMS does not list marlowkest_v1.2.4_linux_amd64.bz2 and marlowkest_1.2.4_amd64.deb: run scripts/release --tag v1.2.4 first
for f in *1.2.3*; do mv "$f" "${f/1.2.3/1.2.4}"; done && sed -i s/1.2.3/1.2.4/ SHA256SUMS|v1.2.4|publish: CHANGELOG.md has no section for 1.2.4
EOF
echo "release ok"
