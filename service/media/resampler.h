// Sample-rate conversion of 16-bit mono PCM through libsamplerate.
#ifndef ZORVIK_SERVICE_RESAMPLER_H_
#define ZORVIK_SERVICE_RESAMPLER_H_

#include <cstdint>
#include <vector>

#include "status.h"

namespace zorvik {

// Converts the whole of `in` from `in_rate` to `out_rate` (both 1000..192000
// Hz). Equal rates copy.
Status ResamplePcm(const std::vector<int16_t>& in, int in_rate, int out_rate,
                   std::vector<int16_t>* out);

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_RESAMPLER_H_
