#!/usr/bin/env bash
# Makes the stand-in's test certificates into the given folder (made when missing):
#   ca.pem                 the test CA that the tests trust
#   server.pem/.key        signed by it, for localhost, 127.0.0.1, ::1 and api.veridane.test
#   rogue-ca.pem           a CA nobody trusts
#   rogue-server.pem/.key  signed by the rogue CA, for the same names
# Running it again on a folder that holds a complete set changes nothing.
set -euo pipefail

dir=${1:?usage: make-certs.sh FOLDER}
mkdir -p "$dir"
cd "$dir"
[ -f .complete ] && exit 0

exec 9>.lock
flock 9
[ -f .complete ] && exit 0

names="DNS:localhost,IP:127.0.0.1,IP:::1,DNS:api.veridane.test"

make_ca() {
  local name=$1 subject=$2
  openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 30 \
    -keyout "$name.key" -out "$name.pem" -subj "/CN=$subject" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" 2>/dev/null
}

make_server() {
  local name=$1 ca=$2
  openssl req -newkey rsa:2048 -sha256 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=localhost" 2>/dev/null
  cat > "$name.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$names
authorityKeyIdentifier=keyid
subjectKeyIdentifier=hash
EXT
  openssl x509 -req -in "$name.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial -sha256 \
    -days 29 -extfile "$name.ext" -out "$name.cert" 2>/dev/null
  cat "$name.cert" "$ca.pem" > "$name.pem"
  rm -f "$name.csr" "$name.ext" "$name.cert"
}

make_ca ca "Veridane Test CA"
make_server server ca
make_ca rogue-ca "Rogue Test CA"
make_server rogue-server rogue-ca
touch .complete
