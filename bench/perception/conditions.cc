// Rooms, telephone lines and babble for the perception benchmark; see
// conditions.h.
#include "conditions.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>

#include "media/resampler.h"
#include "name_list.h"
#include "voice.h"

namespace zorvik {
namespace bench {
namespace {

// Alters 16 kHz speech in place so that it sounds as if heard in noise, in a room, over a
// telephone line or among other talkers. ApplyCondition picks the treatment and advances the
// caller's seed once for each random one, so the outcome depends on the order of calls. The room
// and babble treatments measure speech level with SpeechRms: the first restores the dry level, the
// second sets the babble relative to it. Those two and the telephone line keep the number of
// samples.
constexpr int kRate = 16000;
constexpr double kPi = 3.14159265358979323846;

int16_t Clamp16(double v) {
  return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

// In-place radix-2 FFT; `a.size()` a power of two.
void Fft(std::vector<std::complex<double>>* a, bool inverse) {
  const size_t n = a->size();
  // Puts the input in bit-reversed order: `j` counts up with its carry running from the top bit
  // down. For n = 8, i = 1 gives j = 4 and i = 3 gives j = 6; `i < j` keeps a pair from being
  // swapped back.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap((*a)[i], (*a)[j]);
  }
  // Joins transforms of half the length into ones of `len`, doubling until the whole array is one
  // transform.
  for (size_t len = 2; len <= n; len <<= 1) {
    const double angle = 2 * kPi / len * (inverse ? 1 : -1);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (size_t k = 0; k < len / 2; ++k, w *= step) {
        const std::complex<double> u = (*a)[i + k], v = (*a)[i + k + len / 2] * w;
        (*a)[i + k] = u + v;
        (*a)[i + k + len / 2] = u - v;
      }
    }
  }
  // The division by n makes a forward and an inverse pass return the original values.
  if (inverse) {
    for (auto& x : *a) x /= static_cast<double>(n);
  }
}

// A biquad section (the audio EQ cookbook's forms), direct form I.
class Biquad {
 public:
  // All coefficients are divided by `a0` here, so the filter step needs no division. `hz` must lie
  // below half of kRate.
  Biquad(bool high_pass, double hz, double q) {
    const double w0 = 2 * kPi * hz / kRate, c = std::cos(w0), alpha = std::sin(w0) / (2 * q);
    const double a0 = 1 + alpha;
    const double b1 = high_pass ? -(1 + c) : 1 - c;
    b0_ = b2_ = (high_pass ? (1 + c) / 2 : (1 - c) / 2) / a0;
    b1_ = b1 / a0;
    a1_ = -2 * c / a0;
    a2_ = (1 - alpha) / a0;
  }
  double operator()(double x) {
    const double y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
    // The older sample moves first; the other order would lose it.
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = y;
    return y;
  }

 private:
  double b0_, b1_, b2_, a1_, a2_;
  double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

}  // namespace

const char* ConditionName(Condition condition) {
  switch (condition) {
    case Condition::kClean:
      return "clean";
    case Condition::kPink20:
      return "pink20";
    case Condition::kPink10:
      return "pink10";
    case Condition::kRoom:
      return "room";
    case Condition::kTelephone:
      return "telephone";
    case Condition::kBabble:
      return "babble";
  }
  return "?";
}

// ParseConditions chooses from this list, so a new condition has to be added here as well as to
// ConditionName.
const std::vector<Condition>& AllConditions() {
  static const std::vector<Condition> all = {Condition::kClean,     Condition::kPink20,
                                             Condition::kPink10,    Condition::kRoom,
                                             Condition::kTelephone, Condition::kBabble};
  return all;
}

bool ParseConditions(const std::string& list, std::vector<Condition>* conditions) {
  return ParseNameList(list, AllConditions(), ConditionName, conditions);
}

Status ApplyCondition(Condition condition, const Setup& setup, uint32_t* seed,
                      std::vector<int16_t>* pcm) {
  switch (condition) {
    case Condition::kClean:
      break;
    case Condition::kPink20:
    case Condition::kPink10:
      AddPinkNoise(condition == Condition::kPink20 ? 20 : 10, (*seed)++, pcm);
      break;
    case Condition::kRoom:
      AddReverb(setup.rt60_s, setup.drr_db, (*seed)++, pcm);
      break;
    case Condition::kTelephone:
      return TelephoneBand(setup.mu_law, pcm);
    case Condition::kBabble: {
      // One seed serves both the choice of talkers and AddBabble's offsets. Talkers are drawn with
      // replacement, so one may appear twice. With no babble at hand the list stays empty and
      // AddBabble leaves the speech as it is.
      std::mt19937 pick((*seed)++);
      std::vector<const std::vector<int16_t>*> talkers;
      for (int i = 0; i < kBabbleTalkers && !setup.babble.empty(); ++i) {
        talkers.push_back(setup.babble[pick() % setup.babble.size()]);
      }
      AddBabble(talkers, setup.babble_snr_db, pick(), pcm);
      break;
    }
  }
  return Status::Ok();
}

// Convolves the speech with a made-up room response: a direct sound of 1 followed by noise that
// dies away. The part of the tail that runs past the end of the speech is dropped.
void AddReverb(double rt60_s, double drr_db, uint32_t seed, std::vector<int16_t>* pcm) {
  if (pcm->empty() || rt60_s <= 0) return;
  const double level = SpeechRms(*pcm);
  // Amplitude falls by 60 dB (a factor 1000) over rt60_s.
  const size_t length = static_cast<size_t>(rt60_s * kRate);
  std::mt19937 rng(seed);
  std::normal_distribution<double> white(0, 1);
  std::vector<double> ir(length + 1, 0.0);
  double tail_energy = 0;
  for (size_t i = 1; i <= length; ++i) {
    ir[i] = white(rng) * std::exp(-std::log(1000.0) * i / (rt60_s * kRate));
    tail_energy += ir[i] * ir[i];
  }
  // The direct sound has energy 1, so the tail is scaled to 10^(-drr/10): equal energy at 0 dB, a
  // tenth at 10 dB.
  const double gain = std::sqrt(std::pow(10.0, -drr_db / 10) / tail_energy);
  for (size_t i = 1; i <= length; ++i) ir[i] *= gain;
  ir[0] = 1;

  // The transform must hold speech and response together, or the tail would wrap round onto the
  // start. 16000 samples with rt60 0.5 s need 24001, so n becomes 32768.
  size_t n = 1;
  while (n < pcm->size() + ir.size()) n <<= 1;
  std::vector<std::complex<double>> x(n), h(n);
  for (size_t i = 0; i < pcm->size(); ++i) x[i] = (*pcm)[i];
  for (size_t i = 0; i < ir.size(); ++i) h[i] = ir[i];
  Fft(&x, false);
  Fft(&h, false);
  for (size_t i = 0; i < n; ++i) x[i] *= h[i];
  Fft(&x, true);
  // Back to the dry speech's level, measured as SpeechRms does (on a copy
  // at full scale, as its threshold is in sample units).
  std::vector<int16_t> wet(pcm->size());
  double peak = 0;
  for (size_t i = 0; i < wet.size(); ++i) peak = std::max(peak, std::abs(x[i].real()));
  const double full = peak > 0 ? 30000 / peak : 1;
  for (size_t i = 0; i < wet.size(); ++i) wet[i] = Clamp16(x[i].real() * full);
  const double wet_level = SpeechRms(wet);
  // `wet_level` was measured after scaling by `full`, so the ratio corrects that factor: full 2,
  // dry level 1000 and wet level 4000 give 0.5.
  const double scale = wet_level > 0 ? full * level / wet_level : full;
  for (size_t i = 0; i < wet.size(); ++i) wet[i] = Clamp16(x[i].real() * scale);
  pcm->swap(wet);
}

// Encodes sign, exponent and a 4-bit mantissa, all bits inverted. 1000 plus the bias of 132 is
// 1132, whose top bit is bit 10: exponent 3, mantissa 1, byte 0xCE. MuLawDecode turns that into
// 988.
uint8_t MuLawEncode(int16_t sample) {
  constexpr int kBias = 0x84, kClip = 32635;
  // Held as int because -32768 has no positive counterpart in int16_t.
  int s = sample;
  const int sign = s < 0 ? 0x80 : 0;
  if (s < 0) s = -s;
  // Clipping before the bias keeps the sum at 32767 or less, within the bits the exponent search
  // covers.
  s = std::min(s, kClip) + kBias;
  int exponent = 7;
  for (int mask = 0x4000; (s & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
  const int mantissa = (s >> (exponent + 3)) & 0x0F;
  return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

int16_t MuLawDecode(uint8_t code) {
  constexpr int kBias = 0x84;
  code = static_cast<uint8_t>(~code);
  const int exponent = (code >> 4) & 7, mantissa = code & 0x0F;
  const int magnitude = (((mantissa << 3) + kBias) << exponent) - kBias;
  return static_cast<int16_t>(code & 0x80 ? -magnitude : magnitude);
}

Status TelephoneBand(bool mu_law, std::vector<int16_t>* pcm) {
  // Two sections each way: 4th-order Butterworth.
  Biquad filters[] = {{true, 300, 0.5412},  {true, 300, 1.3066},
                      {false, 3400, 0.5412}, {false, 3400, 1.3066}};
  for (int16_t& s : *pcm) {
    double v = s;
    for (Biquad& f : filters) v = f(v);
    s = Clamp16(v);
  }
  std::vector<int16_t> line;
  Status status = ResamplePcm(*pcm, kRate, 8000, &line);
  if (!status.ok()) return status;
  if (mu_law) {
    for (int16_t& s : line) s = MuLawDecode(MuLawEncode(s));
  }
  // Resampling down and up again need not return the same count, so the length is noted here and
  // restored by padding with silence or trimming.
  const size_t length = pcm->size();
  status = ResamplePcm(line, 8000, kRate, pcm);
  pcm->resize(length, 0);
  return status;
}

// Repeats each talker's sentence from a random point for the length of the speech, and sums them
// at equal level so that a loud recording does not dominate.
void AddBabble(const std::vector<const std::vector<int16_t>*>& talkers, double snr_db,
               uint32_t seed, std::vector<int16_t>* pcm) {
  const double level = SpeechRms(*pcm);
  // Without speech there is no level to set the ratio against.
  if (level == 0 || talkers.empty()) return;
  std::mt19937 rng(seed);
  const size_t gap = kRate / 5;  // 200 ms between one talker's sentences
  std::vector<double> babble(pcm->size(), 0.0);
  for (const std::vector<int16_t>* talker : talkers) {
    const double talker_level = SpeechRms(*talker);
    if (talker->empty() || talker_level == 0) continue;
    const size_t period = talker->size() + gap;
    const size_t start = std::uniform_int_distribution<size_t>(0, period - 1)(rng);
    for (size_t i = 0; i < babble.size(); ++i) {
      // A 5000-sample sentence has a period of 8200: starting at 8000, it gives 200 samples of
      // silence and then begins anew.
      const size_t at = (start + i) % period;
      if (at < talker->size()) babble[i] += (*talker)[at] / talker_level;
    }
  }
  double power = 0;
  for (double b : babble) power += b * b;
  if (power == 0) return;
  // Speech at level 2000 and 20 dB calls for babble at 200; if the sum has an RMS of 2, the gain
  // is 100.
  const double gain = level / std::pow(10.0, snr_db / 20) / std::sqrt(power / babble.size());
  for (size_t i = 0; i < pcm->size(); ++i) (*pcm)[i] = Clamp16((*pcm)[i] + gain * babble[i]);
}

}  // namespace bench
}  // namespace zorvik
