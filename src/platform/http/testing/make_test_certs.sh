#!/usr/bin/env bash
# Makes the certificates the TLS tests use, into the directory given:
#   ca.pem ca.key            root CA
#   inter.pem inter.key      intermediate CA under the root
#   server.pem server.key    localhost / 127.0.0.1, from the root
#   client.pem client.key    CN=builder-1, O=builders, O=admins, client-auth usage
#   noeku.pem noeku.key      CN=no-usage, server-auth usage only
#   nocn.pem nocn.key        O=builders only, client-auth usage
#   expired.pem expired.key  CN=expired, valid in 2020 only
#   leaf_inter.pem leaf_inter.key  CN=via-intermediate, from the intermediate
#   other_ca.pem other.pem other.key  another CA and a client of it
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

ca() { # name subject [issuer]
  key "$1.key"
  if [ $# -eq 2 ]; then
    openssl req -x509 -new -key "$1.key" -subj "$2" -days 3650 -out "$1.pem" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  else
    openssl req -new -key "$1.key" -subj "$2" -out "$1.csr"
    printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 3650 \
      -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  fi
}

leaf() { # name subject issuer extensions
  key "$1.key"
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr"
  printf '%b' "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 825 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}

client_ext='basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n'

ca ca "/CN=Kivo Test Root"
ca inter "/CN=Kivo Test Intermediate" ca
ca other_ca "/CN=Other Test Root"
leaf server "/CN=localhost" ca \
  'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n'
leaf client "/O=builders/O=admins/CN=builder-1" ca "$client_ext"
leaf noeku "/CN=no-usage" ca \
  'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n'
leaf nocn "/O=builders" ca "$client_ext"
leaf leaf_inter "/O=builders/CN=via-intermediate" inter "$client_ext"
leaf other "/CN=outsider" other_ca "$client_ext"
cat leaf_inter.pem inter.pem > leaf_inter_chain.pem

# Expired: signed with fixed dates through a throw-away CA database.
key expired.key
openssl req -new -key expired.key -subj "/CN=expired" -out expired.csr
mkdir -p db && : > db/index.txt && echo 01 > db/serial
cat > db/ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = db/index.txt
serial = db/serial
new_certs_dir = db
default_md = sha256
policy = any
copy_extensions = none
x509_extensions = client
[any]
commonName = supplied
[client]
basicConstraints = CA:FALSE
extendedKeyUsage = clientAuth
CNF
openssl ca -batch -config db/ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr \
  -startdate 20200101000000Z -enddate 20200102000000Z -out expired.pem 2>/dev/null
rm -f ./*.csr ./*.ext ./*.srl
