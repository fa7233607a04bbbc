// libsamplerate wrapper; see resampler.h.
#include "media/resampler.h"

#include <samplerate.h>

#include <cmath>

namespace zorvik {

// Converts one whole buffer per call: 16-bit samples become floats, go through libsamplerate's
// one-shot converter and are turned back. No converter state survives a call, so chunks of one
// stream converted separately do not join smoothly. On every error path `out` is left as it was.
Status ResamplePcm(const std::vector<int16_t>& in, int in_rate, int out_rate,
                   std::vector<int16_t>* out) {
  if (in_rate < 1000 || in_rate > 192000 || out_rate < 1000 || out_rate > 192000) {
    return Status::InvalidArgument("sample rate out of range");
  }
  if (in_rate == out_rate || in.empty()) {
    *out = in;
    return Status::Ok();
  }
  const double ratio = static_cast<double>(out_rate) / in_rate;
  std::vector<float> in_f(in.size());
  src_short_to_float_array(in.data(), in_f.data(), static_cast<int>(in.size()));
  // The rounded-up length plus 16 spare frames: 100 samples from 16000 to 24000 Hz have ratio 1.5
  // and get room for 166.
  std::vector<float> out_f(static_cast<size_t>(std::ceil(in.size() * ratio)) + 16);

  SRC_DATA data{};
  data.data_in = in_f.data();
  data.input_frames = static_cast<long>(in_f.size());
  data.data_out = out_f.data();
  data.output_frames = static_cast<long>(out_f.size());
  data.src_ratio = ratio;
  data.end_of_input = 1;
  // Speech at 22 kHz: the medium sinc converter is clean and still quick.
  const int err = src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 1);
  if (err != 0) return Status::Internal(src_strerror(err));

  // The converter reports how many frames it really wrote; the unused rest of out_f must not reach
  // the caller as silence.
  out->resize(static_cast<size_t>(data.output_frames_gen));
  src_float_to_short_array(out_f.data(), out->data(), static_cast<int>(out->size()));
  return Status::Ok();
}

}  // namespace zorvik
