#include "platform/memory/held_blocks.h"

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace memory {
namespace {

struct Small {
  long v[3] = {};
};
struct Large {
  char bytes[700] = {};
};

// A freed block stays with the thread for the next object of its type: the
// general allocator does not get it meanwhile, and a block of another type does
// not stand in for it.
TEST(HeldAlloc, KeepsFreedBlocksForTheNextObjectOfTheirType) {
  HeldAlloc<Small> small;
  HeldAlloc<Large> large;
  Small* s = small.allocate(1);
  Large* l = large.allocate(1);
  small.deallocate(s, 1);
  large.deallocate(l, 1);
  void* plain = ::operator new(sizeof(Small));
  EXPECT_NE(plain, static_cast<void*>(s));
  EXPECT_EQ(large.allocate(1), l);
  EXPECT_EQ(small.allocate(1), s);
  ::operator delete(plain);
  small.deallocate(s, 1);
  large.deallocate(l, 1);

  // Arrays are not kept.
  Small* arr = small.allocate(4);
  small.deallocate(arr, 4);
  EXPECT_EQ(small.allocate(1), s);
  small.deallocate(s, 1);
}

// A block given back on another thread serves that thread; the blocks a thread
// keeps are freed when it ends, and objects freed after that are freed at once.
TEST(HeldAlloc, BlocksGivenBackOnAnotherThreadServeThatThread) {
  HeldAlloc<Small> a;
  Small* p = a.allocate(1);
  Small* late = a.allocate(1);
  Small* got = nullptr;
  std::thread other([&] {
    a.deallocate(p, 1);
    got = a.allocate(1);
    a.deallocate(got, 1);  // kept by this thread, freed when it ends
  });
  other.join();
  EXPECT_EQ(got, p);
  a.deallocate(late, 1);
  EXPECT_EQ(a.allocate(1), late);
  a.deallocate(late, 1);
}

// Shared objects made through it, with their counts, end once: allocate_shared's
// object and a deleter's object, with weak references outliving them.
TEST(HeldAlloc, SharedObjectsEndOnce) {
  int deleted = 0;
  Small target;
  std::weak_ptr<Small> w;
  for (int i = 0; i < 3; i++) {
    std::shared_ptr<Small> p(&target, [&deleted](Small*) { deleted++; }, HeldAlloc<Small>());
    std::shared_ptr<Small> q = p;
    w = q;
    EXPECT_EQ(p.use_count(), 2);
  }
  EXPECT_EQ(deleted, 3);
  EXPECT_TRUE(w.expired());
  std::vector<std::shared_ptr<Large>> many;
  for (int i = 0; i < 200; i++) many.push_back(std::allocate_shared<Large>(HeldAlloc<Large>()));
  std::weak_ptr<Large> wl = many.back();
  many.clear();  // more than a thread keeps: the rest are freed
  EXPECT_TRUE(wl.expired());
}

}  // namespace
}  // namespace memory
