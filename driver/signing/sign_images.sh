#!/usr/bin/env bash
# Test-signs the driver images with a throw-away certificate made for this
# one signing: a self-signed leaf certificate that can sign code and nothing
# else (CA:FALSE, key usage digitalSignature, extended key usage codeSigning
# only), valid for 30 days. Its private key lives in a private temporary
# directory outside the build tree only while the images are signed and is
# deleted afterwards; a new key is made every time. Only the certificate,
# which holds no secret, is kept, for checking the signatures.
# usage: sign_images.sh OSSLSIGNCODE CERTIFICATE_OUT UNSIGNED SIGNED [UNSIGNED SIGNED]...
set -euo pipefail
osslsigncode="$1"
certificate_out="$2"
shift 2
if [ $(($# % 2)) -ne 0 ] || [ $# -eq 0 ]; then
  echo "usage: sign_images.sh OSSLSIGNCODE CERTIFICATE_OUT UNSIGNED SIGNED [UNSIGNED SIGNED]..." >&2
  exit 2
fi

work=$(umask 077 && mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/leaf.cnf" <<'CNF'
[req]
distinguished_name = subject
x509_extensions = leaf
prompt = no
[subject]
CN = KXRflashIO Test Driver Signer
[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
CNF
(umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -config "$work/leaf.cnf" \
  -keyout "$work/signer.key" -out "$work/signer.crt" 2>/dev/null)

while [ $# -gt 0 ]; do
  unsigned="$1"
  signed="$2"
  shift 2
  mkdir -p "$(dirname "$signed")"
  rm -f "$signed"
  "$osslsigncode" sign -certs "$work/signer.crt" -key "$work/signer.key" \
    -n "KXRflashIO port-access driver" -h sha256 -in "$unsigned" -out "$signed" >/dev/null
done

certificate_dir=$(dirname "$certificate_out")
mkdir -p "$certificate_dir"
# What earlier builds of this tree kept beside the certificate: a CA and its
# key, the signing key.
rm -f "$certificate_dir"/{test_ca.key,test_ca.crt,test_ca.srl,signer.key,signer.csr,signer.ext}
cp "$work/signer.crt" "$certificate_out"
chmod 644 "$certificate_out"
