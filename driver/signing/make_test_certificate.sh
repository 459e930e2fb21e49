#!/usr/bin/env bash
# Makes a throw-away test CA and a code-signing certificate issued by it, for
# signing the driver images in test-signing mode. Everything goes into the
# given directory (the build tree); nothing of it is ever committed.
# usage: make_test_certificate.sh OUTDIR
set -euo pipefail
out="$1"
mkdir -p "$out"
cd "$out"
rm -f test_ca.key test_ca.crt signer.key signer.csr signer.crt signer.ext

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
  -keyout test_ca.key -out test_ca.crt \
  -subj "/CN=KXRflashIO Test Signing CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

openssl req -new -newkey rsa:2048 -nodes -sha256 \
  -keyout signer.key -out signer.csr \
  -subj "/CN=KXRflashIO Test Driver Signer" 2>/dev/null
cat > signer.ext <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
EXT
openssl x509 -req -sha256 -days 3650 -in signer.csr \
  -CA test_ca.crt -CAkey test_ca.key -CAcreateserial \
  -extfile signer.ext -out signer.crt 2>/dev/null
rm -f signer.csr signer.ext test_ca.srl
