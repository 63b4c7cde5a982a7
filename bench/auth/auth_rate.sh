#!/usr/bin/env bash
# What authentication costs: wrk on GET /registry/status and on template
# information (GET /registry/vm?id=...) of the Release kivo-registry, in one
# run: without authentication; with the root token (one bcrypt comparison
# per request); with an ID token from a provider of this script (TLS,
# discovery, RS256 key set); with an ID token and authorization through a
# group. Reports requests/s and p99 of each and the ratio to the run without
# authentication.
#
#   bench/auth/auth_rate.sh [duration, default 10s] [connections, default 64]
set -euo pipefail

DURATION=${1:-10s}
CONNECTIONS=${2:-64}
THREADS=${THREADS:-2}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
HERE=$ROOT/bench/auth
WORK=$(mktemp -d /tmp/kivo-bench-auth.XXXXXX)

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v openssl >/dev/null || need+=(openssl)
command -v curl >/dev/null || need+=(curl)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq && $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi

make -C "$ROOT" release >/dev/null
SERVER_BIN=${KIVO_BIN:-$ROOT/build/release/kivo-registry}

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {
  for _ in $(seq 100); do curl -sk -o /dev/null "$1" && return 0; sleep 0.1; done
  echo "no answer from $1" >&2; return 1
}

# Certificates for the provider, and its signing key.
(
  cd "$WORK"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key \
    -out ca.pem -days 2 -subj /CN=bench-ca 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout idp.key \
    -out idp.csr -subj /CN=127.0.0.1 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\n' >san.ext
  openssl x509 -req -in idp.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out idp.pem \
    -days 2 -extfile san.ext 2>/dev/null
  openssl genrsa -out sign.key 2048 2>/dev/null
)
IDP_PORT=$(free_port)
python3 "$HERE/idp.py" serve "$IDP_PORT" "$WORK" &
pids+=($!)
ISSUER="https://127.0.0.1:$IDP_PORT/realm"
wait_for "$ISSUER/keys"

TOKEN=bench-root-token-0123
CLIENT=kivo-registry
STORE=$WORK/store
mkdir -p "$STORE/logs"
start() {  # start NAME PORT [options...]
  local name=$1 port=$2; shift 2
  "$SERVER_BIN" -listen_addr "127.0.0.1:$port" -base-path "$STORE" -log_dir "$STORE/logs" \
    "$@" >"$WORK/$name.out" 2>&1 &
  pids+=($!)
  wait_for "http://127.0.0.1:$port/config/v1/auth"
}
OPEN=$(free_port); AUTH=$(free_port); AUTHZ=$(free_port)
start open "$OPEN"
AUTH_OPTIONS=(-enable-auth -root-token "$TOKEN" -oidc-provider-url "$ISSUER"
              -oidc-client-id "$CLIENT" -ca-cert "$WORK/ca.pem")
start auth "$AUTH" "${AUTH_OPTIONS[@]}"
start authz "$AUTHZ" "${AUTH_OPTIONS[@]}" -enable-authorization

# One template, pushed through the open server.
printf 'name: bench\n' >"$WORK/bench.yaml"
head -c 4096 /dev/urandom >"$WORK/disk.img"
curl -sf -o /dev/null -F 'tag=@-;filename=tag' -F 'image_files=@/dev/null;filename=disk.img' \
  "http://127.0.0.1:$OPEN/registry/vm/head?id=bench" <<<'v1'
curl -sf -o /dev/null -F "vm_files=@$WORK/bench.yaml" -F "image_files=@$WORK/disk.img" \
  "http://127.0.0.1:$OPEN/registry/vm?id=bench&tag=v1"
# The group that lets the ID token's holder read template information.
curl -sf -o /dev/null -u "root:$TOKEN" "http://127.0.0.1:$AUTHZ/admin/v1/api/permission/group" \
  -d '{"name":"bench","permissions":["list_vms"]}'
sleep 1  # the group watcher refills its cache

ID_TOKEN=$(python3 "$HERE/idp.py" token "$ISSUER" "$CLIENT" builder bench "$WORK")
BASIC="Basic $(printf 'root:%s' "$TOKEN" | base64 -w0)"
check() {  # check PORT HEADER TARGET: must answer 200 before it is measured
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "$2" "http://127.0.0.1:$1$3")
  [ "$code" = 200 ] || { echo "GET $3 on :$1 answered $code" >&2; exit 1; }
}

declare -A RATE P99
run() {  # run LABEL PORT HEADER
  local label=$1 port=$2 header=$3 target out
  for target in /registry/status "/registry/vm?id=bench"; do
    check "$port" "$header" "$target"
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -H "$header" \
      "http://127.0.0.1:$port$target")
    RATE[$label$target]=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    P99[$label$target]=$(awk '$1 == "99%" {print $2}' <<<"$out")
  done
}
run "none" "$OPEN" "X-Bench: none"
run "root token" "$AUTH" "Authorization: $BASIC"
run "ID token" "$AUTH" "Authorization: Bearer $ID_TOKEN"
run "ID token + group" "$AUTHZ" "Authorization: Bearer $ID_TOKEN"

printf '\n%-18s %-24s %12s %10s %7s\n' "credentials" "request" "req/s" "p99" "ratio"
for label in "none" "root token" "ID token" "ID token + group"; do
  for target in /registry/status "/registry/vm?id=bench"; do
    ratio=$(awk -v a="${RATE[$label$target]}" -v b="${RATE[none$target]}" 'BEGIN {printf "%.2f", a / b}')
    printf '%-18s %-24s %12s %10s %7s\n' "$label" "GET $target" "${RATE[$label$target]}" \
      "${P99[$label$target]}" "$ratio"
  done
done
