# Sourced by the bench scripts once they run inside their own network namespace: refuses to go on when the
# namespace holds more than lo (a bench never sends on a real interface), then brings lo up with multicast
# and routes 224.0.0.0/4 to it.
#   private_lo_up NAME     (NAME: the script's name, for the refusal)
private_lo_up() {
    if ip -o link | awk -F': ' '{print $2}' | grep -qv '^lo$'; then
        echo "$1: not in a private network namespace (more than lo here), refusing" >&2
        exit 1
    fi
    ip link set lo up
    ip link set lo multicast on
    ip route replace 224.0.0.0/4 dev lo
}
