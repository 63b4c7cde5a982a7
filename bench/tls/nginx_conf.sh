# shellcheck shell=bash
# nginx beside kivo-registry for the TLS benchmarks: one configuration with
# the test certificate and the one suite, http2 on the TLS listener and,
# optionally, a plain listener on the same root. Sourced, not run.

# The one suite both servers offer.
SUITE_NAME=TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256
SUITE_OPENSSL=ECDHE-ECDSA-AES128-GCM-SHA256

# Checks for h2load and makes the test certificates in $WORK/certs (CERTS),
# readable by nginx's workers. Needs WORK and ROOT.
prepare_tls_bench() {
  command -v h2load >/dev/null || die "h2load missing (scripts/install-test-deps.sh installs nghttp2-client)"
  CERTS=$WORK/certs
  "$ROOT/src/platform/http/testing/make_test_certs.sh" "$CERTS" >/dev/null
  chmod 755 "$CERTS"
  chmod 644 "$CERTS"/*
}

# Writes $WORK/nginx/nginx.conf. Needs WORK; SUITE_OPENSSL names the suite.
write_nginx_conf() { # certs-dir root tls-port [plain-port]
  local certs=$1 root=$2 tls_port=$3 plain_port=${4:-}
  local plain=""
  [ -n "$plain_port" ] && plain="server { listen 127.0.0.1:$plain_port; root $root; }"
  mkdir -p "$WORK/nginx" "$WORK/nginx-tmp"
  cat >"$WORK/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $WORK/nginx-tmp;
  proxy_temp_path $WORK/nginx-tmp;
  fastcgi_temp_path $WORK/nginx-tmp;
  uwsgi_temp_path $WORK/nginx-tmp;
  scgi_temp_path $WORK/nginx-tmp;
  default_type application/octet-stream;
  ssl_session_cache shared:SSL:10m;
  # nginx closes a connection after 1000 requests by default; the load
  # generators keep theirs for the whole run, as with kivo-registry.
  keepalive_requests 10000000;
  server {
    listen 127.0.0.1:$tls_port ssl http2;
    ssl_certificate $certs/server.pem;
    ssl_certificate_key $certs/server.key;
    ssl_protocols TLSv1.2;
    ssl_ciphers $SUITE_OPENSSL;
    root $root;
  }
  $plain
}
CONF
}
