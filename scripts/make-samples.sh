#!/usr/bin/env bash
# Makes the demo's samples: a spoken question (16 kHz 16-bit mono raw PCM)
# and a 480x720 JPEG, plus a small set of spoken questions in other voices
# and speeds (samples/questions/), the same from other synthesizers, some
# in a room, over a telephone line or with talkers behind
# (samples/questions/engines/), and pictures to ask about
# (samples/pictures/). All are committed; run this only to remake them.
# --engines-only: only samples/questions/engines/.
# The face photo is cut from a sample image of Debian's opencv-doc package,
# fetched with apt-get download and unpacked, not installed.
set -euo pipefail
cd "$(dirname "$0")/.."

convert=/usr/bin/convert  # ImageMagick itself
for tool in espeak-ng flite text2wave sox soxi $convert apt-get dpkg; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done

mkdir -p samples
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# Other synthesizers: flite and festival (text2wave), each voice as the
# engine names it. Each sentence, its peak at 1 dB below full scale, gets
# 100 ms of silence before and 300 ms after (an endpointer's margins), then
# its condition:
#   clean
#   room       sox's reverb (reverberance 70 %, room scale 80 %), peaks
#              back at 3 dB below full scale
#   telephone  300-3400 Hz, 8 kHz, G.711 mu-law, back to 16 kHz
#   babble     two other talkers (espeak-ng and flite, sentences that are
#              no question), each at a quarter of the speaker's peak level
# No randomness: the same bytes on every run.
make_engine_samples() {
  mkdir -p samples/questions/engines
  speak() {  # engine voice words out.wav
    local engine=$1 voice=$2 words=$3 out=$4
    case "$engine" in
      espeak-ng) espeak-ng -v "$voice" -s 150 -w "$tmp/raw.wav" "$words" ;;
      flite) flite -voice "$voice" -t "$words" -o "$tmp/raw.wav" ;;
      festival)
        printf '%s\n' "$words" > "$tmp/words.txt"
        text2wave -eval "(voice_$voice)" "$tmp/words.txt" -o "$tmp/raw.wav" ;;
    esac
    # The engines' own silence off both ends, then the same margins for all.
    sox -D "$tmp/raw.wav" -r 16000 -b 16 -c 1 -e signed-integer "$out" \
      silence 1 0.01 0.3% reverse silence 1 0.01 0.3% reverse norm -1 pad 0.1 0.3
}
speak espeak-ng en "We went to the market on Saturday morning, and then we had lunch." \
  "$tmp/talker1.wav"
speak flite rms "My sister bought a new car last week, a red one." "$tmp/talker2.wav"
while IFS='|' read -r name engine voice condition words; do
  speak "$engine" "$voice" "$words" "$tmp/s.wav"
  out="samples/questions/engines/$name.pcm"
  case "$condition" in
    clean) sox -D "$tmp/s.wav" -t raw "$out" ;;
    room) sox -D "$tmp/s.wav" -t raw "$out" gain -6 reverb 70 50 80 norm -3 ;;
    telephone)
      sox -D "$tmp/s.wav" -r 8000 -e mu-law -t wav "$tmp/line.wav" sinc 300-3400
      sox -D "$tmp/line.wav" -r 16000 -e signed-integer -b 16 -t raw "$out" ;;
    babble)
      sox -D -m -v 1 "$tmp/s.wav" -v 0.25 "$tmp/talker1.wav" -v 0.25 "$tmp/talker2.wav" \
        -t raw "$out" trim 0 "$(soxi -s "$tmp/s.wav")s" ;;
    *) echo "unknown condition $condition" >&2; exit 1 ;;
  esac
done <<'LIST'
flite-slt-colour|flite|slt|clean|What colour is it?
flite-slt-faces|flite|slt|clean|How many faces do you see?
flite-slt-sign|flite|slt|clean|What does the sign say?
flite-rms-bright|flite|rms|clean|Is it bright or dark?
flite-rms-describe|flite|rms|clean|Describe the picture.
flite-awb-people|flite|awb|clean|How many people are there?
flite-slt-read-telephone|flite|slt|telephone|Read the text for me.
flite-rms-colours-room|flite|rms|room|What colours do you see?
flite-slt-anybody-babble|flite|slt|babble|Is there anybody here?
flite-slt-off-lights|flite|slt|clean|Turn on the lights in the kitchen.
flite-rms-off-weather|flite|rms|clean|What is the weather like?
flite-awb-off-keys|flite|awb|clean|Where are my keys?
flite-slt-off-alarm-telephone|flite|slt|telephone|Set an alarm for seven.
flite-rms-off-joke-room|flite|rms|room|Tell me a joke.
festival-kal-colours|festival|kal_diphone|clean|What colours do you see?
festival-kal-people|festival|kal_diphone|clean|How many people are there?
festival-kal-read|festival|kal_diphone|clean|Read the text for me.
festival-slt-bright|festival|cmu_us_slt_arctic_hts|clean|Is it bright or dark?
festival-slt-see|festival|cmu_us_slt_arctic_hts|clean|What do you see?
festival-slt-said|festival|cmu_us_slt_arctic_hts|clean|What did I just say?
festival-kal-faces-telephone|festival|kal_diphone|telephone|How many faces do you see?
festival-slt-sign-room|festival|cmu_us_slt_arctic_hts|room|What does the sign say?
festival-kal-colour-babble|festival|kal_diphone|babble|What colour is it?
festival-kal-off-music|festival|kal_diphone|clean|Play some music please.
festival-slt-off-name|festival|cmu_us_slt_arctic_hts|clean|What is your name?
festival-slt-off-station|festival|cmu_us_slt_arctic_hts|clean|Where is the nearest station?
festival-kal-off-door-room|festival|kal_diphone|room|Open the door please.
festival-slt-off-coffee-babble|festival|cmu_us_slt_arctic_hts|babble|I would like a cup of coffee.
LIST
ls -l samples/questions/engines
}
if [ "${1:-}" = --engines-only ]; then
  make_engine_samples
  exit 0
fi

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

make_engine_samples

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
