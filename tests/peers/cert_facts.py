#!/usr/bin/python3
"""Reads certificates and signing requests with python3-cryptography and prints what the
library's tests compare, one JSON object per file named on the command line."""
import json
import sys

from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import rsa


def general_names(names):
    out = []
    for n in names:
        if isinstance(n, x509.DNSName):
            out.append("DNS:" + n.value)
        elif isinstance(n, x509.IPAddress):
            out.append("IP:" + str(n.value))
        else:
            out.append(repr(n))
    return out


def facts(path):
    data = open(path, "rb").read()
    csr = b"CERTIFICATE REQUEST" in data
    obj = x509.load_pem_x509_csr(data) if csr else x509.load_pem_x509_certificate(data)
    out = {"extensions": [[e.oid._name, e.critical] for e in obj.extensions]}
    out["public_exponent"] = obj.public_key().public_numbers().e
    out["key_bits"] = obj.public_key().key_size
    assert isinstance(obj.public_key(), rsa.RSAPublicKey)
    out["signature_hash"] = obj.signature_hash_algorithm.name
    if not csr:
        out["serial_bits"] = obj.serial_number.bit_length()
        out["serial_positive"] = obj.serial_number > 0
        out["version"] = obj.version.name
        out["days"] = (obj.not_valid_after - obj.not_valid_before).days
    for e in obj.extensions:
        v = e.value
        if isinstance(v, x509.SubjectKeyIdentifier):
            out["ski"] = v.digest.hex()
        elif isinstance(v, x509.AuthorityKeyIdentifier):
            out["aki"] = v.key_identifier.hex()
        elif isinstance(v, x509.BasicConstraints):
            out["ca"] = v.ca
            out["path_length"] = v.path_length
        elif isinstance(v, x509.KeyUsage):
            out["key_usage"] = [k for k in ("digital_signature", "content_commitment",
                                            "key_encipherment", "data_encipherment",
                                            "key_agreement", "key_cert_sign", "crl_sign")
                                if getattr(v, k)]
        elif isinstance(v, x509.ExtendedKeyUsage):
            out["extended_key_usage"] = [u._name for u in v]
        elif isinstance(v, x509.NameConstraints):
            out["permitted"] = general_names(v.permitted_subtrees or [])
            out["excluded"] = v.excluded_subtrees
        elif isinstance(v, x509.SubjectAlternativeName):
            out["san"] = general_names(v)
    return out


for path in sys.argv[1:]:
    print(json.dumps(facts(path)))
