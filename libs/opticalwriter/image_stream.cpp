// ImageStream: reference handling and reading of a burn_source.
#include "libs/opticalwriter/image_stream.h"

#include <algorithm>

#include <libburn/libburn.h>

namespace opticalwriter {

ImageStream::~ImageStream() { reset(); }

ImageStream &ImageStream::operator=(ImageStream &&other) noexcept {
  if (this != &other) {
    reset();
    source_ = other.release();
  }
  return *this;
}

burn::burn_source *ImageStream::release() {
  burn::burn_source *s = source_;
  source_ = nullptr;
  return s;
}

void ImageStream::reset() {
  if (!source_)
    return;
  // Only the last holder may stop the producer; a burn that still holds the source (libburn
  // takes its own reference) must not see it cut short.
  if (source_->refcount <= 1 && source_->read == nullptr && source_->version >= 1 &&
      source_->cancel != nullptr)
    source_->cancel(source_);
  burn::burn_source_free(source_);
  source_ = nullptr;
}

int64_t ImageStream::size() const {
  if (!source_ || !source_->get_size)
    return 0;
  return static_cast<int64_t>(source_->get_size(source_));
}

int ImageStream::read(uint8_t *buffer, int size) {
  if (!source_ || size < 0)
    return -1;
  // One sector per call, as libburn reads: an image generator may answer a larger request
  // that reaches past its end with "end" and drop the rest.
  constexpr int kSector = 2048;
  int done = 0;
  while (done < size) {
    int want = std::min(kSector, size - done);
    int n;
    if (source_->read != nullptr)
      n = source_->read(source_, buffer + done, want);
    else if (source_->version >= 1 && source_->read_xt != nullptr)
      n = source_->read_xt(source_, buffer + done, want);
    else
      return -1;
    if (n < 0)
      return -1;
    if (n == 0)
      break;
    done += n;
  }
  return done;
}

} // namespace opticalwriter
