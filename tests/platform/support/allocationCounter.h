// Counts every operator new of the program that includes allocationCounter.cpp,
// so that tests and benchmarks can show a path takes no memory.
#pragma once
#include <atomic>
#include <cstddef>

namespace kxtest {

long allocationCount();

// Allocations made between construction and count().
class AllocationScope {
public:
    AllocationScope() : mStart(allocationCount()) {}
    long count() const { return allocationCount() - mStart; }

private:
    long mStart;
};

} // namespace kxtest
