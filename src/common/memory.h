#pragma once
// Handing memory the process has freed back to the operating system.

namespace brenlow {

// Returns the free memory of every allocator arena to the system. The allocator keeps
// freed memory for reuse, per arena; a large buffer freed on a thread that does not
// allocate again stays resident.
void release_free_heap_memory() noexcept;

}  // namespace brenlow
