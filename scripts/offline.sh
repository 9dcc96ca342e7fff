#!/usr/bin/env bash
# Runs a command (the tests) in a network namespace of its own that has only loopback, so nothing a
# test sends can leave the machine, and fails when anything in it tried to send to an address off
# the machine: in such a namespace every such datagram or connection finds no route, and the
# kernel counts it (OutNoRoutes). Name lookups go to loopback too (a resolver file of the
# namespace's own): the browser's own background lookups find no server instead of counting as
# sends. Where namespaces cannot be made, says so and runs the command on the machine's own
# network.
#
#   bash scripts/offline.sh <command> [arguments...]
set -euo pipefail

if [[ "${QUILLON_OFFLINE:-}" != inside ]]; then
  ns=()
  if unshare -nm true 2>/dev/null; then
    ns=(unshare -nm)
  elif unshare -rnm true 2>/dev/null; then
    ns=(unshare -rnm)
  fi
  if ((${#ns[@]} == 0)); then
    echo "offline.sh: network namespaces are not available here; the tests run on this machine's network." >&2
    exec "$@"
  fi
  QUILLON_OFFLINE=inside exec "${ns[@]}" bash "$0" "$@"
fi

ip link set lo up
# The browser asks whether IPv6 reaches the internet by connecting a UDP socket (which sends
# nothing) to a public resolver's address: that address is unreachable here without counting.
ip -6 route add unreachable 2001:4860:4860::8888/128 2>/dev/null || true
# The documentation ranges (RFC 5737) exist nowhere: tests use them for an address off every
# subnet, and asking the route to one (a connect, which sends nothing) is not counted.
for range in 192.0.2.0/24 198.51.100.0/24 203.0.113.0/24; do
  ip route add unreachable "$range" 2>/dev/null || true
done
resolver=$(mktemp)
echo "nameserver 127.0.0.1" >"$resolver"
mount --bind "$resolver" /etc/resolv.conf 2>/dev/null ||
  echo "offline.sh: name lookups use the machine's resolver file (it could not be replaced here)." >&2

# Counters of sends that found no route, IPv4 and IPv6, in this namespace.
no_routes() {
  awk '/^Ip: / { if (!h) { for (i = 1; i <= NF; i++) col[$i] = i; h = 1 } else v4 = $col["OutNoRoutes"] }
       END { print v4 + 0 }' /proc/net/snmp
  awk '$1 == "Ip6OutNoRoutes" { print $2 } END { if (NR == 0) print 0 }' /proc/net/snmp6 2>/dev/null | head -1
}
read -r -d '' before < <(no_routes | paste -sd' ') || true

status=0
"$@" || status=$?

read -r -d '' after < <(no_routes | paste -sd' ') || true
read -r v4_before v6_before <<<"$before"
read -r v4_after v6_after <<<"$after"
off_machine=$(((v4_after - v4_before) + (v6_after - v6_before)))
if ((off_machine > 0)); then
  echo "offline.sh: the tests tried $off_machine time(s) to reach an address off this machine" \
    "(IPv4 $((v4_after - v4_before)), IPv6 $((v6_after - v6_before))); tests may only use loopback." >&2
  ((status != 0)) || status=3
else
  echo "offline.sh: nothing was sent off this machine."
fi
exit $status
