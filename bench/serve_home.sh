# Sourced by the benchmark scripts that drive the real `brelk serve`: a
# private home in a temp dir, `start_serve` (on 127.0.0.1:0, waiting for its
# ready file, then `url` and `token` set) and `stop_serve`; the server is
# stopped and the home removed on exit. Needs the core built (BRELK_BUILD_DIR,
# default build/).
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
brelk=${BRELK_BUILD_DIR:-$root/build}/brelk
home=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT

export HOME=$home BRELK_CONFIG_DIR=$home/config BRELK_DATA_DIR=$home/data BRELK_READY_FILE=$home/ready.json
unset BRELK_WEB_DIR

start_serve() {
  rm -f "$BRELK_READY_FILE"
  "$brelk" serve --listen 127.0.0.1:0 2>"$home/serve.err" &
  pid=$!
  while [[ ! -s $BRELK_READY_FILE ]]; do
    kill -0 "$pid" 2>/dev/null || { echo "brelk serve did not start" >&2; exit 1; }
    sleep 0.001
  done
  url=$(sed -E 's/.*"url":"([^"]*)".*/\1/' "$BRELK_READY_FILE")
  token=$(tr -d '\n' < "$BRELK_DATA_DIR/api.token")
}
stop_serve() {
  kill -TERM "$pid"
  wait "$pid" || true
  pid=
}
