#!/usr/bin/env bash
# fetch_mime_corpora.sh - the two collections of real messages that the MIME
# oracle and walk tests read, fetched from Debian's archive into a build tree
# (nothing of them is kept in the source tree).
#
#   fetch_mime_corpora.sh DIR
#
# fills DIR with
#   DIR/python/msg_*.txt        the email package's test messages
#                               (libpython3.11-testsuite, .../test_email/data)
#   DIR/enmime/mail/*.raw       enmime's test messages
#   DIR/enmime/low-quality/*.raw  (golang-github-jhillyerd-enmime-dev,
#   DIR/enmime/parts/*.raw        .../enmime/testdata)
#   DIR/debs/*.deb              the packages as downloaded (the cache)
#   DIR/complete                the package versions; written last
#
# Each package is fetched with "apt-get download", which needs no root once
# the package lists are in place (scripts/setup-packages updates them), and
# unpacked with dpkg-deb (its -x archive, read for
# the message folders alone).  A run finds what an earlier one left: with
# DIR/complete present it does nothing, and a package already in DIR/debs or
# in apt's own archive cache is not downloaded again.  Any failure exits 1
# with a line on standard error saying which package and why: no candidate
# in the package lists (run apt-get update), or no network (the archive
# could not be reached), or a package that holds fewer messages than the
# tests count on.
set -euo pipefail

die() { echo "fetch_mime_corpora: $*" >&2; exit 1; }

[ $# -eq 1 ] || die "usage: fetch_mime_corpora.sh DIR"
dir=$1
[ -f "$dir/complete" ] && [ -d "$dir/python" ] && [ -d "$dir/enmime" ] && exit 0

python_pkg=libpython3.11-testsuite
enmime_pkg=golang-github-jhillyerd-enmime-dev
python_data=usr/lib/python3.11/test/test_email/data
enmime_data=usr/share/gocode/src/github.com/jhillyerd/enmime/testdata

for tool in apt-get apt-cache dpkg-deb; do
  command -v "$tool" >/dev/null || die "$tool is not installed (a Debian system is needed)"
done
mkdir -p "$dir/debs"

# The candidate version of package $1 in the package lists, or nothing.
candidate() {
  apt-cache policy "$1" 2>/dev/null | awk '$1 == "Candidate:" && $2 != "(none)" { print $2 }'
}

# The newest .deb of package $1 in folder $2, or nothing.
cached() {
  local f newest=
  for f in "$2/$1"_*.deb; do
    if [ -s "$f" ] && { [ -z "$newest" ] || [ "$f" -nt "$newest" ]; }; then newest=$f; fi
  done
  echo "$newest"
}

# Brings a .deb of package $1 into $dir/debs and prints its path.
fetch() {
  local pkg=$1 file out
  file=$(cached "$pkg" "$dir/debs")
  if [ -z "$file" ] && file=$(cached "$pkg" /var/cache/apt/archives) && [ -n "$file" ]; then
    cp "$file" "$dir/debs/"
    file=$dir/debs/$(basename "$file")
  fi
  if [ -z "$file" ]; then
    # As root apt would hand the download to its own account, which cannot
    # write here; a dead network is given up on in bounded time.
    local opts=(-q -o Acquire::Retries=1 -o Acquire::http::Timeout=20)
    [ "$(id -u)" -ne 0 ] || opts+=(-o APT::Sandbox::User=root)
    if ! out=$(cd "$dir/debs" && apt-get download "${opts[@]}" "$pkg" 2>&1); then
      [ -n "$(candidate "$pkg")" ] ||
        die "$pkg: no candidate in the package lists; run 'apt-get update' (scripts/setup-packages does, as root)"
      local why
      why=$(grep -E '^E:' <<<"$out" | head -1)
      if grep -qiE 'resolv|could not connect|unreachable|network|timed out|connection failed' <<<"$out"; then
        die "$pkg: cannot download: no network (the Debian archive could not be reached): $why"
      fi
      die "$pkg: apt-get download failed (package lists out of date? run 'apt-get update'): ${why:-$(tail -1 <<<"$out")}"
    fi
    file=$(cached "$pkg" "$dir/debs")
  fi
  if [ -z "$file" ]; then die "$pkg: apt-get download left no package file in $dir/debs"; fi
  echo "$file"
}

# Unpacks package file $1 and copies the messages of folder $2 inside it that
# match pattern $3 into $4; fails unless at least $5 were found.
unpack() {
  local deb=$1 from=$2 pattern=$3 to=$4 want=$5 tmp n
  tmp=$(mktemp -d "$dir/unpack.XXXXXX")
  # dpkg-deb -x's archive, unpacked for the one folder only (the Python
  # package is large).
  if ! dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$tmp" --wildcards "./$from/$pattern" 2>/dev/null; then
    rm -rf "$tmp"
    die "$(basename "$deb"): unpacking $from failed"
  fi
  rm -rf "$to"
  mkdir -p "$to"
  find "$tmp/$from" -maxdepth 1 -type f -name "$pattern" -exec cp {} "$to/" \; 2>/dev/null || true
  rm -rf "$tmp"
  n=$(find "$to" -type f | wc -l)
  [ "$n" -ge "$want" ] || die "$(basename "$deb"): $n messages under $from, expected $want"
}

python_deb=$(fetch "$python_pkg")
enmime_deb=$(fetch "$enmime_pkg")
rm -f "$dir/complete"
unpack "$python_deb" "$python_data" 'msg_*.txt' "$dir/python" 47
for folder in mail low-quality parts; do
  unpack "$enmime_deb" "$enmime_data/$folder" '*.raw' "$dir/enmime/$folder" 1
done
n=$(find "$dir/enmime" -type f | wc -l)
[ "$n" -ge 79 ] || die "$(basename "$enmime_deb"): $n messages in mail, low-quality and parts, expected 79"
for deb in "$python_deb" "$enmime_deb"; do
  # shellcheck disable=SC2016 # dpkg-deb's own ${field} syntax
  dpkg-deb -W --showformat='${Package} ${Version}\n' "$deb"
done >"$dir/complete"
