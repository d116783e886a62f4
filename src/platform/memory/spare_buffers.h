#pragma once
// The thread's spare 32 KiB buffers: body-sized read and copy buffers are
// taken from here and given back while their owner waits on a slow peer, so
// that thousands of idle streams do not each hold one, and a buffer freed by
// one exchange serves the next on the same thread warm in the cache.

#include <cstddef>
#include <memory>

namespace memory {

class SpareBuffers {
 public:
  static constexpr size_t kSize = 32 << 10;
  // A buffer of kSize bytes (contents undefined).
  static std::unique_ptr<char[]> Take();
  // Keeps b (of kSize bytes) for a later Take on this thread, or frees it.
  static void Give(std::unique_ptr<char[]> b);
};

}  // namespace memory
