#pragma once
// Handing memory the process has freed back to the operating system.
#include <cstddef>

namespace brenlow {

// Allocations of at least this size are mapped from the system on their own and unmapped
// when freed (the allocator's default threshold rises with every such block freed, after
// which message buffers of a few MB stay behind in the arenas of gRPC's threads).
inline constexpr std::size_t kMappedAllocationBytes = 1024 * 1024;

// Process-wide allocator settings, made once at start-up before any thread starts.
void configure_allocator() noexcept;

// Returns the free memory of every allocator arena to the system. The allocator keeps
// freed memory for reuse, per arena; a large buffer freed on a thread that does not
// allocate again stays resident.
void release_free_heap_memory() noexcept;

// Pages mapped straight from the system, for large short-lived blocks: unmapping them
// returns the memory at once, whichever thread does it, where the allocator would keep it
// in the arena of the thread that allocated it. Throws std::bad_alloc when the system
// has no memory left.
void* map_pages(std::size_t size);
void unmap_pages(void* block, std::size_t size) noexcept;

}  // namespace brenlow
