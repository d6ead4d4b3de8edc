#!/usr/bin/env bash
# Builds a user's own project (project/, copied out of the tree) against korvu both ways and runs its programs:
# against the package that `cmake --install` of korvu's build tree puts into a temporary prefix, and with the
# checkout as its subproject, which also builds korvu's ctxdemo when asked to. Runs in a private network
# namespace (scripts/in-netns), whose lo it gives multicast for the transport programs.
#   check.sh <korvu build tree> <cmake> <c++ compiler>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$1 cmake=$2 cxx=$3

# shellcheck source=bench/private_lo.sh
source "$root/bench/private_lo.sh"
# shellcheck source=tests/package/names_path.sh
source "$here/names_path.sh"
private_lo_up check.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$here/project" "$work/project"

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# expect <log> <extended regex>: the log holds a whole line that matches.
expect() {
    grep -Eqx -e "$2" "$1" || { cat "$1" >&2; fail "no line '$2' in $(basename "$1")"; }
}

# build <name> <target> <cmake arguments>: configures the project in $work/<name> and builds the target.
build() {
    local name=$1 target=$2 dir=$work/$1
    shift 2
    echo "== $name: configure and build $target"
    "$cmake" -S "$work/project" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" "$@" \
        >"$work/$name.configure" 2>&1 || { cat "$work/$name.configure" >&2; fail "$name: configure"; }
    "$cmake" --build "$dir" -j 2 --target "$target" >"$work/$name.build" 2>&1 ||
        { cat "$work/$name.build" >&2; fail "$name: build"; }
}

# run <name> <program> [arguments]: runs a program of the build, for at most a minute; its output in
# $work/<name>.<program>.
run() {
    local name=$1 program=$2 out
    out=$work/$1.$(basename "$2")
    shift 2
    timeout 60 "$work/$name/$program" "$@" >"$out" 2>&1 || { cat "$out" >&2; fail "$name: $program"; }
}

# way <name> <cmake arguments>: builds the programs (user_all only links) and runs them.
way() {
    local name=$1
    shift
    build "$name" all "$@"
    for program in core udpcast tcpcast rmcast netmap rnetmap; do
        run "$name" "user_$program"
    done
    expect "$work/$name.user_core" 'refused: messageQueueSizePower2Num need >= 2 at \./korvu/app/Context\.hpp:[0-9]+'
    expect "$work/$name.user_core" 'core: 10 pings went round'
    expect "$work/$name.user_udpcast" \
        'refused: maxMessageSize needs <= [0-9]+ at korvu/app/udpcast/src/SendTransportEngine\.cpp:[0-9]+'
    expect "$work/$name.user_udpcast" 'udpcast: a message came back'
    expect "$work/$name.user_tcpcast" 'tcpcast: a message came back'
    expect "$work/$name.user_rmcast" \
        'refused: maxMessageSize_ needs to <=1023 at korvu/app/rmcast/src/SendTransportEngine\.cpp:[0-9]+'
    expect "$work/$name.user_rmcast" 'rmcast: a send engine covers ping'
    expect "$work/$name.user_netmap" \
        'refused: maxMessageSize=1048576 cannot fit a frame of mtu=1500 at korvu/app/netmap/src/SendTransportEngine\.cpp:[0-9]+'
    expect "$work/$name.user_netmap" 'netmap: a message came back'
    expect "$work/$name.user_rnetmap" \
        'refused: maxMessageSize_ needs to <=1023 at korvu/app/rnetmap/src/SendTransportEngine\.cpp:[0-9]+'
    expect "$work/$name.user_rnetmap" 'rnetmap: a message came round'
}

echo "== install into a temporary prefix"
"$cmake" --install "$build" --prefix "$work/prefix" >/dev/null
for file in share/cmake/korvu/korvuConfig.cmake share/cmake/korvu/korvuConfigVersion.cmake share/doc/korvu/LICENSE \
    include/korvu/app/Context.hpp include/korvu/app/udpcast/src/SendTransportEngine.cpp \
    include/korvu/app/rmcast/src/SendTransportEngine.cpp include/korvu/app/netmap/src/SendTransportEngine.cpp \
    include/korvu/app/rnetmap/src/SendTransportEngine.cpp include/korvu/platform/nmport/src/Vale.cpp \
    include/korvu/platform/nmport/src/Port.hpp; do
    [ -f "$work/prefix/$file" ] || fail "not installed: $file"
done

way installed -DCMAKE_PREFIX_PATH="$work/prefix"
expect "$work/installed.configure" '-- korvu 0\.[0-9]+\.[0-9]+'
if names_path "$root" "$work/installed/build.ninja"; then
    fail "the build against the installed package names the checkout"
fi

way subproject -DKORVU_CHECKOUT="$root"
if find "$work/subproject/korvu" -name '*.o' | grep -q .; then
    fail "the subproject compiled objects of its own"
fi

# korvu's own programs, asked for in a subproject: their include path and sources are korvu's, not the parent's.
build programs ctxdemo -DKORVU_CHECKOUT="$root" -DKORVU_BUILD_PROGRAMS=ON
run programs korvu/example/ctxdemo --help
echo "both ways built and ran"
