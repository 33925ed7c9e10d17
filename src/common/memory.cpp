/*
 * Tunes glibc's malloc and maps anonymous pages directly, outside the heap.
 */
#include "common/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <new>

namespace brenlow {

void configure_allocator() noexcept {
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedAllocationBytes));
}

void release_free_heap_memory() noexcept { (void)malloc_trim(0); }

void* map_pages(std::size_t size) {
  void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, which is not a null pointer.
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

// The size must match the one given to map_pages.
void unmap_pages(void* block, std::size_t size) noexcept {
  if (block != nullptr) (void)::munmap(block, size);
}

}  // namespace brenlow
