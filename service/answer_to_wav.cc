// zorvik-answer-to-wav: turns answer audio as the demo stores it (pcm, or
// opus packets behind 2-byte big-endian lengths) into a WAV file to play.
#include <opus/opus.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Command-line converter that reads a whole stored answer and writes its samples behind a WAV
// header. main checks the arguments, takes pcm bytes as they are or sends opus bytes through
// DecodeOpus, and has Wav build the file, with PutLe writing the header's numbers lowest byte
// first. The output is opened only after decoding succeeded, so input that does not decode leaves
// an existing file untouched. Bad arguments exit with 2, failures to read, decode or write with 1.
void PutLe(std::string* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A 16-bit mono PCM WAV file around `pcm`.
std::string Wav(const std::string& pcm, int rate) {
  std::string out = "RIFF";
  // Counts everything after this field: 4 bytes of "WAVE", 24 of format chunk, 8 of data chunk
  // header, then the samples. 1000 bytes of pcm give 1036.
  PutLe(&out, static_cast<uint32_t>(36 + pcm.size()), 4);
  out += "WAVEfmt ";
  PutLe(&out, 16, 4);
  PutLe(&out, 1, 2);  // PCM
  PutLe(&out, 1, 2);  // mono
  PutLe(&out, static_cast<uint32_t>(rate), 4);
  // Bytes per second, at two bytes a sample: 16000 Hz gives 32000. The next two fields are bytes
  // per sample frame and bits per sample.
  PutLe(&out, static_cast<uint32_t>(rate * 2), 4);
  PutLe(&out, 2, 2);
  PutLe(&out, 16, 2);
  out += "data";
  PutLe(&out, static_cast<uint32_t>(pcm.size()), 4);
  return out + pcm;
}

// Decodes length-prefixed Opus packets; false on a packet that does not decode.
bool DecodeOpus(const std::string& in, int rate, std::string* pcm, std::string* error) {
  int status = 0;
  OpusDecoder* decoder = opus_decoder_create(rate, 1, &status);
  if (status != OPUS_OK) {
    *error = std::string("opus: ") + opus_strerror(status);
    return false;
  }
  // An Opus packet holds at most 120 ms of audio, so this fits any packet: 1920 samples at 16000
  // Hz, 5760 at 48000.
  std::vector<opus_int16> samples(static_cast<size_t>(rate) * 120 / 1000);
  size_t at = 0;
  bool ok = true;
  while (ok && at + 2 <= in.size()) {
    // The high byte comes first: 0x01 0x2C is 300. Without the casts, bytes from 0x80 up could
    // turn negative where char is signed.
    const size_t length = (static_cast<uint8_t>(in[at]) << 8) | static_cast<uint8_t>(in[at + 1]);
    at += 2;
    // `at` is never beyond the end here, so the subtraction cannot wrap. A zero length is refused
    // as well.
    if (length == 0 || length > in.size() - at) {
      *error = "a packet length runs past the end of the file";
      ok = false;
      break;
    }
    const int n = opus_decode(decoder, reinterpret_cast<const unsigned char*>(in.data() + at),
                              static_cast<opus_int32>(length), samples.data(),
                              static_cast<int>(samples.size()), 0);
    if (n < 0) {
      *error = std::string("opus: ") + opus_strerror(n);
      ok = false;
      break;
    }
    // `n` counts samples, each two bytes long. Samples of earlier packets stay in `pcm` when a
    // later one fails, but main then writes no file.
    pcm->append(reinterpret_cast<const char*>(samples.data()), static_cast<size_t>(n) * 2);
    at += length;
  }
  // The loop is left by `break` on errors, not by return, so the decoder is freed on those paths
  // too.
  opus_decoder_destroy(decoder);
  return ok;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 5) {
    std::cerr << "usage: zorvik-answer-to-wav pcm|opus SAMPLE_RATE IN OUT.wav\n"
                 "  (raw-opus answers keep no packet boundaries and cannot be converted)\n";
    return 2;
  }
  const std::string format = argv[1];
  const int rate = std::atoi(argv[2]);
  // atoi gives 0 for text that is no number, which the range check turns away. A rate such as
  // 44100 passes here and works for pcm, but opus_decoder_create refuses it.
  if ((format != "pcm" && format != "opus") || rate < 8000 || rate > 48000) {
    std::cerr << "zorvik-answer-to-wav: format must be pcm or opus, rate 8000..48000\n";
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  if (!in) {
    std::cerr << "zorvik-answer-to-wav: cannot read " << argv[3] << "\n";
    return 1;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string pcm, error;
  if (format == "pcm") {
    // Clearing the lowest bit makes the size even: 1001 bytes become 1000, dropping half a sample.
    pcm = bytes.substr(0, bytes.size() & ~static_cast<size_t>(1));
  } else if (!DecodeOpus(bytes, rate, &pcm, &error)) {
    std::cerr << "zorvik-answer-to-wav: " << argv[3] << ": " << error << "\n";
    return 1;
  }
  std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
  out << Wav(pcm, rate);
  // A failed open leaves the stream in a failed state, so this one test after the write catches
  // that as well.
  if (!out) {
    std::cerr << "zorvik-answer-to-wav: cannot write " << argv[4] << "\n";
    return 1;
  }
  std::cout << argv[4] << ": " << pcm.size() / 2 << " samples at " << rate << " Hz\n";
  return 0;
}
