// Face counting through OpenCV's cascade classifier; see face_detector.h.
// The only file besides the text reader's that includes a vision library.
#include "perception/face_detector.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <mutex>
#include <vector>

#include "perception/instance_pool.h"

namespace zorvik {
namespace perception {
namespace {

constexpr double kScaleFactor = 1.1;
constexpr int kMinNeighbours = 5;
constexpr int kMinFacePixels = 40;

Status LoadCascade(const std::string& path, std::unique_ptr<cv::CascadeClassifier>* out) {
  auto cascade = std::make_unique<cv::CascadeClassifier>();
  try {
    if (!cascade->load(path) || cascade->empty()) {
      return Status::Error(Status::kNotFound, "cannot load face cascade " + path);
    }
  } catch (const cv::Exception& e) {
    return Status::InvalidArgument("bad face cascade " + path + ": " + e.what());
  }
  *out = std::move(cascade);
  return Status::Ok();
}

}  // namespace

struct FaceDetector::Impl {
  Impl(const std::string& path, int limit)
      : pool([path](std::unique_ptr<cv::CascadeClassifier>* out) { return LoadCascade(path, out); },
             limit) {}
  InstancePool<cv::CascadeClassifier> pool;
};

FaceDetector::FaceDetector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FaceDetector::~FaceDetector() = default;

Status FaceDetector::Create(const std::string& cascade_path, int max_parallel,
                            std::unique_ptr<FaceDetector>* out) {
  if (max_parallel < 1) return Status::InvalidArgument("max_parallel must be at least 1");
  // Sessions already look at frames side by side; OpenCV's own worker pool
  // would only add threads on a busy machine (and hides its locking from
  // the thread sanitizer). Process-wide.
  static std::once_flag once;
  std::call_once(once, [] { cv::setNumThreads(0); });
  auto impl = std::make_unique<Impl>(cascade_path, max_parallel);
  InstancePool<cv::CascadeClassifier>::Lease first;
  Status status = impl->pool.Acquire(&first);
  if (!status.ok()) return status;
  first.Reset();
  out->reset(new FaceDetector(std::move(impl)));
  return Status::Ok();
}

Status FaceDetector::CountFaces(const RgbImage& image, int* faces) {
  if (!image.valid()) return Status::InvalidArgument("not a valid image");
  InstancePool<cv::CascadeClassifier>::Lease lease;
  Status status = impl_->pool.Acquire(&lease);
  if (!status.ok()) return status;
  try {
    // The Mat only wraps the caller's pixels.
    const cv::Mat rgb(image.height, image.width, CV_8UC3,
                      const_cast<uint8_t*>(image.pixels.data()));
    cv::Mat gray;
    cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
    cv::equalizeHist(gray, gray);
    std::vector<cv::Rect> found;
    lease.get()->detectMultiScale(gray, found, kScaleFactor, kMinNeighbours, 0,
                                  cv::Size(kMinFacePixels, kMinFacePixels));
    *faces = static_cast<int>(found.size());
  } catch (const cv::Exception& e) {
    return Status::Internal(std::string("face detection failed: ") + e.what());
  }
  return Status::Ok();
}

}  // namespace perception
}  // namespace zorvik
