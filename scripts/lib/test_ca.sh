#!/usr/bin/env bash
# Makes the certificates of a test HTTPS server in FOLDER with openssl, for
# the end-to-end tests and the network benchmark (never for a real server):
#
#   ca.pem                         a test certificate authority (the launcher is told to trust it)
#   server.pem, server.key         127.0.0.1 and localhost, signed by ca.pem
#   other-host.pem, other-host.key another host name only (other.example), signed by ca.pem
#   stranger.pem, stranger.key     127.0.0.1, signed by an authority nobody trusts
#
# Usage: test_ca.sh FOLDER      (FOLDER is created; existing files are replaced)
set -euo pipefail

folder=$1
mkdir -p "$folder"
cd "$folder"

# Quiet unless something fails.
run() {
  if ! "$@" >openssl.log 2>&1; then
    cat openssl.log >&2
    exit 1
  fi
}

authority() {  # NAME SUBJECT
  run openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
    -subj "$2" -keyout "$1.key" -out "$1.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}

server() {  # NAME AUTHORITY SUBJECT-ALT-NAMES
  run openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$1" \
    -keyout "$1.key" -out "$1.csr"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" >"$1.ext"
  run openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 30 \
    -extfile "$1.ext" -out "$1.pem"
  rm -f "$1.csr" "$1.ext"
}

authority ca "/CN=Brevarn test authority"
authority stranger-ca "/CN=Unknown test authority"
server server ca "IP:127.0.0.1,DNS:localhost"
server other-host ca "DNS:other.example"
server stranger stranger-ca "IP:127.0.0.1,DNS:localhost"
rm -f openssl.log ./*.srl
