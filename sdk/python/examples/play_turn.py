#!/usr/bin/env python3
"""One spoken turn, as zorvikDemo plays it: connect, send the camera picture,
stream the question as the microphone, keep the answer audio.

    ZORVIK_API_KEY=... play_turn.py QUESTION.pcm PICTURE.jpg ANSWER.pcm [URL]
"""
import json, os, sys, time
import convsdk
from convsdk import EventType

question, picture, answer_path = sys.argv[1:4]
url = sys.argv[4] if len(sys.argv) > 4 else "wss://localhost:18443/api-ws/v1/inference"
conv = convsdk.Conversation()  # events arrive in a queue
conv.connect({"url": url, "apikey": os.environ["ZORVIK_API_KEY"], "mode": "full_duplex",
              "upstream": {"audio_format": "pcm", "sample_rate": 16000},
              "downstream": {"audio_format": "pcm", "sample_rate": 16000,
                             "intermediate_text": "transcript,dialog"}})
# The camera: the video channel, then the picture (a camera sends it every 500 ms).
conv.send_response_data({"type": "prompt", "parameters": {"biz_params": {"videos": [
    {"action": "connect", "type": "voicechat_video_channel"}]}}})
conv.update_message({"type": "update_info", "parameters": {"images": [
    {"type": "base64", "value": convsdk.base64_from_file(picture)}]}})
with open(question, "rb") as f:
    pcm = f.read() + b"\0" * 32000  # the question, then a second of silence
for at in range(0, len(pcm), 3200):  # 100 ms a chunk, in real time
    conv.send_audio(pcm[at:at + 3200])
    time.sleep(0.1)
with open(answer_path, "wb") as out:
    while True:
        event = conv.next_event(timeout=30)
        if event is None or event.type == EventType.CONVERSATION_FAILED:
            sys.exit(f"no answer: {event.response if event else 'timed out'}")
        if event.type == EventType.BINARY:
            out.write(event.data)
        elif event.type in (EventType.HUMAN_SPEAKING_DETAIL, EventType.RESPONDING_DETAIL):
            print(event.name, json.loads(event.response).get("text", ""))
        elif event.type == EventType.DATA_OUTPUT_COMPLETED:
            break
conv.set_action(convsdk.Action.PLAYER_STOPPED)
conv.disconnect()
conv.close()
