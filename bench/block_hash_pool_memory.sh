#!/usr/bin/env bash
# Peak resident memory of the miner against a pool that accepts every share and names a
# new block hash of HASH_CHARS characters in each verdict (difficulty 2^-20).
# Usage: bench/block_hash_pool_memory.sh [BUILD_DIR] [SECONDS] [THREADS] [HASH_CHARS]
set -euo pipefail
build=$(realpath "${1:-build/release}")
seconds=${2:-30}
threads=${3:-4}
hash_chars=${4:-48000}
pool_exe="$build/bench/block_hash_pool"
miner_exe="$build/src/app/brenlow-miner"
work=$(mktemp -d)
pool_out="$work/pool.out"
pool=""
miner=""
cleanup() {
  [[ -n $miner ]] && kill "$miner" 2>/dev/null || true
  [[ -n $pool ]] && kill "$pool" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$pool_exe" "$hash_chars" >"$pool_out" &
pool=$!
for _ in $(seq 100); do grep -q '^port ' "$pool_out" && break; sleep 0.05; done
port=$(awk '/^port /{print $2}' "$pool_out")

ln -s /dev/null "$work/debug.log"  # hundreds of MB of "Block found" records
(cd "$work" && exec "$miner_exe" -a quarn:memory --stratum-server 127.0.0.1 --stratum-port "$port" \
  --stratum-worker w1 -t "$threads" >/dev/null 2>&1) &
miner=$!
sleep "$seconds"
hwm=$(awk '/^VmHWM:/{print $2}' "/proc/$miner/status")
rss=$(awk '/^VmRSS:/{print $2}' "/proc/$miner/status")
kill "$miner"
wait "$miner" 2>/dev/null || true
miner=""
kill "$pool"
wait "$pool" 2>/dev/null || true
pool=""
shares=$(awk '/^shares /{print $2}' "$pool_out")
echo "after ${seconds}s, $threads CPU threads, block hashes of $hash_chars chars:" \
  "shares $shares, peak RSS $((hwm / 1024)) MiB ($hwm kB), RSS now $((rss / 1024)) MiB"
