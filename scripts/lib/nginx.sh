# Shell helpers around a private nginx on 127.0.0.1 (sourced by scripts/demo,
# scripts/bench-install and scripts/bench-network).
#
#   nginx_start PREFIX ROOT [CERT KEY]
#                             serves ROOT on a free port of 127.0.0.1 with its
#                             own config, logs, pid and temp folders in PREFIX;
#                             sets NGINX_PORT and NGINX_PID once the server
#                             answers with a token of its own (so a port that
#                             another program took meanwhile is never taken for
#                             it: another port is tried); returns 1 (with
#                             nginx's error log on stderr) when it cannot start.
#                             With a certificate and its key (PEM files) it
#                             serves HTTPS and offers HTTP/2
#   nginx_stop                stops it (safe to call twice, or when none runs)
#   nginx_site_block LINES    the README's server block (docs/nginx-brevarn.conf)
#                             with LINES in place of its listen, root and
#                             certificate lines
#
# The caller puts nginx_stop in its EXIT trap so that nginx never outlives it.

NGINX_BIN=${NGINX_BIN:-/usr/sbin/nginx}
NGINX_PID=""
NGINX_PORT=""
# The server configuration the README gives studios; served as it stands but
# for its site lines (listen, root, certificate), so that what is documented
# is what the demo and the tests run.
NGINX_SITE_CONF="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/docs/nginx-brevarn.conf"

# The documented server block with its site lines replaced by SITE_LINES
# (lines of directives, placed first in the block).
nginx_site_block() {  # SITE_LINES
  awk -v site="$1" '
    /^[[:space:]]*(listen|root|ssl_certificate|ssl_certificate_key)[[:space:]]/ { next }
    { print }
    /^server[[:space:]]*\{/ { print site }
  ' "$NGINX_SITE_CONF"
}

_nginx_write_conf() {  # PREFIX ROOT PORT TOKEN [CERT KEY]
  local prefix=$1 root=$2 port=$3 token=$4 cert=${5:-} key=${6:-} user_line="" site
  site="    listen 127.0.0.1:$port;"
  if [ -n "$cert" ]; then
    site="    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $cert;
    ssl_certificate_key $key;"
  fi
  site="$site
    root $root;
    location = /nginx-token-$token { return 200 \"$token\"; }"
  # Workers started by root would run as nobody and could not read the
  # caller's private temporary folders.
  if [ "$(id -u)" -eq 0 ]; then user_line="user root;"; fi
  cat >"$prefix/nginx.conf" <<EOF
$user_line
worker_processes 1;
pid $prefix/nginx.pid;
error_log $prefix/error.log;
events { worker_connections 256; }
http {
  access_log $prefix/access.log;
  client_body_temp_path $prefix/tmp/body;
  proxy_temp_path $prefix/tmp/proxy;
  fastcgi_temp_path $prefix/tmp/fastcgi;
  uwsgi_temp_path $prefix/tmp/uwsgi;
  scgi_temp_path $prefix/tmp/scgi;
$(nginx_site_block "$site")
}
EOF
}

nginx_start() {  # PREFIX ROOT [CERT KEY]
  local prefix=$1 root=$2 cert=${3:-} key=${4:-} attempt port i scheme=http token answer
  mkdir -p "$prefix/tmp"
  # Bash cannot bind port 0 to learn a free port, so nginx does the binding
  # itself: a random high port, another one when it is taken.
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    # Something already answering there would be mistaken for our server.
    local rc=0
    curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/" || rc=$?
    if [ "$rc" -ne 7 ]; then continue; fi
    token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    _nginx_write_conf "$prefix" "$root" "$port" "$token" "$cert" "$key"
    if [ -n "$cert" ]; then scheme=https; fi
    : >"$prefix/error.log"
    "$NGINX_BIN" -p "$prefix" -e "$prefix/error.log" -c "$prefix/nginx.conf" -g 'daemon off;' \
      >>"$prefix/error.log" 2>&1 &
    NGINX_PID=$!
    for i in $(seq 1 100); do
      if ! kill -0 "$NGINX_PID" 2>/dev/null; then break; fi
      # Only this start's token shows that nginx, not a program that took
      # the port meanwhile, answers there.
      answer=$(curl -s -k --max-time 1 "$scheme://127.0.0.1:$port/nginx-token-$token" || true)
      if [ "$answer" = "$token" ]; then
        NGINX_PORT=$port
        return 0
      fi
      sleep 0.05
    done
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=""
    if ! grep -q 'Address already in use' "$prefix/error.log"; then break; fi
  done
  echo "nginx could not be started:" >&2
  cat "$prefix/error.log" >&2
  return 1
}

nginx_stop() {
  if [ -n "$NGINX_PID" ]; then
    kill -TERM "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=""
  fi
}
