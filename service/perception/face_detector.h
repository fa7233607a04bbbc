// Counts frontal faces in a frame with a local binary pattern cascade.
#ifndef ZORVIK_PERCEPTION_FACE_DETECTOR_H_
#define ZORVIK_PERCEPTION_FACE_DETECTOR_H_

#include <memory>
#include <string>

#include "perception/image.h"
#include "status.h"

namespace zorvik {
namespace perception {

constexpr char kDefaultFaceCascade[] =
    "/usr/share/opencv4/lbpcascades/lbpcascade_frontalface_improved.xml";

// Thread-safe: up to `max_parallel` frames are looked at at once, each with a
// classifier of its own; past that CountFaces fails with kUnavailable.
class FaceDetector {
 public:
  // Loads one classifier now so that a bad path fails here.
  static Status Create(const std::string& cascade_path, int max_parallel,
                       std::unique_ptr<FaceDetector>* out);
  ~FaceDetector();
  FaceDetector(const FaceDetector&) = delete;
  FaceDetector& operator=(const FaceDetector&) = delete;

  Status CountFaces(const RgbImage& image, int* faces);

 private:
  struct Impl;
  explicit FaceDetector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace perception
}  // namespace zorvik

#endif  // ZORVIK_PERCEPTION_FACE_DETECTOR_H_
