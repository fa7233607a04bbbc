// Downlink replay and uplink acknowledgement; see replay_log.h.
#include "dialog/replay_log.h"

namespace zorvik {

bool ReplayLog::Covers(const StreamPosition& pos, const Entry& entry) {
  // A text frame at count 4 is covered once the receiver stands at 5. A binary frame needs all its
  // bytes: 200 bytes from 1000 on are covered at 1200, not at 1199.
  if (entry.text) return entry.at.text < pos.text;
  return entry.at.audio + static_cast<int64_t>(entry.data->size()) <= pos.audio;
}

void ReplayLog::Append(bool text, SharedBytes data) {
  // The entry takes the position before the frame, so it must be stored before `sent_` moves on.
  entries_.push_back({text, sent_, data});
  bytes_ += data->size();
  if (text) {
    ++sent_.text;
  } else {
    sent_.audio += static_cast<int64_t>(data->size());
  }
}

bool ReplayLog::Acknowledge(const StreamPosition& ack) {
  // Equal positions pass, so a repeated ack is accepted and changes nothing.
  if (ack.text < acked_.text || ack.audio < acked_.audio || ack.text > sent_.text ||
      ack.audio > sent_.audio) {
    return false;
  }
  acked_ = ack;
  // A binary frame acknowledged only in part stays whole, and its full size still counts in
  // `bytes_`.
  while (!entries_.empty() && Covers(ack, entries_.front())) {
    bytes_ -= entries_.front().data->size();
    entries_.pop_front();
  }
  return true;
}

bool ReplayLog::Replay(const StreamPosition& from, std::vector<Frame>* out) const {
  out->clear();
  if (from.text < acked_.text || from.audio < acked_.audio || from.text > sent_.text ||
      from.audio > sent_.audio) {
    return false;
  }
  size_t first = 0;
  while (first < entries_.size() && Covers(from, entries_[first])) ++first;
  if (first == entries_.size()) {
    // Everything kept was received: only the end of the stream is a point.
    return from.text == sent_.text && from.audio == sent_.audio;
  }
  // The first frame the client lacks starts at its position, or (a binary
  // frame) holds it; a frame after it that it claims to have is no point.
  const Entry& cut = entries_[first];
  if (cut.at.text != from.text || cut.at.audio > from.audio) return false;
  // A text frame cannot be cut, so the byte count must match exactly as well.
  if (cut.text && cut.at.audio != from.audio) return false;
  for (size_t i = first; i < entries_.size(); ++i) {
    // Only the first frame can be cut: one that starts at 1000, asked for from 1100, gets offset
    // 100. The data is shared, not copied.
    const size_t offset =
        i == first && !cut.text ? static_cast<size_t>(from.audio - cut.at.audio) : 0;
    out->push_back({entries_[i].text, entries_[i].data, offset});
  }
  return true;
}

void AckSchedule::Received(bool text, size_t bytes, TimePoint now) {
  // Tested before counting, so the delay runs from the first frame after an ack and later frames
  // do not push it back.
  if (received_.text == acked_.text && received_.audio == acked_.audio) first_unacked_ = now;
  if (text) {
    ++received_.text;
  } else {
    received_.audio += static_cast<int64_t>(bytes);
  }
}

bool AckSchedule::Due(TimePoint now) const {
  if (received_.text == acked_.text && received_.audio == acked_.audio) return false;
  return received_.audio - acked_.audio >= kAckAudioBytes ||
         received_.text - acked_.text >= kAckTexts || now >= first_unacked_ + kAckDelay;
}

std::optional<AckSchedule::TimePoint> AckSchedule::Deadline() const {
  if (received_.text == acked_.text && received_.audio == acked_.audio) return std::nullopt;
  return first_unacked_ + kAckDelay;
}

StreamPosition AckSchedule::Take() {
  acked_ = received_;
  return received_;
}

}  // namespace zorvik
