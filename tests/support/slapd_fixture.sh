#!/usr/bin/env bash
# slapd_fixture.sh - the directory servers that the LDAP tests and the LDAP
# benchmark read: two instances of Debian's slapd on 127.0.0.1, loaded with
# site-a's directory (tests/fixtures/site-a/ldap).
#
#   slapd_fixture.sh start STATE   makes a scratch directory, starts both
#                                  instances and writes STATE
#   slapd_fixture.sh stop STATE    stops the instances by pid and removes
#                                  the scratch directory and STATE
#
# The "tls" instance offers StartTLS with a certificate made here by
# "openssl req -x509" for the IP address 127.0.0.1; the "plain" instance has
# no TLS at all.  Both use back_mdb, Debian's core, cosine, inetorgperson,
# nis, misc and dyngroup schemas and site-a's test schema; the data is
# site-a.ldif, loaded by slapadd (one mdb database per suffix).  The ACL
# shows ou=private,o=site-a only to the service account of
# option_ldap.dat, and on the TLS instance only over TLS.  Both instances
# carry the monitor database (cn=Monitor, readable by all), whose
# cn=Bind,cn=Operations,cn=Monitor counts the binds served.  As root, slapd runs as the
# unprivileged account of Debian's package (openldap); otherwise as the
# caller.  An instance counts as ready when "ldapsearch -x -s base" on its
# port answers; the script waits for that, bounded in time.
#
# STATE holds shell assignments: SLAPD_DIR, SLAPD_TLS_PORT,
# SLAPD_PLAIN_PORT, SLAPD_CA_FILE (the certificate, which is its own CA),
# SLAPD_WRONG_CA_FILE (another self-signed certificate), SLAPD_TLS_PID,
# SLAPD_PLAIN_PID; or SLAPD_UNAVAILABLE with the reason when slapd or
# ldapsearch is not installed (then "start" exits 0 unless CI=true).
# With SLAPD_SECURITY set (say "simple_bind=128"), both instances carry it
# as their "security" line.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
data=$here/../fixtures/site-a/ldap
schemas=/etc/ldap/schema
run_as=openldap
suffixes=("o=site-a" "dc=site-a,dc=example")
deadline_s=10

die() { echo "slapd_fixture: $*" >&2; exit 1; }

find_tool() {
  local t
  for t in "$(command -v "$1" 2>/dev/null || true)" "/usr/sbin/$1" "/usr/bin/$1"; do
    [ -n "$t" ] && [ -x "$t" ] && { echo "$t"; return 0; }
  done
  return 1
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Polls "ldapsearch -s base" on port $1 until it answers or slapd (pid file
# $2) is gone or the deadline passes.
wait_ready() {
  local port=$1 pidfile=$2 end=$((SECONDS + deadline_s))
  while [ $SECONDS -lt $end ]; do
    # Ready only when this instance wrote its pid file and lives: an answer
    # on the port alone may come from another test's server that took the
    # port between the choice and the bind.
    if [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile" 2>/dev/null)" 2>/dev/null &&
       LDAPNOINIT=1 "$ldapsearch" -x -H "ldap://127.0.0.1:$port" -s base -b "" -l 1 \
         namingContexts >/dev/null 2>&1 && [ -s "$pidfile" ]; then
      return 0
    fi
    if [ -s "$pidfile" ] && ! kill -0 "$(cat "$pidfile")" 2>/dev/null; then
      return 1
    fi
    sleep 0.02
  done
  return 1
}

# The LDIF records (read from standard input) whose DN lies under the
# suffix $1; each suffix has a database of its own.
entries_under() {
  awk -v suffix="$1" 'BEGIN { RS = ""; ORS = "\n\n" }
    { dn = ""
      n = split($0, lines, "\n")
      for (i = 1; i <= n; i++) if (lines[i] ~ /^dn: /) { dn = substr(lines[i], 5); break }
      if (dn != "" && (dn == suffix || substr(dn, length(dn) - length(suffix)) == "," suffix)) print }'
}

# Writes the slapd.conf of instance directory $1; $2 is "tls" or "plain".
write_config() {
  local inst=$1 kind=$2 s n private_ssf=
  # On the TLS instance the private lists show only over TLS, so a search
  # that went out in clear shows.
  [ "$kind" = tls ] && private_ssf=tls_ssf=1
  {
    for s in core cosine inetorgperson nis misc dyngroup; do
      echo "include $schemas/$s.schema"
    done
    echo "include $data/vorl-test.schema"
    cat <<EOF
pidfile $inst/slapd.pid
argsfile $inst/slapd.args
loglevel none
modulepath /usr/lib/ldap
moduleload back_mdb
EOF
    # A caller may demand security factors of both instances (slapd's
    # "security" directive), as a directory refusing binds in clear does.
    [ -z "${SLAPD_SECURITY:-}" ] || echo "security $SLAPD_SECURITY"
    if [ "$kind" = tls ]; then
      cat <<EOF
TLSCertificateFile $dir/cert.pem
TLSCertificateKeyFile $dir/key.pem
EOF
    fi
    cat <<EOF
access to attrs=userPassword
  by anonymous auth
  by * none
access to dn.subtree="ou=private,o=site-a"
  by dn.exact="cn=vorl,ou=services,dc=site-a,dc=example" $private_ssf read
  by * none
access to dn.subtree="ou=hidden,ou=accounts,o=site-a"
  by dn.exact="cn=vorl,ou=services,dc=site-a,dc=example" read
  by anonymous auth
  by * none
access to *
  by * read
EOF
    # The monitor counts the operations each instance served (binds among
    # them), so a test can see how often a connection was bound.
    echo "database monitor"
    for n in "${!suffixes[@]}"; do
      cat <<EOF
database mdb
maxsize 33554432
suffix "${suffixes[$n]}"
directory $inst/db/$n
EOF
    done
  } >"$inst/slapd.conf"
}

# Prepares instance $1 ("tls" or "plain"), starts it on a free port (a few
# tries, in case another process takes the port first) and sets
# started_port and started_pid.
start_instance() {
  local kind=$1 inst=$dir/$1 port _
  for n in "${!suffixes[@]}"; do mkdir -p "$inst/db/$n"; done
  write_config "$inst" "$kind"
  for n in "${!suffixes[@]}"; do
    entries_under "${suffixes[$n]}" <"$data/site-a.ldif" >"$inst/db/$n.ldif"
    "$slapd_bin" -T add -f "$inst/slapd.conf" -q -b "${suffixes[$n]}" -l "$inst/db/$n.ldif" \
      >"$inst/slapadd.log" 2>&1 || die "slapadd failed for $kind: $(cat "$inst/slapadd.log")"
  done
  [ -z "$user_args" ] || chown -R "$run_as:" "$dir"
  for _ in 1 2 3; do
    port=$(free_port)
    rm -f "$inst/slapd.pid"
    # shellcheck disable=SC2086
    "$slapd_bin" -f "$inst/slapd.conf" -h "ldap://127.0.0.1:$port/" $user_args \
      </dev/null >"$inst/slapd.log" 2>&1 || continue
    if wait_ready "$port" "$inst/slapd.pid" && started_pid=$(cat "$inst/slapd.pid" 2>/dev/null); then
      started_port=$port
      return 0
    fi
    [ -s "$inst/slapd.pid" ] && stop_pids "$(cat "$inst/slapd.pid")"
  done
  die "slapd ($kind) did not become ready: $(cat "$inst/slapd.log")"
}

# Makes a self-signed certificate for 127.0.0.1: key $1, certificate $2.
make_certificate() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/O=vorl test/CN=$3" -addext "subjectAltName=IP:127.0.0.1" \
    -keyout "$1" -out "$2" >/dev/null 2>&1 || die "openssl req failed"
}

# SIGTERM to every pid given, then SIGKILL to those that have not gone
# within the deadline.
stop_pids() {
  local pid left end=$((SECONDS + deadline_s))
  for pid in "$@"; do kill "$pid" 2>/dev/null || true; done
  while :; do
    left=
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null && left="$left $pid"; done
    [ -n "$left" ] || return 0
    if [ $SECONDS -ge $end ]; then
      # shellcheck disable=SC2086
      kill -KILL $left 2>/dev/null || true
      return 0
    fi
    sleep 0.02
  done
}

start() {
  state=$1
  # Servers that an earlier start left (a repeated or interrupted run) go
  # first, so none is lost track of.
  stop "$state"
  mkdir -p "$(dirname "$state")"
  slapd_bin=$(find_tool slapd) || slapd_bin=
  ldapsearch=$(find_tool ldapsearch) || ldapsearch=
  if [ -z "$slapd_bin" ] || [ -z "$ldapsearch" ]; then
    echo "SLAPD_UNAVAILABLE='slapd and ldap-utils (Debian) are not installed'" >"$state"
    echo "slapd_fixture: slapd or ldapsearch is not installed" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 0
  fi
  user_args=
  if [ "$(id -u)" -eq 0 ]; then
    id "$run_as" >/dev/null 2>&1 || die "the account $run_as (Debian's slapd package) is missing"
    user_args="-u $run_as -g $(id -gn "$run_as")"
  fi
  dir=$(mktemp -d /tmp/vorl-slapd.XXXXXX)
  chmod 755 "$dir"
  # Whatever fails from here on stops what was started and removes it all.
  trap 'stop "$state"' EXIT
  # The state file names the directory at once, so "stop" cleans up after
  # a start that fails half-way.
  echo "SLAPD_DIR=$dir" >"$state"
  make_certificate "$dir/key.pem" "$dir/cert.pem" 127.0.0.1
  make_certificate "$dir/wrong-key.pem" "$dir/wrong-ca.pem" "not this server"
  local tls_port plain_port
  start_instance tls
  tls_port=$started_port
  echo "SLAPD_TLS_PID=$started_pid" >>"$state"
  start_instance plain
  plain_port=$started_port
  cat >>"$state" <<EOF
SLAPD_PLAIN_PID=$started_pid
SLAPD_TLS_PORT=$tls_port
SLAPD_PLAIN_PORT=$plain_port
SLAPD_CA_FILE=$dir/cert.pem
SLAPD_WRONG_CA_FILE=$dir/wrong-ca.pem
EOF
  trap - EXIT
}

stop() {
  local state=$1 SLAPD_DIR='' SLAPD_TLS_PID='' SLAPD_PLAIN_PID=
  [ -f "$state" ] || return 0
  # shellcheck disable=SC1090
  . "$state"
  # shellcheck disable=SC2086
  stop_pids $SLAPD_TLS_PID $SLAPD_PLAIN_PID
  case "$SLAPD_DIR" in
    /tmp/vorl-slapd.*) rm -rf "$SLAPD_DIR" ;;
  esac
  rm -f "$state"
}

case "${1:-}" in
  start) [ $# -eq 2 ] || die "usage: $0 start STATE"; start "$2" ;;
  stop) [ $# -eq 2 ] || die "usage: $0 stop STATE"; stop "$2" ;;
  *) die "usage: $0 start|stop STATE" ;;
esac
