#include "common/memory.h"

#include <malloc.h>

namespace brenlow {

void release_free_heap_memory() noexcept { (void)malloc_trim(0); }

}  // namespace brenlow
