# Sourced by the rnetmap bench scripts once they run in a namespace of their own: a second host joined to it by
# two veth pairs, and the loss rule on that host's bridge.
#
# Frames: kva here (198.18.0.1) to kvb there, kvb the only port of the bridge kvbr (198.18.0.2), whose input
# hook holds the loss rule. Backup sessions of rnetmap: kvc (198.18.1.1) to kvd (198.18.1.2). rmcast sends its
# group and its backup over the frames' pair; the rule drops only UDP.
#
#   frame_hosts_up NS TABLE       the namespace NS, the pairs, the bridge and the nftables table TABLE with an
#                                 empty input chain "in"; sets `mac`, the bridge's MAC address
#   frame_loss NS TABLE PERCENT   the rule dropping PERCENT % of the UDP frames coming in on kvb (0: none)
#   frame_drops NS TABLE          what the rule has dropped so far

frame_hosts_up() {
    local ns=$1 table=$2
    ip netns add "$ns"
    ip link add kva type veth peer name kvb netns "$ns"
    ip link add kvc type veth peer name kvd netns "$ns"
    ip addr add 198.18.0.1/24 dev kva
    ip link set kva up multicast on
    ip route replace 224.0.0.0/4 dev kva
    ip addr add 198.18.1.1/24 dev kvc
    ip link set kvc up
    ip netns exec "$ns" sh -e -c '
        ip link set lo up
        ip link add kvbr type bridge stp_state 0 forward_delay 0 mcast_snooping 0
        ip link set kvb master kvbr
        ip link set kvb up
        ip addr add 198.18.0.2/24 dev kvbr
        ip link set kvbr up multicast on
        ip route replace 224.0.0.0/4 dev kvbr
        ip addr add 198.18.1.2/24 dev kvd
        ip link set kvd up
        nft add table bridge "$1"
        nft add chain bridge "$1" in "{ type filter hook input priority 0; }"' frame_hosts_up "$table"
    mac=$(ip netns exec "$ns" cat /sys/class/net/kvbr/address)
}

frame_loss() {
    ip netns exec "$1" nft flush chain bridge "$2" in
    if [ "$3" != 0 ]; then
        ip netns exec "$1" nft add rule bridge "$2" in iifname kvb meta l4proto udp \
            numgen random mod 100 '<' "$3" counter drop
    fi
}

frame_drops() {
    ip netns exec "$1" nft list chain bridge "$2" in | { grep -o 'packets [0-9]*' || true; } | cut -d' ' -f2
}
