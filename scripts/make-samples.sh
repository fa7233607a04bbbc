#!/usr/bin/env bash
# Makes the demo's samples: a spoken question (16 kHz 16-bit mono raw PCM)
# and a 480x720 JPEG. Both are committed; run this only to remake them.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in espeak-ng sox convert; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done

mkdir -p samples
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

espeak-ng -v en-us -s 150 -w "$tmp/question.wav" "What do you see in this picture?"
sox "$tmp/question.wav" -r 16000 -b 16 -c 1 -e signed-integer -t raw samples/question.pcm

# -seed must come before plasma: for the same bytes on every run.
convert -seed 42 -size 480x720 plasma:fractal -quality 78 samples/picture.jpg

echo "samples/question.pcm: $(stat -c %s samples/question.pcm) bytes"
echo "samples/picture.jpg: $(stat -c %s samples/picture.jpg) bytes"
