#!/usr/bin/env bash
# Makes a test certificate authority and, signed by it, a server and a client
# certificate for TLS on XCOMM connections (the demo and the tests use them):
#   DIR/server/{cacert,cert,key}.pem   ready to be quarvelin-sim's --tls-dir
#   DIR/client/{cacert,cert,key}.pem   ready to copy into <base>/QUARVELIN/
# Keys are RSA 2048 (TLS 1.2's AES256-SHA256 needs RSA) and readable by their
# owner only; certificates are valid for DAYS days (default 30).
# Usage: scripts/make-certs.sh DIR [DAYS]
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 DIR [DAYS]" >&2
  exit 2
fi
DIR="$1"
DAYS="${2:-30}"
command -v openssl >/dev/null || { echo "$0: the openssl program is needed" >&2; exit 1; }

umask 077
mkdir -p "$DIR/ca" "$DIR/server" "$DIR/client"
CA="$DIR/ca"
quiet() { "$@" >/dev/null 2>&1 || { echo "$0: failed: $*" >&2; exit 1; }; }

quiet openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days "$DAYS" \
  -subj "/O=QUARVELIN test/CN=QUARVELIN test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$CA/key.pem" -out "$CA/cacert.pem"

# leaf NAME CN EXTENDED-USAGE
leaf() {
  local out="$DIR/$1"
  quiet openssl req -newkey rsa:2048 -nodes -sha256 -subj "/O=QUARVELIN test/CN=$2" \
    -keyout "$out/key.pem" -out "$out/req.pem"
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=%s\n' \
    "$3" >"$out/ext.cnf"
  quiet openssl x509 -req -in "$out/req.pem" -CA "$CA/cacert.pem" -CAkey "$CA/key.pem" \
    -CAcreateserial -days "$DAYS" -sha256 -extfile "$out/ext.cnf" -out "$out/cert.pem"
  rm -f "$out/req.pem" "$out/ext.cnf"
  cp "$CA/cacert.pem" "$out/cacert.pem"
  chmod 600 "$out/key.pem"
  chmod 644 "$out/cert.pem" "$out/cacert.pem"
}
leaf server quarvelin-sim serverAuth
leaf client quarvelin-plugin clientAuth
echo "certificates in $DIR/server and $DIR/client (CA in $DIR/ca)"
