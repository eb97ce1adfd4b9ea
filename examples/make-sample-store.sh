#!/usr/bin/env bash
# Writes examples/acme.json: a small store holding throwaway self-signed
# certificates and keys made on the spot. Nothing in it protects anything.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

make() {  # name, key options...
  local name=$1; shift
  openssl req -x509 -nodes -days 3650 -subj "/CN=$name" \
    -addext "subjectAltName=DNS:$name,DNS:www.$name" \
    -keyout "$tmp/$name.key" -out "$tmp/$name.crt" "$@" 2>/dev/null
}
b64() { base64 -w0 < "$1"; }

make mail.example.org -newkey rsa:2048
make db.example.org -newkey ec -pkeyopt ec_paramgen_curve:P-256
make proxy.example.net -newkey ec -pkeyopt ec_paramgen_curve:P-384
openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256 \
  -out "$tmp/account.key" 2>/dev/null

cat > acme.json <<JSON
{
  "myresolver": {
    "Account": {
      "Email": "ops@example.org",
      "Registration": {
        "body": {"status": "valid", "contact": ["mailto:ops@example.org"]},
        "uri": "https://acme.invalid/acme/acct/1"
      },
      "PrivateKey": "$(b64 "$tmp/account.key")",
      "KeyType": "P256"
    },
    "Certificates": [
      {
        "domain": {"main": "mail.example.org", "sans": ["smtp.example.org", "imap.example.org"]},
        "certificate": "$(b64 "$tmp/mail.example.org.crt")",
        "key": "$(b64 "$tmp/mail.example.org.key")",
        "Store": "default"
      },
      {
        "domain": {"main": "db.example.org"},
        "certificate": "$(b64 "$tmp/db.example.org.crt")",
        "key": "$(b64 "$tmp/db.example.org.key")",
        "Store": "default"
      },
      {
        "domain": {"main": "proxy.example.net", "sans": null},
        "certificate": "$(b64 "$tmp/proxy.example.net.crt")",
        "key": "$(b64 "$tmp/proxy.example.net.key")",
        "Store": "default"
      }
    ]
  }
}
JSON
