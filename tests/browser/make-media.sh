#!/usr/bin/env bash
# Makes the browser's fake microphone and camera from the samples:
#   make-media.sh SAMPLES_DIR OUT_DIR
# The fake microphone starts with the capture, before the page is connected:
# each file begins with 3 s of silence, more than connecting takes.
# turn.wav: a question, then silence (the fake microphone plays the file in a
# loop: the silence outlasts the answer); barge-in.wav: a question, a pause
# shorter than its answer, a second question over that answer, then silence;
# push-to-talk.wav: the question between pauses, short enough to loop while
# the test waits for a pause to press the key in;
# picture.mjpeg: the sample picture as a one-frame MJPEG stream.
set -euo pipefail
samples=$1
out=$2
mkdir -p "$out"
raw=(-t raw -r 16000 -b 16 -c 1 -e signed-integer)
wav=(-r 48000 -b 16 -c 1 -e signed-integer)
silence() { sox -n "${wav[@]}" "$out/silence-$1.wav" trim 0 "$1"; }
silence 1.5; silence 3; silence 30
sox "${raw[@]}" "$samples/question.pcm" "${wav[@]}" "$out/question.wav"
sox "${raw[@]}" "$samples/questions/colours.pcm" "${wav[@]}" "$out/colours.wav"
sox "$out/silence-3.wav" "$out/question.wav" "$out/silence-30.wav" "$out/turn.wav"
sox "$out/silence-3.wav" "$out/question.wav" "$out/silence-1.5.wav" "$out/colours.wav" \
    "$out/silence-30.wav" "$out/barge-in.wav"
sox "$out/silence-1.5.wav" "$out/question.wav" "$out/silence-3.wav" "$out/push-to-talk.wav"
cp "$samples/picture.jpg" "$out/picture.mjpeg"
