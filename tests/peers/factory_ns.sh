#!/bin/sh
# The service client factory on a depot server, inside a private mount namespace (overlay over
# /etc, tmpfs over /etc/vemo): vemo.conf names the local fake service, the server CA file is
# /etc/vemo/ssl/vemo-ca-cert.pem, a vemoconfd stand-in on PATH names the daemon's key pair, and
# the fake service requires and records the client certificate. Certificates come from openssl.
# Usage: $0 <vemo-probe> <fake_service.py> <python>
set -eu
exec unshare -m sh -eu -c '
probe=$1; fake=$2; python=$3
mount --make-rprivate / 2>/dev/null || true
# Scratch space that ends with the namespace: a tmpfs of its own on /dev/shm.
mount -t tmpfs tmpfs /dev/shm
ns=/dev/shm
mkdir -p "$ns/up" "$ns/work" "$ns/bin" "$ns/pki"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$ns/up,workdir=$ns/work" /etc
# /etc/vemo need not exist on the host: made in the layer.
mkdir -p /etc/vemo
mount -t tmpfs tmpfs /etc/vemo
cd "$ns/pki"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj "/CN=Depot CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign 2>/dev/null
sign() {  # <stem> <cn> <extensions>
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  printf "%s\n" "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" \
    -days 30 -extfile "$1.ext" 2>/dev/null
}
sign server localhost "subjectAltName=DNS:localhost,IP:127.0.0.1"
sign daemon depot.example.org "extendedKeyUsage=clientAuth,serverAuth"
mkdir -p /etc/vemo/ssl
cp ca.pem /etc/vemo/ssl/vemo-ca-cert.pem
"$python" "$fake" --port-file port --record record --cert server.pem --key server.key \
  --client-ca ca.pem --user depot.example.org --password 0123456789abcdef0123456789abcdef \
  --server-header "vemo-service 4.3.20.0" &
svc=$!
trap "kill $svc" EXIT
i=0
while [ ! -s port ]; do i=$((i+1)); [ $i -lt 300 ] || { echo "service did not start"; exit 1; }; sleep 0.1; done
port=$(cat port)
cat > /etc/vemo/vemo.conf <<CONF
[host]
server-role = "depotserver"
id = "depot.example.org"
key = "0123456789abcdef0123456789abcdef"

[service]
url = "https://127.0.0.1:$port/rpc"
CONF
cat > "$ns/bin/vemoconfd" <<SH
#!/bin/sh
echo "{\"ssl_server_key\":\"$ns/pki/daemon.key\",\"ssl_server_cert\":\"$ns/pki/daemon.pem\",\"ssl_server_key_passphrase\":\"\"}"
SH
chmod 755 "$ns/bin/vemoconfd"
export PATH="$ns/bin:$PATH"
"$probe" service factory > out1
"$probe" service factory --address "https://localhost:$port/some/path" --verify accept_all > out2
"$probe" service factory --address "https://other.example.invalid:4447/x" --no-connect > out3
# Without the daemon key pair the service refuses the client.
rm "$ns/bin/vemoconfd"
if "$probe" service factory > out4 2>&1; then echo "refused client connected"; exit 1; fi
# The older preset: the system configuration, the server CA file, no client certificate (a
# second service that does not ask for one).
"$python" "$fake" --port-file port2 --record record2 --cert server.pem --key server.key \
  --user depot.example.org --password 0123456789abcdef0123456789abcdef &
svc2=$!
trap "kill $svc $svc2" EXIT
i=0
while [ ! -s port2 ]; do i=$((i+1)); [ $i -lt 300 ] || { echo "service did not start"; exit 1; }; sleep 0.1; done
port2=$(cat port2)
sed -i "s|^url = .*|url = \"https://localhost:$port2/rpc\"|" /etc/vemo/vemo.conf
"$probe" service factory --backend-manager > out5 2> err5
"$python" - "$port" "$ns/pki" "$port2" <<PY
import json, sys
port, pki = sys.argv[1], sys.argv[2]
one = json.loads(open("out1").read())
assert one == {"address": f"https://127.0.0.1:{port}", "username": "depot.example.org",
               "verify": ["strict_check"], "ca_cert_file": "/etc/vemo/ssl/vemo-ca-cert.pem",
               "client_cert_file": f"{pki}/daemon.pem", "client_key_file": f"{pki}/daemon.key",
               "connected": True, "server_name": "vemo-service 4.3.20.0"}, one
two = json.loads(open("out2").read())
assert two["address"] == f"https://localhost:{port}", two
assert two["verify"] == ["accept_all"] and two["connected"], two
assert two["client_cert_file"] == f"{pki}/daemon.pem", two
three = json.loads(open("out3").read())
assert three["address"] == "https://other.example.invalid:4447", three
assert three["verify"] == ["vemo_ca"], three
assert three["ca_cert_file"].endswith("/other.example.invalid_4447/ca-certs.pem"), three
assert three["client_cert_file"] is None and three["client_key_file"] is None, three
assert three["username"] == "depot.example.org" and not three["connected"], three
records = [json.loads(l) for l in open("record")]
assert records, "no request reached the service"
for r in records:
    assert r.get("client_cert_cn") == "depot.example.org", r
    assert r["headers"]["User-Agent"] == "service-client/4.3.55.0/vemo-probe", r
# The path of the given address is dropped: both connects probe the default RPC path.
assert [r["path"] for r in records if r["method"] == "HEAD"] == ["/rpc", "/rpc"], records
five = json.loads(open("out5").read())
assert five["address"] == f"https://localhost:{sys.argv[3]}" and five["connected"], five
assert five["verify"] == ["strict_check"], five
assert five["ca_cert_file"] == "/etc/vemo/ssl/vemo-ca-cert.pem", five
assert five["username"] == "depot.example.org" and five["client_cert_file"] is None, five
assert "BackendManager is deprecated, please use " \
    "vemocommon.client.vemoservice.get_service_client()" in open("err5").read()
agents = {json.loads(l)["headers"]["User-Agent"] for l in open("record2")}
assert agents == {"BackendManager/4.3.55.0/vemo-probe"}, agents
PY
echo ok
' sh "$@"
