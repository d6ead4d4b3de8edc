#!/usr/bin/env bash
# The path matcher of check.sh on a table of build.ninja lines: a checkout named as a whole path is found
# wherever a build line puts it, and one whose characters only sit inside a longer path is not.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/package/names_path.sh
source "$here/names_path.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

prefix=/tmp/tmp.Qx81/prefix
installed="-I$prefix/include/korvu/app/udpcast/src -isystem $prefix/include"
# case name | checkout | build.ninja line | named (1) or not (0)
cases=(
    "checkout at /src, installed sources|/src|  INCLUDES = $installed|0"
    "checkout at /src, an installed source file|/src|build a.o: CXX $prefix/include/korvu/app/udpcast/src/SendTransportEngine.cpp|0"
    "checkout at /korvu, installed headers|/korvu|  INCLUDES = $installed|0"
    "checkout at /include, installed headers|/include|  INCLUDES = $installed|0"
    "checkout at /src, a longer name beside it|/src|  INCLUDES = -I/srcs/korvu -I/src2|0"
    "checkout at /src, a source of it|/src|build a.o: CXX /src/example/ctxdemo.cpp|1"
    "checkout at /src, its include path|/src|  INCLUDES = -I/src -isystem /usr/include|1"
    "checkout at /src, as -isystem|/src|  INCLUDES = -isystem /src/korvu|1"
    "checkout at /src, quoted|/src|  COMMAND = cd \"/src/build\" && make|1"
    "checkout at /src, in a linker option|/src|  LINK_FLAGS = -Wl,-rpath,/src/lib|1"
    "checkout at /src, before a ninja escape|/src|build /src\$:x: phony|1"
    "checkout at /src, at a line's end|/src|  cmd = cd /src|1"
    "checkout at /src, after =|/src|  FLAGS = --sysroot=/src|1"
    "checkout at /src/, given with a slash|/src/|build a.o: CXX /src/a.cpp|1"
    "checkout under /tmp, installed elsewhere in /tmp|/tmp/korvu|  INCLUDES = -I/tmp/tmp.Qx81/prefix/include|0"
    "checkout under /tmp, a source of it|/tmp/korvu|build a.o: CXX /tmp/korvu/a.cpp|1"
    "checkout with a dot, a name that only fits the regex|/w/a.b|build a.o: CXX /w/aXb/a.cpp|0"
    "checkout with a dot, a source of it|/w/a.b|build a.o: CXX /w/a.b/a.cpp|1"
)

failed=0
for c in "${cases[@]}"; do
    IFS='|' read -r name path line want <<<"$c"
    printf '%s\n' "$line" >"$work/build.ninja"
    got=0
    if names_path "$path" "$work/build.ninja"; then
        got=1
    fi
    if [ "$got" != "$want" ]; then
        echo "FAILED: $name: names_path $path on '$line' gave $got, expected $want" >&2
        failed=1
    fi
done
[ "$failed" = 0 ] && echo "${#cases[@]} cases passed"
exit "$failed"
