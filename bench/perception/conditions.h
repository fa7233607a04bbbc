// Acoustic conditions for the perception benchmark beyond pink noise: a
// reverberant room, a telephone line, other voices behind the speaker. All
// on 16 kHz mono speech, deterministic per seed.
#ifndef ZORVIK_BENCH_PERCEPTION_CONDITIONS_H_
#define ZORVIK_BENCH_PERCEPTION_CONDITIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "status.h"

namespace zorvik {
namespace bench {

enum class Condition { kClean, kPink20, kPink10, kRoom, kTelephone, kBabble };

// "clean", "pink20", "pink10", "room", "telephone", "babble".
const char* ConditionName(Condition condition);
const std::vector<Condition>& AllConditions();
// "a,b,..." or "all"; false on a name it does not know.
bool ParseConditions(const std::string& list, std::vector<Condition>* conditions);

constexpr int kBabbleTalkers = 3;

// The conditions to run and their settings.
struct Setup {
  std::vector<Condition> conditions;
  double rt60_s = 0.5, drr_db = 0, babble_snr_db = 10;
  bool mu_law = true;
  std::vector<const std::vector<int16_t>*> babble;  // what the talkers behind may say
};

// `pcm` under `condition` (babble: kBabbleTalkers picked from
// setup.babble); the seed advances once for each random one.
Status ApplyCondition(Condition condition, const Setup& setup, uint32_t* seed,
                      std::vector<int16_t>* pcm);

// The room's impulse response: the direct sound, then an exponentially
// decaying noise tail that falls by 60 dB in `rt60_s`, `drr_db` below the
// direct sound in energy. Convolved; the level and the length stay.
void AddReverb(double rt60_s, double drr_db, uint32_t seed, std::vector<int16_t>* pcm);

// A telephone line: 300-3400 Hz (4th-order high- and low-pass), down to
// 8 kHz, through G.711 mu-law if asked, and back up to 16 kHz.
Status TelephoneBand(bool mu_law, std::vector<int16_t>* pcm);

// G.711 mu-law, as a telephone network codes speech.
uint8_t MuLawEncode(int16_t sample);
int16_t MuLawDecode(uint8_t code);

// Other talkers behind the speaker: each one's speech repeated over the
// whole length from a random start, summed, at `snr_db` below the
// speaker's level (of the words, as AddPinkNoise measures it).
void AddBabble(const std::vector<const std::vector<int16_t>*>& talkers, double snr_db,
               uint32_t seed, std::vector<int16_t>* pcm);

}  // namespace bench
}  // namespace zorvik

#endif  // ZORVIK_BENCH_PERCEPTION_CONDITIONS_H_
