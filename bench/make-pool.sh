#!/usr/bin/env bash
# Writes bench/pool/: the real material that the store generator cycles
# through. Two throwaway issuers (RSA-2048 and ECDSA P-384) sign two leaves
# of each key kind (RSA-2048, RSA-4096, ECDSA P-256, ECDSA P-384); each
# leaf's .crt is a two-certificate chain, leaf then issuer, as an issuer
# hands it out. Nothing here protects anything. Run once; the pool is kept
# in the repository so that a start value always gives the same store.
set -euo pipefail
cd "$(dirname "$0")"
rm -rf pool
mkdir pool
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

key() {  # out, kind
  case $2 in
    rsa2048) openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:2048 ;;
    rsa4096) openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:4096 ;;
    p256) openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256 ;;
    p384) openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-384 ;;
  esac 2>/dev/null | openssl pkey -traditional -out "$1"
}

issuer() {  # name, kind
  key "$tmp/$1.key" "$2"
  openssl req -x509 -new -key "$tmp/$1.key" -days 3650 \
    -subj "/O=Bench Throwaway CA/CN=$1" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$tmp/$1.crt" 2>/dev/null
}

leaf() {  # name, kind, issuer
  key "pool/$1.key" "$2"
  openssl req -new -key "pool/$1.key" -subj "/CN=$1.example.org" \
    -out "$tmp/$1.csr" 2>/dev/null
  printf 'subjectAltName=DNS:%s.example.org,DNS:www.%s.example.org\n%s\n%s\n' \
    "$1" "$1" "extendedKeyUsage=serverAuth,clientAuth" \
    "keyUsage=critical,digitalSignature,keyEncipherment" >"$tmp/$1.ext"
  openssl x509 -req -in "$tmp/$1.csr" -CA "$tmp/$3.crt" -CAkey "$tmp/$3.key" \
    -CAcreateserial -days 90 -extfile "$tmp/$1.ext" -out "$tmp/$1.crt" \
    2>/dev/null
  cat "$tmp/$1.crt" "$tmp/$3.crt" >"pool/$1.crt"
}

issuer issuer-rsa rsa2048
issuer issuer-ec p384
for n in 1 2; do
  leaf "rsa2048-$n" rsa2048 issuer-rsa
  leaf "rsa4096-$n" rsa4096 issuer-rsa
  leaf "p256-$n" p256 issuer-ec
  leaf "p384-$n" p384 issuer-ec
done
key pool/account.key p256
ls -l pool
