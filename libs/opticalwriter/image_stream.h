// An owned reference to an image data source (libburn's burn_source) that a burn writes.
#pragma once

#include <cstdint>

namespace burn {
struct burn_source;
}

namespace opticalwriter {

// Holds one reference to a data source and releases it when destroyed. A source that was not
// read to its end is told to stop first, so an image generator thread behind it ends.
class ImageStream {
public:
  ImageStream() = default;
  // Takes over one reference.
  explicit ImageStream(burn::burn_source *source) : source_(source) {}
  ~ImageStream();
  ImageStream(ImageStream &&other) noexcept : source_(other.release()) {}
  ImageStream &operator=(ImageStream &&other) noexcept;
  ImageStream(const ImageStream &) = delete;
  ImageStream &operator=(const ImageStream &) = delete;

  explicit operator bool() const { return source_ != nullptr; }
  burn::burn_source *get() const { return source_; }
  // Gives up the reference without releasing it.
  burn::burn_source *release();
  void reset();

  // Size of the data in bytes as the source announces it (0: unknown).
  int64_t size() const;
  // Reads up to `size` bytes: the whole buffer unless the data ends. Returns the bytes read,
  // 0 at the end, -1 on failure.
  int read(uint8_t *buffer, int size);

private:
  burn::burn_source *source_ = nullptr;
};

} // namespace opticalwriter
