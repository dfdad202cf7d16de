/*
 * Backs path-based readers with memory and builds raw disc sectors for the fuzz targets. The
 * constructor creates an anonymous file and links a scratch-folder name to its descriptor; each
 * set call then swaps the bytes behind that unchanged path. A failed system call aborts the
 * process.
 */
#include "tests/fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <sys/mman.h>
#include <unistd.h>

namespace kv_fuzz {
namespace fs = std::filesystem;

namespace {

fs::path g_dir;

void remove_scratch()
{
    std::error_code ec;
    if (!g_dir.empty())
        fs::remove_all(g_dir, ec);
}

[[noreturn]] void die(const char* what)
{
    std::perror(what);
    std::abort();
}

}  // namespace

const fs::path& scratch_dir()
{
    if (g_dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kv_fuzz_XXXXXX";
        // mkdtemp replaces the Xs in place, so the buffer must be writable.
        if (!mkdtemp(pattern.data()))
            die("kv_fuzz: mkdtemp");
        g_dir = pattern;
        std::atexit(remove_scratch);
    }
    return g_dir;
}

MemFile::MemFile(const std::string& name)
{
    fd_ = memfd_create(name.c_str(), MFD_CLOEXEC);
    if (fd_ < 0)
        die("kv_fuzz: memfd_create");
    path_ = (scratch_dir() / name).string();
    // The link resolves through self, so it reaches this descriptor only from within this process.
    const std::string target = "/proc/self/fd/" + std::to_string(fd_);
    if (symlink(target.c_str(), path_.c_str()) != 0)
        die("kv_fuzz: symlink");
}

void MemFile::set(const uint8_t* data, size_t size)
{
    // Emptying first keeps a shorter input from leaving the previous one's tail.
    if (ftruncate(fd_, 0) != 0)
        die("kv_fuzz: ftruncate");
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(fd_, data + done, size - done, off_t(done));
        if (n <= 0)
            die("kv_fuzz: pwrite");
        done += size_t(n);
    }
}

void append_raw_sector(std::vector<uint8_t>& out, uint32_t lba, int mode, const uint8_t* data, size_t size)
{
    static const uint8_t sync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    const size_t at = out.size();
    out.resize(at + 2352, 0);
    uint8_t* s = out.data() + at;
    std::memcpy(s, sync, sizeof sync);
    // Addresses count from 150 sectors before lba 0: lba 16 gives 166, stored as 00:02:16 with
    // bytes 0x00, 0x02, 0x16.
    const uint32_t a = lba + 150;
    auto bcd = [](uint32_t v) { return uint8_t((v / 10) << 4 | (v % 10)); };
    s[12] = bcd(a / 75 / 60 % 100);
    s[13] = bcd(a / 75 % 60);
    s[14] = bcd(a % 75);
    s[15] = uint8_t(mode);
    uint8_t* user = s + 16;
    if (mode == 2) {
        // The four-byte subheader is stored twice, moving user data from offset 16 to 24.
        user[2] = user[6] = 0x08;  // Form 1 data
        user += 8;
    }
    if (data && size)
        std::memcpy(user, data, size < 2048 ? size : 2048);
}

}  // namespace kv_fuzz
