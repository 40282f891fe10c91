/*
 * Reports oneTBB's concurrency limit for the caller's arena, including one set by with_threads.
 */
#include "parallel.h"

namespace stationeers::parallel {

int current_threads() { return tbb::this_task_arena::max_concurrency(); }

}  // namespace stationeers::parallel
