#!/usr/bin/env bash
# A minimal client for trying a server: it logs in, joins a network, prints
# what the server sends during a few seconds (the handshake answer, the
# client list, the networks list, text messages) and leaves. It sends no
# sound. Needs bash and coreutils only (it connects through bash's /dev/tcp).
#
#   sample/zav-client.sh [network [callsign [e-mail]]]
#
# Defaults: network Lobby, callsign ME, e-mail me@example.org. The
# environment may set ZAV_HOST (127.0.0.1), ZAV_PORT (10024) and ZAV_WAIT
# (seconds to listen, 3). Two clients with the same e-mail address on one
# network are refused as duplicates: give each its own.
set -euo pipefail
export LC_ALL=C

net=${1:-Lobby}
call=${2:-ME}
email=${3:-me@example.org}
host=${ZAV_HOST:-127.0.0.1}
port=${ZAV_PORT:-10024}
wait=${ZAV_WAIT:-3}

raw=$(mktemp)
trap 'rm -f "$raw"' EXIT

if ! exec 3<>"/dev/tcp/$host/$port"; then
  echo "cannot connect to $host:$port (is the server running?)" >&2
  exit 1
fi
# The handshake: one line of tags. In STANDALONE mode any password does;
# VX is the protocol version the client speaks.
printf 'CT:<EA>%s</EA> <VX>2014004</VX> <PW>secret</PW> <ON>%s</ON> <BC>PC Only</BC> <CT>Town</CT> <NN>Land</NN> <NT>%s</NT>\r\n' \
  "$email" "$call" "$net" >&3
timeout "$wait" cat <&3 >"$raw" || true
exec 3<&-

# After its two answer lines the server sends messages that each begin with
# one kind byte; the ones shown here are line-based: 0x03 client list (two
# position bytes, the count), 0x05 networks list ("0", the count), 0x04 text
# message ("3": sender, text, P or A). Keep-alive bytes and the position
# bytes are dropped with every NUL.
tag() { local v=${line#*<$1>}; printf '%s' "${v%%</$1>*}"; }
n=0 rest=0 kind=
texts=()
while IFS= read -r line || [ -n "$line" ]; do
  line=${line%$'\r'}
  n=$((n + 1))
  if [ "$n" -eq 1 ]; then
    echo "server protocol version: $line"
    continue
  fi
  if [ "$n" -eq 2 ]; then
    al=${line#*<AL>}
    al=${al%%</AL>*}
    echo "login answer: $al"
    echo "  $line"
    continue
  fi
  if [ "$rest" -gt 0 ]; then
    rest=$((rest - 1))
    case $kind in
      list)
        printf '  %-12s %s, %s, %s  ID %s\n' "$(tag ON)" "$(tag CT)" "$(tag NN)" "$(tag BC)" "$(tag ID)"
        ;;
      nets) echo "  $line" ;;
      text)
        texts+=("$line")
        if [ "$rest" -eq 0 ]; then echo "message from ${texts[0]}: ${texts[1]}"; fi
        ;;
    esac
    continue
  fi
  case $line in
    *$'\003'*)
      kind=list rest=${line##*[!0-9]}
      rest=$((10#$rest))
      echo "clients in the network: $rest"
      ;;
    *$'\005'0*)
      kind=nets rest=${line##*[!0-9]}
      rest=$((10#$rest))
      echo "networks: $rest"
      ;;
    *$'\004'3 | *$'\205'3)
      kind=text rest=3 texts=()
      ;;
  esac
done < <(tr -d '\000' <"$raw")

if [ "$n" -lt 2 ]; then
  echo "no answer from $host:$port" >&2
  exit 1
fi
