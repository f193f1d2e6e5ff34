#!/usr/bin/env bash
# What scripts/check-layers refuses (ctest runs it on the project's tree as
# a test of its own): each case plants one include (or file) into a copy of
# src/ and expects the check to pass, or to fail with a line that names the
# file, the include and the rule. And a graph with a cycle, in a copy of the
# script whose table is changed.
#   tests/scripts/layers_test.sh
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
check=$source_dir/scripts/check-layers
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Runs the check script $1 on the tree $2; leaves its status in $status and
# its standard error in $errors.
run_check() {
  status=0
  (cd "$work" && timeout 60 "$1" "$2") >"$work/stdout" 2>"$work/stderr" || status=$?
  errors=$(cat "$work/stderr")
}

# name | file under src/ | line appended to it | what the check says
# ("pass", or a text its standard error must hold).
cases=(
  'update code in the reader|mmdb/reader.cpp|#include "dbupdate/update.h"|src/mmdb/reader.cpp:'
  'the rule named|mmdb/reader.cpp|#include "dbupdate/update.h"|#include "dbupdate/update.h": mmdb/ may include only platform/mapped_file and base/'
  'the output on the system layer|base/output.cpp|#include "platform/stream.h"|src/base/output.cpp:'
  'a sibling subsystem|lookup/lookup.cpp|#include "dbupdate/config.h"|lookup/ may include only'
  'the commands from below|platform/file.cpp|#include "cli/commands.h"|platform/ may include only base/'
  'the build settings outside cli/|release/update.cpp|#include "config/build_settings.h"|src/release/update.cpp:'
  'a module beside the one allowed|mmdb/decoder.h|#include "platform/file.h"|src/mmdb/decoder.h:'
  'the module allowed|mmdb/decoder.h|#include "platform/mapped_file.h"|pass'
  'an indented include|semver/semver.cpp|#  include "platform/file.h"|src/semver/semver.cpp:'
  'an include within a condition|semver/semver.cpp|#if 0\n#include "platform/file.h"\n#endif|src/semver/semver.cpp:'
  'a directory not in the graph|lookup/lookup.cpp|#include "net/http.h"|net is not a layer'
  'a layer not in the graph|net/http.cpp|#include "base/error.h"|src/net/http.cpp: net/ is not a layer'
  'a file beside the includer|config/build_settings.cpp|#include "build_config.h"|pass'
  'within its own layer|platform/file.cpp|#include "platform/path.h"|pass'
  'a loaded library in the lookup|lookup/lookup.cpp|#include "libs/http.h"|#include "libs/http.h": lookup/ may include only mmdb/, semver/, platform/ and base/'
  'a loaded library in the filter|lookup/bulk.cpp|#include "libs/dynlib.h"|src/lookup/bulk.cpp:'
  'a loaded library in the reader|mmdb/reader.cpp|#include "libs/sha256.h"|src/mmdb/reader.cpp:'
  'the kernel layer on the libraries|platform/file.cpp|#include "libs/dynlib.h"|platform/ may include only base/'
  'the libraries on the commands|libs/http.cpp|#include "release/latest.h"|libs/ may include only platform/ and base/'
  'the libraries on the kernel layer|libs/archive.cpp|#include "platform/path.h"|pass'
  'the update code on the libraries|dbupdate/extract.cpp|#include "libs/bzip2.h"|pass'
  'main on the commands|main.cpp|#include "cli/usage.h"|pass'
  'main on the reader|main.cpp|#include "mmdb/reader.h"|main.cpp may include only'
  'main on a module beside the journal|main.cpp|#include "platform/file.h"|main.cpp may include only cli/, platform/journal, base/ and runtime/'
  'main on a loaded library|main.cpp|#include "libs/dynlib.h"|src/main.cpp:'
  'the build settings on the kernel layer|config/build_settings.cpp|#include "platform/file.h"|config/ may include only libs/ and base/'
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name file line expected <<<"$entry"
  rm -rf "$work/src"
  cp -r "$source_dir/src" "$work/src"
  mkdir -p "$(dirname "$work/src/$file")"
  printf '%b\n' "$line" >>"$work/src/$file"
  run_check "$check" src
  if [ "$expected" = pass ]; then
    [ "$status" -eq 0 ] || fail "$name: status $status: $errors"
  elif [ "$status" -ne 1 ]; then
    fail "$name: status $status, expected 1"
  elif ! grep -qF -- "$expected" <<<"$errors"; then
    fail "$name: expected '$expected' in: $errors"
  fi
done

# A graph in which base/ may include platform/ again has a cycle, whatever
# the tree includes.
sed 's/^    "base": \[\],$/    "base": ["platform"],/' "$check" >"$work/check-layers"
chmod +x "$work/check-layers"
cmp -s "$check" "$work/check-layers" && fail "the table of the graph was not found to change"
run_check "$work/check-layers" "$source_dir/src"
[ "$status" -eq 1 ] && grep -qF "the graph has a cycle: base -> platform -> base" <<<"$errors" ||
  fail "a cycle: status $status: $errors"

# A rule for one module that is no longer there.
sed 's|"platform/mapped_file", "base"|"platform/mapped_files", "base"|' "$check" >"$work/check-layers"
cmp -s "$check" "$work/check-layers" && fail "the table of the graph was not found to change"
run_check "$work/check-layers" "$source_dir/src"
[ "$status" -eq 1 ] && grep -qF "the graph names platform/mapped_files, which is not a module" <<<"$errors" ||
  fail "a module that is not there: status $status: $errors"

[ "$failures" -eq 0 ] || exit 1
echo "layers_test: all cases passed"
