#!/usr/bin/env bash
# socat_peer.sh - the byte-level second job controller peer: Debian's socat
# listening on 127.0.0.1 for one connection.
#
#   socat_peer.sh PORTFILE RECEIVED REPLIES
#
# socat listens on a port the system picks; once it listens, the port is
# written to PORTFILE (through PORTFILE.tmp and a rename, so a reader never
# sees half of it).  On the one connection it takes, the bytes of the file
# REPLIES are sent at once, raw (e.g. "h\nA\nEXTRA\n"), and every byte
# received is appended to RECEIVED unchanged.  It ends when the client
# closes, on SIGTERM, or after 120 seconds.  A client that takes nothing
# past a reply's line feed leaves the later replies unread: the test sees
# which of them each exchange was given.
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 PORTFILE RECEIVED REPLIES" >&2
  exit 2
fi
portfile=$1
export SOCAT_PEER_RECEIVED=$2 SOCAT_PEER_REPLIES=$3
: >>"$SOCAT_PEER_RECEIVED"
log=$(mktemp)
# The shell command holds no ":" "," or "!!" (socat's own separators): the
# two files come through the environment.
timeout 120 socat -d -d TCP-LISTEN:0,bind=127.0.0.1,reuseaddr \
  SYSTEM:'cat -- "$SOCAT_PEER_REPLIES"; exec cat >>"$SOCAT_PEER_RECEIVED"' 2>"$log" &
pid=$!
trap 'kill "$pid" 2>/dev/null; rm -f "$log"' EXIT
trap 'exit 0' TERM
port=
while [ -z "$port" ]; do
  port=$(sed -n 's/.* listening on AF=2 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$log" | head -n 1)
  if [ -z "$port" ]; then
    if ! kill -0 "$pid" 2>/dev/null; then
      cat "$log" >&2
      exit 1
    fi
    sleep 0.01
  fi
done
echo "$port" >"$portfile.tmp"
mv "$portfile.tmp" "$portfile"
wait "$pid"
