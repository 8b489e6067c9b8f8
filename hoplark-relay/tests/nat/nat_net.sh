#!/usr/bin/env bash
# A small internet of network namespaces for the real-NAT tests: an
# "internet" namespace holding the two relays (on its loopback) and routing
# between two homes; each home is a router namespace with nftables NAT in
# front of one machine (the phone's or the host's). The machines find the
# relays as relay-us.test and relay-eu.test through their own hosts files.
#
#   nat_net.sh check                            can this machine build it?
#   nat_net.sh up PREFIX PHONE_ROUTER HOST_ROUTER
#   nat_net.sh down PREFIX
#   nat_net.sh mapper PREFIX      the nftables tables the host router's
#                                 port-mapping service (miniupnpd) fills
#
# Routers: home (one mapping per inside address and port, answers only from
# where it sent), fullcone (the same mapping, open to everyone), symmetric (a
# new mapping per destination), v6 (IPv6 only: routed, no NAT, a stateful
# firewall). Both homes use the same inside addresses. A failed "up" removes
# everything it made. The routers' outside addresses look public (11.0.N.2):
# a port-mapping service refuses to map behind a reserved one, and nothing
# leaves the namespaces.
set -euo pipefail
export PATH="/usr/sbin:/sbin:$PATH"

names() { echo "$1-inet $1-prouter $1-hrouter $1-phone $1-host"; }

down() {
  local p=$1
  for n in $(names "$p"); do ip netns del "$n" 2>/dev/null || true; rm -rf "/etc/netns/$n"; done
}

check() {
  [ "$(id -u)" -eq 0 ] || { echo "not root"; return 1; }
  command -v ip >/dev/null || { echo "no ip command"; return 1; }
  command -v nft >/dev/null || { echo "no nft command"; return 1; }
  local probe="hlkprobe$$"
  ip netns add "$probe" 2>/dev/null || { echo "network namespaces cannot be made"; return 1; }
  if ! ip netns exec "$probe" nft -f - 2>/dev/null <<'NFT'
table ip probe {
  chain post { type nat hook postrouting priority 100; masquerade; }
}
NFT
  then
    ip netns del "$probe"
    echo "nftables NAT is not usable"
    return 1
  fi
  ip netns del "$probe"
}

# One home: router namespace $2 behind inet link $3 (1 or 2), machine $4.
home() {
  local p=$1 router=$2 i=$3 machine=$4 kind=$5
  ip -n "$p-inet" link add "w$i" type veth peer name wan netns "$router"
  ip -n "$router" link add lan type veth peer name eth0 netns "$machine"
  for n in "$router" "$machine"; do ip -n "$n" link set lo up; done
  ip -n "$p-inet" link set "w$i" up
  ip -n "$router" link set wan up
  ip -n "$router" link set lan up
  ip -n "$machine" link set eth0 up
  ip netns exec "$router" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  ip -n "$p-inet" addr add "11.0.$i.1/24" dev "w$i"
  ip -n "$router" addr add "11.0.$i.2/24" dev wan
  ip -n "$router" route add default via "11.0.$i.1"
  ip -n "$p-inet" -6 addr add "2001:db8:10$i::1/64" dev "w$i" nodad
  ip -n "$router" -6 addr add "2001:db8:10$i::2/64" dev wan nodad
  ip -n "$router" -6 route add default via "2001:db8:10$i::1"
  if [ "$kind" = v6 ]; then
    ip -n "$router" -6 addr add "2001:db8:$i::1/64" dev lan nodad
    ip -n "$machine" -6 addr add "2001:db8:$i::2/64" dev eth0 nodad
    ip -n "$machine" -6 route add default via "2001:db8:$i::1"
    ip -n "$p-inet" -6 route add "2001:db8:$i::/64" via "2001:db8:10$i::2"
    ip netns exec "$router" nft -f - <<'NFT'
table inet fw {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "lan" accept
  }
}
NFT
    return
  fi
  ip -n "$router" addr add 192.168.1.1/24 dev lan
  ip -n "$machine" addr add 192.168.1.2/24 dev eth0
  ip -n "$machine" route add default via 192.168.1.1
  local post="masquerade"
  [ "$kind" = symmetric ] && post="masquerade random"
  local pre=""
  [ "$kind" = fullcone ] && pre='iifname "wan" meta l4proto udp dnat to 192.168.1.2;'
  # Like a home router, it drops what comes from outside unasked: that also
  # keeps such a packet from taking the mapping an inside answer needs.
  ip netns exec "$router" nft -f - <<NFT
table ip nat {
  chain pre { type nat hook prerouting priority -100; $pre }
  chain post { type nat hook postrouting priority 100; oifname "wan" $post; }
}
table ip fw {
  chain input { type filter hook input priority 0; iifname "wan" ct state new drop; }
}
NFT
}

up() {
  local p=$1 phone_kind=$2 host_kind=$3
  trap 'down "$p"' ERR
  for n in $(names "$p"); do ip netns add "$n"; done
  ip -n "$p-inet" link set lo up
  ip -n "$p-inet" addr add 198.18.0.1/32 dev lo
  ip -n "$p-inet" addr add 198.18.0.2/32 dev lo
  ip -n "$p-inet" -6 addr add 2001:db8:ff::1/128 dev lo nodad
  ip -n "$p-inet" -6 addr add 2001:db8:ff::2/128 dev lo nodad
  ip netns exec "$p-inet" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  home "$p" "$p-prouter" 1 "$p-phone" "$phone_kind"
  home "$p" "$p-hrouter" 2 "$p-host" "$host_kind"
  for pair in "phone:$phone_kind" "host:$host_kind"; do
    local n="$p-${pair%%:*}" kind="${pair#*:}"
    mkdir -p "/etc/netns/$n"
    if [ "$kind" = v6 ]; then
      printf '2001:db8:ff::1 relay-us.test\n2001:db8:ff::2 relay-eu.test\n' >"/etc/netns/$n/hosts"
    else
      printf '198.18.0.1 relay-us.test\n198.18.0.2 relay-eu.test\n' >"/etc/netns/$n/hosts"
    fi
  done
  trap - ERR
}

# The host router's tables for miniupnpd (its nftables build adds and
# deletes rules in them, and creates none): forwarding stays open as before,
# each chain jumps to the service's own.
mapper() {
  ip netns exec "$1-hrouter" nft -f - <<'NFT'
table inet miniupnpd {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
NFT
}

case "${1:-}" in
  check) check ;;
  mapper) mapper "$2" ;;
  up) up "$2" "$3" "$4" ;;
  down) down "$2" ;;
  *) echo "usage: nat_net.sh check | up PREFIX PHONE_ROUTER HOST_ROUTER | down PREFIX | mapper PREFIX" >&2; exit 2 ;;
esac
