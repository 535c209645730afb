#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds, and runs a demo: a plain tunnel on 127.0.0.1 in
# front of a small web server on loopback, in the foreground until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
bin="$PWD/${BUILD_DIR:-build}/velquarto"

work=$(mktemp -d)
backend_pid=""
cleanup() {
  if [ -n "$backend_pid" ]; then
    kill "$backend_pid" 2>/dev/null || true
    wait "$backend_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
backend_port=$(free_port)
tunnel_port=$(free_port)

mkdir "$work/site"
echo "Hello from the backend on 127.0.0.1:$backend_port, through velquarto." >"$work/site/index.html"
python3 -m http.server --bind 127.0.0.1 --directory "$work/site" "$backend_port" >"$work/backend.log" 2>&1 &
backend_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$backend_port") 2>/dev/null && break
  sleep 0.05
done

cat >"$work/velquarto.json" <<JSON
# The demo: one plain tunnel on loopback in front of the web server.
{
    "tunnels": [
        {
            "listen": {"address": "127.0.0.1", "port": $tunnel_port},
            "connect": {"address": "127.0.0.1", "port": $backend_port, "timeout": 5}
        }
    ]
}
JSON

echo "Backend: python3 -m http.server on 127.0.0.1:$backend_port"
echo "Try it from another terminal:"
echo
echo "    curl http://127.0.0.1:$tunnel_port/"
echo
echo "Press Ctrl-C to stop."
"$bin" --foreground --config "$work/velquarto.json"
