/*
 * Keeps a stack of freed buffers per thread, so no lock is needed: Take pops the one given back
 * last or allocates, and Give frees what exceeds 32.
 */
#include "platform/memory/spare_buffers.h"

#include <vector>

namespace memory {

namespace {

constexpr size_t kKeep = 32;

std::vector<std::unique_ptr<char[]>>& List() {
  thread_local std::vector<std::unique_ptr<char[]>> v;
  return v;
}

}  // namespace

std::unique_ptr<char[]> SpareBuffers::Take() {
  auto& v = List();
  if (v.empty()) return std::unique_ptr<char[]>(new char[kSize]);
  auto b = std::move(v.back());
  v.pop_back();
  return b;
}

void SpareBuffers::Give(std::unique_ptr<char[]> b) {
  if (!b) return;
  auto& v = List();
  if (v.size() < kKeep) v.push_back(std::move(b));
}

}  // namespace memory
