#!/bin/sh
# demo_service.sh - the demo's conversion service command: run by the
# streaming converter for a part whose service is "upper", it reads the
# part (its content header lines, an empty line, the body) from
# $INPUT_FILE and writes the part that replaces it to $OUTPUT_FILE: a
# plain-text header naming the service and the envelope recipients (from
# the X-Envelope-to line in $INFO_FILE), then the body in upper case.
# Usage: demo_service.sh NAME
set -eu
name=${1:-service}
to=$(sed -n 's/^x-envelope-to: *//Ip' "$INFO_FILE" | head -n 1)
{
  printf 'Content-type: text/plain; charset=us-ascii\n'
  printf 'Content-description: upper-cased by the service %s for %s\n\n' "$name" "${to:-(no recipients)}"
  awk 'body { print } /^$/ { body = 1 }' "$INPUT_FILE" | tr '[:lower:]' '[:upper:]'
} > "$OUTPUT_FILE"
