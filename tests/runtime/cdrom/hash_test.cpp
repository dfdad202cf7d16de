// CRC-32 against zlib and the standard check value; SHA-256 against the
// published vectors, across every padding boundary and split of the input.
#include "runtime/cdrom/cdrom.h"

#include "cdrom_test_util.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstring>

namespace {

using namespace cdrom_test;

// Checks the CRC-32 and SHA-256 routines against outside references, and against themselves when
// the input arrives in pieces. The helpers turn a digest into text, so that a mismatch prints
// readably, and make pseudo-random input. Fixed digests pin down hashing in one call first; the
// tests of long split messages and of large files then take the one-call result as the expected
// value. Incremental hashing runs in the order init, updates, final on one context.
std::string hex(const uint8_t* d, size_t n = 32)
{
    static const char* k = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // High nibble first, so 0xA5 becomes "a5", as the published digests are written.
        s.push_back(k[d[i] >> 4]);
        s.push_back(k[d[i] & 15]);
    }
    return s;
}

// The length comes from the string's size, so the empty message goes in as length 0 with a valid
// pointer.
std::string sha(const std::string& msg)
{
    uint8_t out[32];
    psx_sha256_compute(msg.data(), msg.size(), out);
    return hex(out);
}

// The standard fixes the output of mt19937 for a given seed, so a failure repeats with the same
// bytes on another machine.
std::vector<uint8_t> noise(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v)
        b = uint8_t(rng());
    return v;
}

TEST(Crc32, StandardCheckValueAndEmptyInput)
{
    const char* digits = "123456789";
    EXPECT_EQ(crc32_compute(reinterpret_cast<const uint8_t*>(digits), 9), 0xCBF43926u);
    // With no bytes, the all-ones start value meets the final inversion unchanged and gives 0. A
    // null pointer must be accepted when the length is 0.
    EXPECT_EQ(crc32_compute(nullptr, 0), 0u);
}

TEST(Crc32, MatchesZlibForEveryLengthAndAlignment)
{
    // The 16 spare bytes keep the largest case inside the buffer: offset 7 plus length 4096 ends
    // at 4103 of 4112.
    const std::vector<uint8_t> buf = noise(4096 + 16, 1);
    for (size_t offset = 0; offset < 8; ++offset) {
        // 7, 8, 9 and 15, 16, 17 sit on both sides of a multiple of eight, where code that takes
        // several bytes per step hands over to its tail loop.
        for (size_t len : {size_t(1), size_t(7), size_t(8), size_t(9), size_t(15), size_t(16),
                           size_t(17), size_t(63), size_t(1000), size_t(4096)}) {
            const uint8_t* p = buf.data() + offset;
            EXPECT_EQ(crc32_compute(p, len), uint32_t(crc32(0, p, uInt(len))))
                << "offset " << offset << " len " << len;
        }
    }
}

TEST(Crc32, ChainedUpdatesOverAnySplitEqualOneCall)
{
    const std::vector<uint8_t> buf = noise(100, 2);
    // Both sides start from all ones and are compared as returned, so only the chaining is under
    // test.
    const uint32_t whole = crc32_update(0xFFFFFFFFu, buf.data(), buf.size());
    // Cuts 0 and 100 leave one part empty, so an update of length 0 must hand back the running
    // value unchanged.
    for (size_t cut = 0; cut <= buf.size(); ++cut) {
        uint32_t c = crc32_update(0xFFFFFFFFu, buf.data(), cut);
        c = crc32_update(c, buf.data() + cut, buf.size() - cut);
        EXPECT_EQ(c, whole) << "split at " << cut;
    }
}

TEST(Sha256, PublishedVectors)
{
    EXPECT_EQ(sha(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopq"
                  "klmnopqrlmnopqrsmnopqrstnopqrstu"),
              "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
    // 1000000 bytes are exactly 15625 blocks of 64, so the padding falls in a block of its own.
    EXPECT_EQ(sha(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// 55 bytes is the longest message whose length still fits the last block;
// 56 to 63 need a second padding block; 64 and 65 cross a whole block.
TEST(Sha256, LengthsAroundThePaddingBoundary)
{
    // 119 and 120 repeat the step from 55 to 56 one block later: 119 + 1 marker byte + 8 length
    // bytes fill 128 exactly, while 120 needs a third block.
    const struct {
        size_t len;
        const char* digest;
    } cases[] = {
        {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {119, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {120, "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
    };
    for (const auto& c : cases) {
        const std::string msg(c.len, 'a');
        EXPECT_EQ(sha(msg), c.digest) << c.len << " bytes in one update";
        // The same message fed a byte at a time, and after a split at every
        // point, goes through the partial-block path.
        PsxSha256Context ctx;
        psx_sha256_init(&ctx);
        for (char ch : msg)
            psx_sha256_update(&ctx, &ch, 1);
        uint8_t out[32];
        psx_sha256_final(&ctx, out);
        EXPECT_EQ(hex(out), c.digest) << c.len << " bytes one at a time";
        for (size_t cut = 0; cut <= c.len; ++cut) {
            // ctx still holds the finished state of the message before, so init has to reset all
            // of it.
            psx_sha256_init(&ctx);
            psx_sha256_update(&ctx, msg.data(), cut);
            // An empty update with a null pointer must leave a half-filled block as it is.
            psx_sha256_update(&ctx, nullptr, 0);
            psx_sha256_update(&ctx, msg.data() + cut, c.len - cut);
            psx_sha256_final(&ctx, out);
            EXPECT_EQ(hex(out), c.digest) << c.len << " bytes split at " << cut;
        }
    }
}

TEST(Sha256, ThreeWaySplitsOfALongMessage)
{
    const std::vector<uint8_t> msg = noise(300, 3);
    uint8_t want[32];
    psx_sha256_compute(msg.data(), msg.size(), want);
    // The largest a + b is 65 + 128 = 193, so the third part keeps at least 107 of the 300 bytes
    // and the subtraction cannot wrap. 55 + 9 fills the first block exactly.
    for (size_t a : {size_t(1), size_t(55), size_t(56), size_t(63), size_t(64), size_t(65)}) {
        for (size_t b : {size_t(0), size_t(9), size_t(64), size_t(128)}) {
            PsxSha256Context ctx;
            psx_sha256_init(&ctx);
            psx_sha256_update(&ctx, msg.data(), a);
            psx_sha256_update(&ctx, msg.data() + a, b);
            psx_sha256_update(&ctx, msg.data() + a + b, msg.size() - a - b);
            uint8_t out[32];
            psx_sha256_final(&ctx, out);
            EXPECT_EQ(hex(out), hex(want)) << a << "+" << b;
        }
    }
}

TEST(Sha256File, DigestOfEmptyAndLargeFiles)
{
    ScratchDir dir;
    write_file(dir / "empty", {});
    uint8_t out[32];
    ASSERT_EQ(psx_sha256_file(dir / "empty", out), PSX_SHA256_FILE_OK);
    EXPECT_EQ(hex(out), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // More than one 1 MiB chunk, not a multiple of it.
    const std::vector<uint8_t> big = noise(3 * 1024 * 1024 + 17, 4);
    write_file(dir / "big", big);
    uint8_t want[32];
    psx_sha256_compute(big.data(), big.size(), want);
    // out still holds the digest of the empty file, so a call that reports success without writing
    // fails the comparison below.
    ASSERT_EQ(psx_sha256_file(dir / "big", out), PSX_SHA256_FILE_OK);
    EXPECT_EQ(hex(out), hex(want));
}

// A directory or a FIFO would open as a stream here and hash as an empty
// file, or block; neither is a file to digest.
TEST(Sha256File, RefusesWhatIsNotARegularFileAndLeavesOutUntouched)
{
    ScratchDir dir;
    fs::create_directory(dir / "subdir");
    // This FIFO has no writer, so a plain blocking open for reading would wait forever; a
    // regression here shows as a hang, not as a failed check.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const char* name : {"missing", "subdir", "fifo"}) {
        uint8_t out[32];
        // A known fill makes a partial write visible: one byte changed from 0xAB fails the loop
        // below.
        std::memset(out, 0xAB, sizeof out);
        EXPECT_EQ(psx_sha256_file(dir / name, out), PSX_SHA256_FILE_CANNOT_OPEN) << name;
        for (uint8_t b : out)
            ASSERT_EQ(b, 0xAB) << name;
    }
}

}  // namespace
