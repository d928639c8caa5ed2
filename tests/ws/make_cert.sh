#!/bin/sh
# Test certificate for the event channel's tests: a P-384 key (one "EC PRIVATE
# KEY" block, as the agent writes it), a self-signed certificate naming
# agent.kelvadro.com and 127.0.0.1, and a second key that matches nothing.
set -eu
dir=$1
mkdir -p "$dir"
openssl ecparam -name secp384r1 -genkey -noout -out "$dir/key.pem"
openssl ecparam -name secp384r1 -genkey -noout -out "$dir/other-key.pem"
openssl req -new -x509 -key "$dir/key.pem" -subj "/O=Kelvadro/CN=agent.kelvadro.com" \
  -addext "subjectAltName=DNS:agent.kelvadro.com,IP:127.0.0.1" -days 2 -out "$dir/cert.pem" 2>/dev/null
