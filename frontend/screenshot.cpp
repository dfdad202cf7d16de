// The screenshot request: a path and a pending flag exchanged under one
// mutex, and the outcome published as the ok flag stored before the
// sequence number's release increment, so that a reader that sees the new
// number sees its outcome.
//
// The path comes from a debug-server client, so it never leaves the
// screenshot folder: it is taken below "screenshots/" in the working
// directory, and absolute paths and ".." components are refused.
#include "frontend/screenshot.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

#include "frontend/startup.h"

namespace {

std::mutex s_present_shot_mtx;
char s_present_shot_path[512];
uint8_t s_present_shot_pending = 0;
std::atomic<int32_t> s_present_shot_ok{0};
std::atomic<uint32_t> s_present_shot_seq{0};

// A ".." component anywhere (after the cut, which could make one).
bool climbs_out(std::string_view path)
{
    size_t at = 0;
    while (at <= path.size()) {
        const size_t end = std::min(path.find('/', at), path.size());
        if (path.substr(at, end - at) == "..")
            return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

extern "C" {

int present_shot_request(const char* path)
{
    // There is no Vulkan present path in this build to refuse.
    if (!path || !*path || g_headless || path[0] == '/')
        return 0;
    char confined[sizeof s_present_shot_path];
    const size_t dir = std::strlen(PRESENT_SHOT_DIR);
    std::memcpy(confined, PRESENT_SHOT_DIR, dir);
    const size_t n = std::min(std::strlen(path), sizeof confined - 1 - dir);
    std::memcpy(confined + dir, path, n);
    confined[dir + n] = '\0';
    if (climbs_out(confined + dir))
        return 0;
    std::lock_guard<std::mutex> lock(s_present_shot_mtx);
    std::memcpy(s_present_shot_path, confined, dir + n + 1);
    s_present_shot_pending = 1;
    return 1;
}

int present_shot_take(char* buf, int size)
{
    if (!buf || size < 1)
        return 0;
    {
        std::lock_guard<std::mutex> lock(s_present_shot_mtx);
        if (!s_present_shot_pending)
            return 0;
        const size_t n = std::min(std::strlen(s_present_shot_path), size_t(size - 1));
        std::memcpy(buf, s_present_shot_path, n);
        buf[n] = '\0';
        s_present_shot_pending = 0;
    }
    // The folder itself is made here; a folder below it is the requester's.
    std::error_code ec;
    std::filesystem::create_directory(PRESENT_SHOT_DIR, ec);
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
