#!/usr/bin/env bash
# check_fault_injection.sh SOURCE_DIR BINARY_DIR ZEB_STATIC ZEB_TEST_STATIC ZEBDLL
# The fault-injection points belong to the tests' library only:
#   1. the set of sources with points is the one cmake compiled twice
#      (a source that gained points since needs a new cmake run);
#   2. every function declared for test builds only (inside
#      "#ifdef ZEB_FAULT_INJECTION" in a header) is defined in the tests'
#      library, and in neither the static library nor the shared one.
set -euo pipefail
src=$1 bin=$2 static_lib=$3 test_lib=$4 dll=$5
status=0

subsystems=$(sed -n 's/^set(ZEB_SUBSYSTEMS \(.*\))$/\1/p' "$src/CMakeLists.txt")
now=$(cd "$src" && for d in $subsystems; do [ -d "$d" ] && grep -l ZEB_FAULT_INJECTION "$d"/*.cpp || true; done | sort)
configured=$(sed "s|^$src/||" "$bin/fault_injection_sources.txt" | grep -v '^$' | sort)
if [ "$now" != "$configured" ]; then
  echo "sources with fault-injection points changed since cmake ran; run cmake again"
  diff <(echo "$configured") <(echo "$now") || true
  status=1
fi

# "void name(...);" lines between "#ifdef ZEB_FAULT_INJECTION" and its "#endif".
names=$(cd "$src" && for d in $subsystems; do ls "$d"/*.h 2>/dev/null || true; done |
  xargs awk '/^#ifdef ZEB_FAULT_INJECTION/ {on = 1; next}
             on && /^#endif/ {on = 0}
             on && !/^typedef/ && /^[a-z].*[ *]([a-z0-9_]+)\(/ {
               if (match($0, /[a-z0-9_]+\(/)) print substr($0, RSTART, RLENGTH - 1) }' | sort -u)
count=$(echo "$names" | grep -c . || true)
if [ "$count" -lt 5 ]; then
  echo "found only $count test-only functions in the headers: the scan is broken"
  exit 1
fi

defined() { nm -C --defined-only "$1" 2>/dev/null | awk '$2 ~ /^[TtWw]$/ {print $3}' | sed 's/(.*//' | sort -u; }
for lib in "$static_lib" "$dll"; do
  leaked=$(comm -12 <(echo "$names") <(defined "$lib"))
  if [ -n "$leaked" ]; then
    echo "$(basename "$lib") holds test-only functions:"; echo "$leaked"; status=1
  fi
done
missing=$(comm -23 <(echo "$names") <(defined "$test_lib"))
if [ -n "$missing" ]; then
  echo "$(basename "$test_lib") lacks test-only functions:"; echo "$missing"; status=1
fi
[ $status -eq 0 ] && echo "$count test-only functions: only in $(basename "$test_lib")"
exit $status
