# shellcheck shell=bash
# names_path <absolute path> <file>: whether a line of the file (a build.ninja) names the path as a whole path:
# the path itself or something under it, never a longer path that merely holds its characters. A checkout at /src
# is not named by an installed .../include/korvu/app/udpcast/src/..., nor one at /korvu by .../include/korvu/....
# A path starts a word (line start, a blank, or after = : ; , " ' or an opening parenthesis), or follows a
# compiler option's letters there (-I/src, -isystem/src); it ends at the line's end, a '/', a blank, a quote, one of
# : ; , ) or a ninja escape ($).

# The path with every character that an extended regular expression gives a meaning escaped.
names_path_literal() {
    printf '%s' "$1" | sed -e 's/[][\.*^$+?(){}|]/\\&/g'
}

names_path() {
    local path=${1%/}
    [ -n "$path" ] || path=/
    grep -Eq -e "(^|[[:space:]=:;,\"'(])(-[A-Za-z]+)?$(names_path_literal "$path")(\$|[/[:space:]:;,\"')\$])" "$2"
}
