#!/usr/bin/env bash
# Pushes the test pattern for ten seconds: to the URL given, or else to a local server whose
# recording it then describes.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

push=(build/release/bin/nexo-push --duration 10)
[[ -z ${1:-} ]] || exec "${push[@]}" "$1"

tools=$PWD/build/tools
dir=$PWD/build/run
rm -rf "$dir"
mkdir -p "$dir"

# Succeeds once nginx listens on the port, which is when it writes its process id.
start_server() {
  cat >"$dir/nginx.conf" <<END
load_module "$tools/lib/ngx_rtmp_module.so";
daemon off; master_process off; pid nginx.pid; error_log error.log info; events {}
rtmp { access_log off; server {
  listen 127.0.0.1:$1;
  application live { live on; record all; record_path "$dir"; }
} }
END
  "$tools/bin/nginx" -p "$dir" -c nginx.conf -e error.log 2>/dev/null &
  server=$!
  until [[ -e $dir/nginx.pid ]]; do
    kill -0 "$server" 2>/dev/null || return 1
    sleep 0.05
  done
}

for port in {19350..19359} none; do
  if [[ $port == none ]]; then
    echo "nginx does not start: see $dir/error.log" >&2
    exit 1
  fi
  start_server "$port" && break
done
trap 'kill "$server" 2>/dev/null || true' EXIT

url=rtmp://127.0.0.1:$port/live/demo
echo "Pushing to $url"
"${push[@]}" "$url"
for _ in {1..100}; do
  grep -q ' disconnect, client' "$dir/error.log" && break
  sleep 0.05
done

echo
echo "The server recorded $dir/demo.flv:"
"$tools/bin/ffprobe" -v warning -count_frames -of compact=p=0 -show_entries \
  format=duration,bit_rate:stream=codec_name,profile,width,height,sample_rate,nb_read_frames \
  "$dir/demo.flv"
