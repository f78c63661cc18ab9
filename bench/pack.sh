#!/usr/bin/env bash
# Source packing: `norvane publish --dry-run` (the packer's walk, then the
# archive written in full) of a ~50 MB mixed tree (source, images, JSON)
# against `tar -czf` (gzip level 6) of the same files, interleaved in one run.
# Prints the median of each and their ratio (target: at most 0.9). Then the
# peak RSS of `publish --yes` packing and uploading a 10 MB and the 50 MB
# tree to the fake portal, read with /usr/bin/time -v (target: at most 16 MB).
#   usage: bench/pack.sh [path/to/norvane] [rounds]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-${NORVANE_BIN:-$here/build/norvane}}")
rounds=${2:-7}
[[ -x $bin ]] || { echo "no executable at $bin (build first or pass its path)" >&2; exit 1; }

work=$(mktemp -d)
portal_pid=""
cleanup() {
  [[ -n $portal_pid ]] && kill "$portal_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A space of about `mb` megabytes: a third source text, a third images
# (incompressible), a third JSON.
make_tree() {
  local dir=$1 mb=$2
  mkdir -p "$dir"
  # A manifest that passes the rules `publish` checks before it packs.
  cat > "$dir/space.manifest.json" <<'JSON'
{
  "id": "bench",
  "name": "Bench",
  "version": "1.0.0",
  "description": "A space for the packing benchmark",
  "author": {"name": "Bench"},
  "icon": "i-lucide-box",
  "scope": "both",
  "navigation": {"label": "Bench", "icon": "i-lucide-box", "to": "bench", "order": 1},
  "pages": [{"path": "", "label": "Home", "icon": "i-lucide-home", "default": true}]
}
JSON
  printf '{\n  "name": "bench",\n  "version": "1.0.0"\n}\n' > "$dir/package.json"
  python3 - "$dir" "$mb" <<'PY'
import json, os, random, sys
root, mb = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
third = mb * 1_000_000 // 3
words = ["const", "let", "function", "return", "import", "export", "from", "ref", "computed", "props",
         "emit", "value", "space", "page", "store", "await", "async", "if", "else", "for"]
def text(n):
    out = []
    size = 0
    while size < n:
        line = "  " + " ".join(rnd.choice(words) for _ in range(rnd.randint(3, 12))) + f" // {rnd.random()}\n"
        out.append(line)
        size += len(line)
    return "".join(out)
made = 0
i = 0
while made < third:
    d = os.path.join(root, ["src", "components", "pages", "utils"][i % 4], f"mod{i % 13}")
    os.makedirs(d, exist_ok=True)
    data = text(rnd.randint(2_000, 60_000))
    with open(os.path.join(d, f"file{i}.{['ts', 'vue'][i % 2]}"), "w") as f:
        f.write(data)
    made += len(data)
    i += 1
made = 0
while made < third:
    d = os.path.join(root, "public", f"img{i % 7}")
    os.makedirs(d, exist_ok=True)
    n = rnd.randint(20_000, 900_000)
    with open(os.path.join(d, f"image{i}.png"), "wb") as f:
        f.write(os.urandom(n))
    made += n
    i += 1
made = 0
while made < third:
    d = os.path.join(root, "src", "data")
    os.makedirs(d, exist_ok=True)
    doc = [{"id": k, "name": rnd.choice(words) * rnd.randint(1, 4), "score": rnd.random(), "tags": words[: k % 9]}
           for k in range(rnd.randint(200, 4000))]
    data = json.dumps(doc, indent=2)
    with open(os.path.join(d, f"table{i}.json"), "w") as f:
        f.write(data)
    made += len(data)
    i += 1
PY
}

proj=$work/proj
make_tree "$proj" 50
mkdir -p "$work/tmp" "$work/home"
total=$(du -sb --apparent-size "$proj" | cut -f1)
count=$(find "$proj" -type f | wc -l)

now() { date +%s%N; }
run_ours() {
  local t0 t1
  t0=$(now)
  (cd "$proj" && HOME=$work/home TMPDIR=$work/tmp "$bin" publish --dry-run >"$work/dry.txt")
  t1=$(now)
  echo $(( (t1 - t0) / 1000 ))
}
run_tar() {
  local t0 t1
  t0=$(now)
  (cd "$proj" && tar -czf "$work/base.tar.gz" space.manifest.json package.json src components pages utils public)
  t1=$(now)
  rm -f "$work/base.tar.gz"
  echo $(( (t1 - t0) / 1000 ))
}

run_ours >/dev/null; run_tar >/dev/null  # warm the page cache
grep -q "^  Archive: " "$work/dry.txt" || { echo "the packer failed:" >&2; cat "$work/dry.txt" >&2; exit 1; }
ours=(); base=()
for _ in $(seq 1 "$rounds"); do
  ours+=("$(run_ours)")
  base+=("$(run_tar)")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
m_ours=$(median "${ours[@]}")
m_base=$(median "${base[@]}")
awk -v o="$m_ours" -v b="$m_base" -v n="$rounds" -v bytes="$total" -v files="$count" 'BEGIN {
  printf "tree: %d files, %.1f MB; %d rounds\n", files, bytes / 1e6, n
  printf "norvane publish --dry-run: median %.1f ms\n", o / 1000
  printf "tar -czf:                  median %.1f ms\n", b / 1000
  printf "ratio packer/tar: %.2f (target <= 0.90)\n", o / b
}'

# Peak memory of a real publish: pack, then stream the archive to the portal.
python3 "$here/tests/support/publish_portal.py" --url-file "$work/portal-url" &
portal_pid=$!
for _ in $(seq 1 100); do [[ -s $work/portal-url ]] && break; sleep 0.1; done
url=$(cat "$work/portal-url")
small=$work/small
make_tree "$small" 10
for tree in "$small" "$proj"; do
  size=$(du -sb --apparent-size "$tree" | cut -f1)
  (cd "$tree" && NORVANE_TOKEN=bench NORVANE_PORTAL=$url HOME=$work/home TMPDIR=$work/tmp \
     /usr/bin/time -v "$bin" publish --yes </dev/null >"$work/out.txt" 2>"$work/time.txt") || {
    echo "publish failed:" >&2; cat "$work/out.txt" "$work/time.txt" >&2; exit 1; }
  grep -q "Published Bench v1.0.0" "$work/out.txt" || { cat "$work/out.txt" >&2; exit 1; }
  awk -v mb="$(awk -v s="$size" 'BEGIN {printf "%.1f", s / 1e6}')" '/Maximum resident set size/ {
    printf "publish --yes of %s MB: peak RSS %.1f MB (target <= 16)\n", mb, $NF / 1024 }' "$work/time.txt"
done
