// Stand-ins for the parts that need pocketsphinx, OpenCV or tesseract, in a
// build made without them: each says so when it is made, and the service
// answers without that part.
#include "perception/face_detector.h"
#include "perception/recognizer.h"
#include "perception/text_reader.h"

namespace zorvik {
namespace perception {
namespace {
// Defines members of the recognizer, face and text classes with no engine behind them, so that
// code using them still builds. Calls that return a Status give kUnavailable with a short reason
// and leave their output arguments untouched, so a caller has to test the status before it reads a
// result. The pool calls without a Status answer as an empty pool would. Nothing here depends on
// the order of calls.
constexpr char kNoRecognizer[] = "this build has no speech recognition";
}  // namespace

// ---- recognition -------------------------------------------------------------
struct Recognizer::Impl {};
struct RecognizerPool::Shared {};

Recognizer::Recognizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Destroying a unique_ptr needs the complete type, so the empty Impl has to be defined above this
// line; a mere forward declaration would not compile.
Recognizer::~Recognizer() = default;
Status Recognizer::Start() { return Status::Error(Status::kUnavailable, kNoRecognizer); }
Status Recognizer::Feed(const int16_t*, size_t) {
  return Status::Error(Status::kUnavailable, kNoRecognizer);
}
// There is no Status to return here, so the reason is seen only from Start, Feed or Finish.
std::string Recognizer::Partial() { return std::string(); }
Status Recognizer::Finish(Recognition*) {
  return Status::Error(Status::kUnavailable, kNoRecognizer);
}

RecognizerPool::RecognizerPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
RecognizerPool::~RecognizerPool() = default;
Status RecognizerPool::Create(const RecognizerOptions&, std::unique_ptr<RecognizerPool>*) {
  return Status::Error(Status::kUnavailable, kNoRecognizer);
}
// Null agrees with size() and in_use(), both 0: there is nothing to lend.
std::unique_ptr<Recognizer> RecognizerPool::Acquire() { return nullptr; }
int RecognizerPool::size() const { return 0; }
int RecognizerPool::in_use() const { return 0; }
RecognizerPool::Stats RecognizerPool::stats() const { return Stats(); }

// ---- faces -------------------------------------------------------------------
struct FaceDetector::Impl {};
FaceDetector::FaceDetector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FaceDetector::~FaceDetector() = default;
Status FaceDetector::Create(const std::string&, int, std::unique_ptr<FaceDetector>*) {
  return Status::Error(Status::kUnavailable, "this build cannot look for faces");
}
// The count is not set to 0, which would read as a picture that was searched and holds no face.
Status FaceDetector::CountFaces(const RgbImage&, int*) {
  return Status::Error(Status::kUnavailable, "this build cannot look for faces");
}

// ---- text --------------------------------------------------------------------
struct TextReader::Impl {};
TextReader::TextReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TextReader::~TextReader() = default;
Status TextReader::Create(const std::string&, int, std::unique_ptr<TextReader>*) {
  return Status::Error(Status::kUnavailable, "this build cannot read text");
}
Status TextReader::Read(const RgbImage&, std::vector<std::string>*) {
  return Status::Error(Status::kUnavailable, "this build cannot read text");
}

}  // namespace perception
}  // namespace zorvik
