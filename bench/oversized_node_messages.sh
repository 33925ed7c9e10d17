#!/usr/bin/env bash
# Peak memory of the node client refusing an oversized message again and again: a
# loopback node answers every stream with SIZE bytes; the client reconnects ROUNDS times.
# Usage: bench/oversized_node_messages.sh [BUILD_DIR] [SIZE] [ROUNDS]
set -euo pipefail
build=${1:-build/release}
size=${2:-67108865}
rounds=${3:-100}
bench="$build/bench/oversized_node_bench"
fifo=$(mktemp -u)
mkfifo "$fifo"
"$bench" node "$size" >"$fifo" &
node=$!
trap 'kill "$node" 2>/dev/null || true; rm -f "$fifo"' EXIT
read -r url <"$fifo"
echo "message of $size bytes, $rounds rounds against $url"
"$bench" client "$url" "$rounds"
