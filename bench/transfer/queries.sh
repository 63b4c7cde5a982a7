#!/usr/bin/env bash
# Read endpoints against a store of 1,000 templates: wrk on loopback against
#   GET /registry/vm?id=ONE  (template information)
#   GET /registry/vm         (list: id -> name)
#   GET /registry/v2/vm      (list with sizes)
# and reports requests/s, p50 and p99 latency and kivo-registry's peak RSS.
# The store is written directly on disk in the layout a push leaves (version
# directory with tag, both dependency lists, YAML configuration and size
# files; one small image per template).
#
#   bench/transfer/queries.sh
# Environment: TEMPLATES (1000), VERSIONS (1 per template), DURATION (10s),
#   CONNECTIONS ("1 8": one wrk run per count; 1 shows the bare service
#   time), THREADS (2), IMAGE_BYTES (4096), KIVO_BIN, BENCH_TMP,
#   KEEP_WORK=1.
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

TEMPLATES=${TEMPLATES:-1000}
VERSIONS=${VERSIONS:-1}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-1 8}
THREADS=${THREADS:-2}
IMAGE_BYTES=${IMAGE_BYTES:-4096}

bench_init $((TEMPLATES * (IMAGE_BYTES + VERSIONS * 32 * 1024) + 64 * MIB))
install_tools
require_kivo

STORE=$WORK/store
mkdir -p "$STORE/vm_dir" "$STORE/images_dir" "$STORE/state_file_dir"

template_id() { printf 'tmpl-%04d' "$1"; }

log "writing $TEMPLATES templates with $VERSIONS version(s) each"
# A loop of shell commands would fork some 5,000 times; one interpreter writes
# the same files in a second.
python3 - "$STORE" "$TEMPLATES" "$VERSIONS" "$IMAGE_BYTES" <<'PY'
import os, sys
store, templates, versions, image_bytes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
image = os.urandom(image_bytes)
def write(path, data):
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
for i in range(1, templates + 1):
    tid = "tmpl-%04d" % i
    tdir = os.path.join(store, "vm_dir", tid)
    for v in range(versions):
        vdir = os.path.join(tdir, str(v))
        os.makedirs(vdir)
        name = "%s-v%d.img" % (tid, v)
        write(os.path.join(store, "images_dir", name), image)
        write(os.path.join(vdir, "tag"), "v%d" % v)
        write(os.path.join(vdir, "images"), name + "\n")
        write(os.path.join(vdir, "state_files"), "")
        write(os.path.join(vdir, tid + ".yaml"),
              "name: %s\ndescription: benchmark template %d version %d\n" % (tid, i, v))
        write(os.path.join(vdir, "size"), str(image_bytes))
    write(os.path.join(tdir, "size"), str(versions * image_bytes))
PY

start_kivo "$STORE"
log "kivo-registry pid $KIVO_PID at $KIVO_URL"

ONE=$(template_id $(((TEMPLATES + 1) / 2)))
INFO_URL="$KIVO_URL/registry/vm?id=$ONE"
LIST_URL="$KIVO_URL/registry/vm"
LIST2_URL="$KIVO_URL/registry/v2/vm"

# The first list after start computes nothing (size files exist) but reads
# every template; time it once before wrk warms anything further.
first=$(curl -sS --max-time 60 -o "$WORK/list2.json" -w '%{http_code} %{time_total}' "$LIST2_URL")
read -r code FIRST_LIST2 <<<"$first"
[ "$code" = 200 ] || die "GET /registry/v2/vm answered $code"
listed=$(grep -o '"id":' "$WORK/list2.json" | wc -l)
[ "$listed" = "$TEMPLATES" ] || die "the list shows $listed of $TEMPLATES templates: $(head -c 300 "$WORK/list2.json")"
grep -q "\"id\":\"$ONE\",\"name\":\"$ONE\",\"size\":$((VERSIONS * IMAGE_BYTES))" "$WORK/list2.json" ||
  die "the list does not show $ONE with its name and size"
curl -sS --max-time 30 "$INFO_URL" | grep -q "\"id\":\"$ONE\"" || die "template information of $ONE is missing"

reply_bytes() { curl -sS --max-time 60 -o /dev/null -w '%{size_download}' "$1"; }

run_wrk() { # connections url -> "rate p50 p99 rss_kib"
  local out rate p50 p99 bad threads=$THREADS
  [ "$1" -lt "$threads" ] && threads=$1
  reset_peak_rss "$KIVO_PID"
  out=$(timeout 300 wrk -t"$threads" -c"$1" -d"$DURATION" --timeout 10s --latency "$2") ||
    die "wrk failed on $2"
  echo "$out" >>"$WORK/wrk.log"
  bad=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")
  [ -z "$bad" ] || die "$bad replies of $2 were not 2xx"
  rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  echo "$rate $p50 $p99 $(peak_rss_kib "$KIVO_PID")"
}

rows=()
for c in $CONNECTIONS; do
  for endpoint in "GET /registry/vm?id=$ONE|$INFO_URL" "GET /registry/vm|$LIST_URL" "GET /registry/v2/vm|$LIST2_URL"; do
    name=${endpoint%%|*}
    url=${endpoint#*|}
    log "wrk -c$c $name"
    read -r rate p50 p99 rss < <(run_wrk "$c" "$url")
    rows+=("$(printf '%-32s %5s %12s %10s %10s %12s %13s' "$name" "$c" "$rate" "$p50" "$p99" \
      "$(reply_bytes "$url")" "$(kib_to_mib "$rss")")")
  done
done

echo
echo "query benchmark, $(date -u +%F), $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end, loopback"
echo "$TEMPLATES templates x $VERSIONS version(s); wrk -t$THREADS -d$DURATION; first GET /registry/v2/vm after start: ${FIRST_LIST2}s"
printf '%-32s %5s %12s %10s %10s %12s %13s\n' endpoint conns "requests/s" p50 p99 "reply bytes" "peak RSS MiB"
printf '%s\n' "${rows[@]}"
