// The program's allocation policy (big_alloc.cpp also replaces operator new for the program).
#pragma once

namespace zelvo::app {

// Call first in main, before any thread starts.
void tune_allocator();

}  // namespace zelvo::app
