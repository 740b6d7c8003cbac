# Sourced by the benchmark scripts that drive the real `brelk serve`: a
# private home in a temp dir, `start_serve [LAUNCHER…]` (on 127.0.0.1:0,
# waiting for its ready file, then `url` and `token` set), `stop_serve` and `start_model`
# (the scripted model server and the config that names it); the server is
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

# Arguments, when given, are the command the server runs under (valgrind …).
start_serve() {
  rm -f "$BRELK_READY_FILE"
  "$@" "$brelk" serve --listen 127.0.0.1:0 2>"$home/serve.err" &
  pid=$!
  while [[ ! -s $BRELK_READY_FILE ]]; do
    kill -0 "$pid" 2>/dev/null || { echo "brelk serve did not start" >&2; exit 1; }
    sleep 0.001
  done
  url=$(sed -E 's/.*"url":"([^"]*)".*/\1/' "$BRELK_READY_FILE")
  token=$(tr -d '\n' < "$BRELK_DATA_DIR/api.token")
}
# The scripted model server of build dir $1 on $home/script.json, and a
# config.toml that points the core at it; stopped on exit with the server.
start_model() {
  "$1/brelk-test-model-server" --script "$home/script.json" --port-file "$home/model.port" >/dev/null &
  model_pid=$!
  trap 'kill $model_pid 2>/dev/null; cleanup' EXIT
  while [[ ! -s $home/model.port ]]; do sleep 0.01; done
  mkdir -p "$BRELK_CONFIG_DIR" "$home/tools"
  printf 'base_url = "http://127.0.0.1:%s/v1"\nmodel = "test-model"\ntools_dir = "%s"\nreview_idle_seconds = 0\n[memory]\nenabled = false\n' \
    "$(tr -d '\n' <"$home/model.port")" "$home/tools" >"$BRELK_CONFIG_DIR/config.toml"
  export BRELK_API_KEY=k
}
stop_serve() {
  kill -TERM "$pid"
  wait "$pid" || true
  pid=
}
