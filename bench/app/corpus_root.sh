# Sourced by the browser-face benchmarks: indexes CORPUS into the private XDG folders the caller set
# up, makes it the only root (the default home root is dropped) and sets $count to its entries.
#   corpus_only ZELVO_BINARY CORPUS_DIR WORK_DIR
corpus_only() {
  local zelvo=$1 corpus=$2 work=$3
  "$zelvo" index "$corpus" >/dev/null 2>"$work/index.err" || { cat "$work/index.err"; return 1; }
  python3 - "$XDG_CONFIG_HOME/zelvo/config.json" "$corpus" <<'PY'
import json, sys
p, corpus = sys.argv[1], sys.argv[2]
c = json.load(open(p))
c["roots"] = [r for r in c["roots"] if r["path"] == corpus]
open(p, "w").write(json.dumps(c, indent=2))
PY
  count=$("$zelvo" status | python3 -c 'import json,sys; print(sum(r["count"] for r in json.load(sys.stdin)))')
}
