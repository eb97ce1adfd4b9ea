#!/usr/bin/env bash
# Serves the files that certlift ($1) exports with a real TLS server and
# completes a verified handshake with each. Makes an issuer and, signed by
# it, a certificate for an RSA key and one for an ECDSA key, keeps each in a
# store as an ACME client does (the certificate followed by its issuer, and
# the key, as base64 of the PEM text), exports them, and has `openssl
# s_server` serve each .crt and .key on 127.0.0.1 while `openssl s_client`,
# trusting only the issuer, checks the chain and the host name. The same
# handshake with mangled files must fail. Exits 77 (skipped) without openssl.
# All keys are made on the spot and thrown away.
set -euo pipefail
certlift=$(realpath "$1")
if ! command -v openssl >/dev/null; then
  echo "openssl is not installed"
  exit 77
fi
work=$(mktemp -d)
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

quiet() { "$@" >openssl.log 2>&1 || { cat openssl.log; exit 1; }; }
quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -days 2 -subj "/CN=certlift test issuer" -keyout issuer.key -out issuer.crt \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
entries=
for kind in rsa ecdsa; do
  host=$kind.certlift.test
  case $kind in
    rsa) keyopts=(-newkey rsa:2048) ;;
    ecdsa) keyopts=(-newkey ec -pkeyopt ec_paramgen_curve:P-256) ;;
  esac
  quiet openssl req -new "${keyopts[@]}" -nodes -subj "/CN=$host" \
    -keyout "$kind.key" -out "$kind.csr"
  printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' "$host" >ext
  quiet openssl x509 -req -in "$kind.csr" -CA issuer.crt -CAkey issuer.key \
    -set_serial "0x$(openssl rand -hex 8)" -days 2 -extfile ext -out "$kind.crt"
  cat "$kind.crt" issuer.crt >"$kind.chain"
  entries+=${entries:+,}$(printf '{"domain":{"main":"%s","sans":["www.%s"]},"certificate":"%s","key":"%s","Store":"default"}' \
    "$host" "$host" "$(base64 -w0 "$kind.chain")" "$(base64 -w0 "$kind.key")")
done
printf '{"myresolver":{"Account":null,"Certificates":[%s]}}' "$entries" >acme.json

mkdir out
(cd out && "$certlift" -acme ../acme.json) >certlift.log || {
  echo "certlift failed:"
  cat certlift.log
  exit 1
}
if [[ -s certlift.log ]]; then
  echo "certlift logged:"
  cat certlift.log
  exit 1
fi

# Serves CRT and KEY for one handshake in which the client asks for HOST;
# succeeds when the handshake completes and the chain and name verify, and
# otherwise says why in `why`.
handshake() {
  local crt=$1 key=$2 host=$3 port='' status=0 _
  why=
  # The chain is built from the .crt alone: the issuer must be in it.
  timeout 20 openssl s_server -accept 127.0.0.1:0 -naccept 1 -www \
    -cert "$crt" -key "$key" -build_chain -chainCAfile "$crt" \
    >server.log 2>&1 </dev/null &
  server=$!
  for _ in $(seq 200); do
    port=$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\)$/\1/p' server.log)
    [[ -n $port ]] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.05
  done
  if [[ -n $port ]]; then
    timeout 10 openssl s_client -connect "127.0.0.1:$port" -CAfile issuer.crt \
      -verify_return_error -servername "$host" -verify_hostname "$host" \
      -showcerts </dev/null >client.log 2>&1 || status=$?
  fi
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=
  if [[ -z $port ]]; then
    why="no server: $(grep -v '^Using' server.log | head -n 2 | tr '\n' ' ')"
  elif ((status != 0)) || ! grep -q '^Verification: OK$' client.log; then
    why="s_client status $status: $(grep -i error client.log | head -n 2 | tr '\n' ' ')"
  elif ! grep -q '^ 1 s:CN = certlift test issuer$' client.log; then
    why="the server did not send the issuer"
  fi
  [[ -z $why ]]
}

# Turns the PEM file $1 into DER, changes its byte at offset $2 (counted
# from the end when negative) and writes it as PEM with the label $3.
mangle() {
  local der=$work/mangle.der size offset byte
  openssl base64 -d -in <(sed '/^-----/d' "$1") -out "$der"
  size=$(stat -c %s "$der")
  offset=$(($2 < 0 ? size + $2 : $2))
  byte=$(od -An -tu1 -j "$offset" -N1 "$der")
  printf '%b' "\\0$(printf %o $(((byte ^ 1) & 255)))" |
    dd of="$der" bs=1 seek="$offset" conv=notrunc status=none
  echo "-----BEGIN $3-----"
  openssl base64 -in "$der"
  echo "-----END $3-----"
}

# Mangled copies of the exported files: the ECDSA key with one bit of its
# private scalar changed; the RSA certificate with one bit of its signature
# changed, and without its issuer.
mangle out/ecdsa.certlift.test.key 40 "PRIVATE KEY" >corrupt.key
sed -n '1,/END CERTIFICATE/p' out/rsa.certlift.test.crt >leaf-only.crt
{ mangle leaf-only.crt -1 CERTIFICATE; cat issuer.crt; } >corrupt.crt

failures=0
# expected outcome; .crt; .key; host name asked for
while IFS=';' read -r expect crt key host; do
  if handshake "$crt" "$key" "$host"; then got=pass; else got=fail; fi
  if [[ $got != "$expect" ]]; then
    echo "$crt + $key as $host: expected $expect, got $got. $why"
    failures=$((failures + 1))
  fi
done <<EOF
pass;out/rsa.certlift.test.crt;out/rsa.certlift.test.key;rsa.certlift.test
pass;out/ecdsa.certlift.test.crt;out/ecdsa.certlift.test.key;ecdsa.certlift.test
fail;out/rsa.certlift.test.crt;out/rsa.certlift.test.key;ecdsa.certlift.test
fail;out/rsa.certlift.test.crt;out/ecdsa.certlift.test.key;rsa.certlift.test
fail;out/ecdsa.certlift.test.crt;corrupt.key;ecdsa.certlift.test
fail;corrupt.crt;out/rsa.certlift.test.key;rsa.certlift.test
fail;leaf-only.crt;out/rsa.certlift.test.key;rsa.certlift.test
EOF
((failures == 0))
