// The screenshot request: a path and a pending flag exchanged under one
// mutex, and the outcome published as the ok flag stored before the
// sequence number's release increment, so that a reader that sees the new
// number sees its outcome.
#include "frontend/screenshot.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "frontend/startup.h"

namespace {

std::mutex s_present_shot_mtx;
char s_present_shot_path[512];
uint8_t s_present_shot_pending = 0;
std::atomic<int32_t> s_present_shot_ok{0};
std::atomic<uint32_t> s_present_shot_seq{0};

}  // namespace

extern "C" {

int present_shot_request(const char* path)
{
    if (!path || !*path || g_headless)
        return 0;
    std::lock_guard<std::mutex> lock(s_present_shot_mtx);
    std::strncpy(s_present_shot_path, path, sizeof s_present_shot_path - 1);
    s_present_shot_path[sizeof s_present_shot_path - 1] = '\0';
    s_present_shot_pending = 1;
    return 1;
}

int present_shot_take(char* buf, int size)
{
    if (!buf || size < 1)
        return 0;
    std::lock_guard<std::mutex> lock(s_present_shot_mtx);
    if (!s_present_shot_pending)
        return 0;
    const size_t n = std::min(std::strlen(s_present_shot_path), size_t(size - 1));
    std::memcpy(buf, s_present_shot_path, n);
    buf[n] = '\0';
    s_present_shot_pending = 0;
    return 1;
}

int present_shot_done(int ok)
{
    s_present_shot_ok.store(ok != 0, std::memory_order_relaxed);
    s_present_shot_seq.fetch_add(1, std::memory_order_release);
    return ok != 0;
}

uint32_t present_shot_seq(void) { return s_present_shot_seq.load(std::memory_order_acquire); }

uint32_t present_shot_ok(void) { return uint32_t(s_present_shot_ok.load(std::memory_order_relaxed)); }

}  // extern "C"
