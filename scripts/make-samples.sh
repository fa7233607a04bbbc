#!/usr/bin/env bash
# Makes the demo's samples: a spoken question (16 kHz 16-bit mono raw PCM)
# and a 480x720 JPEG, plus a small set of spoken questions in other voices
# and speeds (samples/questions/) and pictures to ask about
# (samples/pictures/). All are committed; run this only to remake them.
# The face photo is cut from a sample image of Debian's opencv-doc package,
# fetched with apt-get download and unpacked, not installed.
set -euo pipefail
cd "$(dirname "$0")/.."

convert=/usr/bin/convert  # ImageMagick itself
for tool in espeak-ng sox $convert apt-get dpkg; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done

mkdir -p samples
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

espeak-ng -v en-us -s 150 -w "$tmp/question.wav" "What do you see in this picture?"
sox "$tmp/question.wav" -r 16000 -b 16 -c 1 -e signed-integer -t raw samples/question.pcm

# -seed must come before plasma: for the same bytes on every run.
$convert -seed 42 -size 480x720 plasma:fractal -quality 78 samples/picture.jpg

# Questions: file name, espeak-ng voice, words per minute, the words.
mkdir -p samples/questions
while IFS='|' read -r name voice speed words; do
  espeak-ng -v "$voice" -s "$speed" -w "$tmp/q.wav" "$words"
  # -D: no dither, the same bytes on every run
  sox "$tmp/q.wav" -D -r 16000 -b 16 -c 1 -e signed-integer -t raw "samples/questions/$name.pcm"
done <<'LIST'
describe|en-gb|130|Describe the picture.
colours|en-us|170|What colours do you see?
colour|en-gb|150|What colour is it?
brightness|en-us|150|Is it bright or dark?
faces|en-us|140|How many faces do you see?
people|en-gb|160|How many people are there?
text|en-us+f3|150|What does the sign say?
what-did-i-say|en-us|150|What did I say?
off-topic|en-us|150|Turn on the lights in the kitchen.
LIST

# Pictures: plain colours, dark and bright, large text, a face.
mkdir -p samples/pictures
$convert -size 480x720 xc:"rgb(40,160,60)" -seed 7 -attenuate 0.2 +noise Gaussian -quality 80 \
  samples/pictures/green.jpg
$convert -size 480x720 xc:'rgb(14,14,22)' -quality 85 samples/pictures/dark.jpg
$convert -size 480x720 xc:'rgb(248,246,236)' -quality 85 samples/pictures/bright.jpg
$convert -size 720x480 xc:white -type TrueColor -font DejaVu-Sans-Bold -pointsize 64 \
  -fill black -gravity center -annotate +0-60 'EMERGENCY' -annotate +0+40 'EXIT' \
  -quality 90 samples/pictures/sign.jpg
(cd "$tmp" && apt-get download opencv-doc >/dev/null && dpkg -x opencv-doc_*.deb doc)
messi="$(find "$tmp/doc" -name messi5.jpg | head -n 1)"
[ -n "$messi" ] || { echo "opencv-doc has no messi5.jpg" >&2; exit 1; }
$convert "$messi" -crop 200x160+100+30 +repage -resize 300% -quality 85 samples/pictures/face.jpg

echo "samples/question.pcm: $(stat -c %s samples/question.pcm) bytes"
echo "samples/picture.jpg: $(stat -c %s samples/picture.jpg) bytes"
ls -l samples/questions samples/pictures
