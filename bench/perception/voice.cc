// espeak-ng's voices and noise for the perception benchmark; see voice.h.
#include "voice.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "media/resampler.h"

namespace zorvik {
namespace bench {
namespace {

// espeak-ng calls this with successive chunks of samples, and with a null `wav` at the end.
// `user_data` is the vector that Speak handed to espeak_Synth. Returning 0 lets the synthesis go
// on.
int OnSynth(short* wav, int count, espeak_EVENT* events) {
  if (wav == nullptr || count <= 0 || events == nullptr) return 0;
  auto* out = static_cast<std::vector<int16_t>*>(events->user_data);
  if (out != nullptr) out->insert(out->end(), wav, wav + count);
  return 0;
}

// The synthesizer's own sample rate in Hz, kept between calls as the source rate for resampling; 0
// until the first Speak.
int g_rate = 0;

}  // namespace

Status Speak(const std::string& text, const std::string& voice, int rate,
             std::vector<int16_t>* pcm16k) {
  if (g_rate == 0) {
    g_rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
    if (g_rate <= 0) return Status::Internal("espeak-ng did not initialize");
    espeak_SetSynthCallback(OnSynth);
  }
  if (espeak_SetVoiceByName(voice.c_str()) != EE_OK) {
    return Status::InvalidArgument("no voice " + voice);
  }
  // The final 0 sets the speed as an absolute value, so speeds of successive calls do not add up.
  espeak_SetParameter(espeakRATE, rate, 0);
  std::vector<int16_t> raw;
  unsigned int id = 0;
  // The size includes the terminating null character, as the library expects.
  if (espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, &id,
                   &raw) != EE_OK) {
    return Status::Internal("espeak-ng could not synthesize");
  }
  // OnSynth writes into the local `raw`, so synthesis must be over before it is resampled and
  // destroyed.
  espeak_Synchronize();
  return ResamplePcm(raw, g_rate, 16000, pcm16k);
}

double SpeechRms(const std::vector<int16_t>& pcm) {
  double power = 0;
  size_t voiced = 0;
  for (int16_t s : pcm) {
    // {0, 400, -400, 100} gives 400: the two quiet samples enter neither the sum nor the count.
    if (std::abs(s) > 300) {
      power += static_cast<double>(s) * s;
      ++voiced;
    }
  }
  return voiced == 0 ? 0 : std::sqrt(power / voiced);
}

void AddPinkNoise(double snr_db, uint32_t seed, std::vector<int16_t>* pcm) {
  const double signal_rms = SpeechRms(*pcm);
  // Without speech there is no level to set the noise against. This also catches an empty buffer,
  // which would divide by zero below.
  if (signal_rms == 0) return;
  // Pink from white by Paul Kellet's economy filter.
  std::mt19937 rng(seed);
  std::normal_distribution<double> white(0, 1);
  std::vector<double> noise(pcm->size());
  double b0 = 0, b1 = 0, b2 = 0, noise_power = 0;
  for (double& n : noise) {
    const double w = white(rng);
    b0 = 0.99765 * b0 + w * 0.0990460;
    b1 = 0.96300 * b1 + w * 0.2965164;
    b2 = 0.57000 * b2 + w * 1.0526913;
    n = b0 + b1 + b2 + w * 0.1848;
    noise_power += n * n;
  }
  const double noise_rms = std::sqrt(noise_power / noise.size());
  // With a signal RMS of 2000, 20 dB and a noise RMS of 2, the gain is 2000 / 10 / 2 = 100, which
  // brings the noise to an RMS of 200.
  const double gain = signal_rms / std::pow(10.0, snr_db / 20) / noise_rms;
  for (size_t i = 0; i < pcm->size(); ++i) {
    // Summed as double and clamped before the cast, because converting an out-of-range double to
    // int16_t is undefined.
    const double v = (*pcm)[i] + gain * noise[i];
    (*pcm)[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
}

void Pad(int lead_ms, int tail_ms, std::vector<int16_t>* pcm) {
  // 16 samples make a millisecond at 16 kHz, so 200 ms adds 3200 zeros. Neither length may be
  // negative: the cast would turn it into a huge count.
  pcm->insert(pcm->begin(), static_cast<size_t>(lead_ms) * 16, 0);
  pcm->insert(pcm->end(), static_cast<size_t>(tail_ms) * 16, 0);
}

}  // namespace bench
}  // namespace zorvik
