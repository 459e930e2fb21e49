// Counts every allocation of the test program through the global operator
// new, for tests that show a path allocates nothing. Include it in exactly one
// source file of a test executable: it replaces the global operators.
#pragma once
#include <cstdlib>
#include <new>

inline long allocation_count_storage = 0;

// Allocations so far in this program.
inline long allocation_count() { return allocation_count_storage; }

// Not inlined: seen through, the free() of memory that the new-expression
// allocated reads to GCC as a mismatched pair (-Wmismatched-new-delete),
// though this operator new takes it from malloc.
[[gnu::noinline]] void* operator new(std::size_t size)
{
    ++allocation_count_storage;
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) std::abort();
    return p;
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
