// Reads of the runtime's counters from another thread (the freeze
// watchdog, the crash report): a relaxed atomic load of a word the
// emulation thread writes with plain stores, so that a value is never torn
// and the compiler keeps the read. C++ only.
#pragma once

#include <atomic>

template <typename T>
inline T psx_relaxed_load(const T& v)
{
    return std::atomic_ref<T>(const_cast<T&>(v)).load(std::memory_order_relaxed);
}

// The store for a word another thread reads while the emulation thread
// runs (the phase sampler): relaxed too, a plain move on x86-64.
template <typename T>
inline void psx_relaxed_store(T& v, T value)
{
    std::atomic_ref<T>(v).store(value, std::memory_order_relaxed);
}
