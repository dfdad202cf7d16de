// The read side of the resident packs: lookups by index and by sector on a
// small pack made here, the guest-memory hash check, the event ring and the
// two JSON reports with their buffer contract.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "debug/debug_hooks.h"
#include "resident_doubles.h"
#include "resident_test_util.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/cdrom/resident.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timing.h"

namespace {

using resident_test::sha_hex;

// Files at sectors 100 (4096 bytes held) and 200 (2048), one derived blob.
PSXResidentPack small_pack()
{
    // Filled by hand, so the queries are tested without a disc or a build. The blob hashes stay
    // zero, since no lookup here checks them.
    PSXResidentPack p;
    p.data.resize(6144 + 16);
    for (size_t i = 0; i < p.data.size(); i++)
        p.data[i] = uint8_t(i / 7);
    p.blobs = {{0, 4096, {}}, {4096, 2048, {}}, {6144, 16, {}}};
    // The first file has 4000 bytes but holds 4096, which keeps size and held bytes apart in the
    // tests. The last two numbers are the stock flag and the blob.
    p.files = {{100, 4000, 4096, 1, 0}, {200, 2048, 2048, 0, 1}};
    p.derived = {{1, -5, {9, 8, 7}, 2}};
    // Positions in files ordered by sector, as a build would leave them; modified counts the
    // second file, whose stock flag is 0.
    p.lba_index = {0, 1};
    p.modified = 1;
    return p;
}

TEST(ResidentQuery, FindLbaServesOnlyBytesInsideTheFileThatHoldsTheSector)
{
    const PSXResidentPack p = small_pack();
    const uint8_t* d = p.data.data();
    struct Case {
        uint32_t lba, bytes;
        const uint8_t* want;
        uint32_t file;
    };
    // Sector 101 is 2048 bytes into the first file, which leaves 2048 of its 4096: one byte more
    // is refused. A request for no bytes still needs a sector inside the file or right at its end,
    // so 102 is answered and 150, at offset 102400, is not.
    const Case cases[] = {
        {101, 2048, d + 2048, 0},
        {101, 2049, nullptr, 0},
        {99, 0, nullptr, 0},
        {150, 0, nullptr, 0},  // 50 sectors into a file of two
        {100, 4096, d, 0},
        {102, 0, d + 4096, 0},  // the end of the first file, no bytes
        {200, 2048, d + 4096, 1},
        {201, 1, nullptr, 0},
        {0xFFFFFFFFu, 0, nullptr, 0},  // the offset needs more than 32 bits
    };
    for (const Case& c : cases) {
        // 77 is no valid index, so it shows whether a refused lookup wrote to its output.
        uint32_t file = 77;
        EXPECT_EQ(psx_resident_find_lba(&p, c.lba, c.bytes, &file), c.want) << c.lba << " " << c.bytes;
        EXPECT_EQ(file, c.want ? c.file : 77u) << c.lba;
    }
    EXPECT_EQ(psx_resident_find_lba(&p, 101, 0, nullptr), d + 2048);
    EXPECT_EQ(psx_resident_find_lba(nullptr, 101, 0, nullptr), nullptr);
    // A pack without files has an empty index, which the search must survive.
    const PSXResidentPack none;
    EXPECT_EQ(psx_resident_find_lba(&none, 0, 0, nullptr), nullptr);
}

TEST(ResidentQuery, IndexQueriesAnswerInRangeAndLeaveOutputsAloneOtherwise)
{
    const PSXResidentPack p = small_pack();
    // Neither output has 1 as its right value, so an unchanged 1 proves that a refused call wrote
    // nothing.
    uint32_t size = 1, len = 1;
    EXPECT_EQ(psx_resident_file(&p, 1, &size, &len), p.data.data() + 4096);
    EXPECT_EQ(size, 2048u);
    EXPECT_EQ(len, 2048u);
    size = len = 1;
    // 2 is the first index past the two files.
    EXPECT_EQ(psx_resident_file(&p, 2, &size, &len), nullptr);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(psx_resident_file_count(&p), 2u);
    EXPECT_EQ(psx_resident_file_lba(&p, 1), 200u);
    // Out of range gives 0, which a caller cannot tell from a file at sector 0 without checking
    // the count.
    EXPECT_EQ(psx_resident_file_lba(&p, 2), 0u);
    EXPECT_EQ(psx_resident_file_stock(&p, 0), 1u);
    EXPECT_EQ(psx_resident_file_stock(&p, 1), 0u);
    EXPECT_EQ(psx_resident_modified_files(&p), 1u);

    uint32_t file = 0, length = 0;
    int32_t kind = 0;
    uint8_t key[16] = {};
    EXPECT_EQ(psx_resident_derived_count(&p), 1u);
    EXPECT_EQ(psx_resident_derived(&p, 0, &file, &kind, key, &length), p.data.data() + 6144);
    EXPECT_EQ(file, 1u);
    // A negative kind comes back with its sign.
    EXPECT_EQ(kind, -5);
    EXPECT_EQ(key[2], 7);
    EXPECT_EQ(length, 16u);
    // Each output may be null; the pointer is still returned.
    EXPECT_EQ(psx_resident_derived(&p, 0, nullptr, nullptr, nullptr, nullptr), p.data.data() + 6144);
    EXPECT_EQ(psx_resident_derived(&p, 1, &file, &kind, key, &length), nullptr);

    // A null pack acts like an empty one: counts are 0 and lookups give null.
    EXPECT_EQ(psx_resident_file_count(nullptr), 0u);
    EXPECT_EQ(psx_resident_file(nullptr, 0, &size, &len), nullptr);
    EXPECT_EQ(psx_resident_modified_files(nullptr), 0u);
    EXPECT_EQ(psx_resident_derived_count(nullptr), 0u);
    EXPECT_EQ(psx_resident_derived(nullptr, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
}


TEST(ResidentQuery, GuestRangesHashInOrderThroughTheGuestByteRead)
{
    // 700 bytes at 0x80010000 and 30 at 0x00020010 (KUSEG), read as the
    // guest reads them.
    std::vector<uint8_t> a(700), b(30);
    for (size_t i = 0; i < a.size(); i++)
        a[i] = uint8_t(i * 13 + 1);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = uint8_t(0xC0 + i);
    // Written at the offset in RAM, without the segment bits: 0x80010000 is byte 0x10000 of the
    // array, and the KUSEG address 0x00020010 is byte 0x20010.
    std::memcpy(g_psx_ram + 0x10000, a.data(), a.size());
    std::memcpy(g_psx_ram + 0x20010, b.data(), b.size());
    // One hash runs over both ranges in list order, so the expected value is that of the joined
    // bytes.
    std::vector<uint8_t> ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    // The end address is exclusive: the first range is 700 bytes long.
    const PSXResidentGuestRange both[] = {{0x80010000u, 0x80010000u + 700}, {0x00020010u, 0x00020010u + 30}};
    const PSXResidentGuestRange empty[] = {{0x80010000u, 0x80010000u}};
    const PSXResidentGuestRange reversed[] = {{0x80010010u, 0x80010000u}};
    // The hash of no bytes. A refusal with it below cannot come from a wrong hash.
    const std::string nothing = sha_hex({});
    // The hash text is compared exactly: upper-case digits do not match.
    std::string upper = sha_hex(ab);
    for (char& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));

    EXPECT_EQ(psx_resident_guest_ranges_match(both, 2, sha_hex(ab).c_str()), 1);
    EXPECT_EQ(psx_resident_guest_ranges_match(both, 1, sha_hex(a).c_str()), 1);
    EXPECT_EQ(psx_resident_guest_ranges_match(both, 2, sha_hex(a).c_str()), 0);
    EXPECT_EQ(psx_resident_guest_ranges_match(both, 2, upper.c_str()), 0);
    // 63 and 65 digits are refused although the digits shared with the right hash agree.
    EXPECT_EQ(psx_resident_guest_ranges_match(both, 2, sha_hex(ab).substr(0, 63).c_str()), 0);
    EXPECT_EQ(psx_resident_guest_ranges_match(both, 2, (sha_hex(ab) + "0").c_str()), 0);
    EXPECT_EQ(psx_resident_guest_ranges_match(empty, 1, nothing.c_str()), 1);
    // A range whose end lies before its start is refused, not taken as empty; so is a list of no
    // ranges.
    EXPECT_EQ(psx_resident_guest_ranges_match(reversed, 1, nothing.c_str()), 0);
    EXPECT_EQ(psx_resident_guest_ranges_match(nullptr, 1, nothing.c_str()), 0);
    EXPECT_EQ(psx_resident_guest_ranges_match(empty, 0, nothing.c_str()), 0);
    EXPECT_EQ(psx_resident_guest_ranges_match(empty, 1, nullptr), 0);
}

// lo and hi are frames, both included, and max limits the entries. 4 MiB leave 512 bytes for each
// of the 8192 events the ring can hold.
std::string events_json(uint64_t lo, uint64_t hi, uint32_t max)
{
    std::vector<char> buf(4 << 20);
    EXPECT_EQ(psx_resident_events_json(buf.data(), uint32_t(buf.size()), lo, hi, max), 1);
    return buf.data();
}

// Relies on the total being the first value in the report; stoull stops at the comma after it.
uint64_t total_of(const std::string& json) { return std::stoull(json.substr(json.find(':') + 1)); }

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(ResidentEvents, TheRingKeepsTheLatestEventsAndReportsThemOldestFirst)
{
    s_frame_count = 0;
    // Other tests may have recorded events in this process, so all numbers below are relative to
    // this total. A max of 0 still reports it.
    const uint64_t start = total_of(events_json(0, 0, 0));
    // One more than the capacity, so the first event, with sequence number `start`, is pushed out
    // and start + 1 becomes the oldest.
    for (int i = 0; i < 8193; i++)
        psx_resident_record("load", i, uint32_t(i), 2048, 1);
    const std::string all = events_json(0, ~uint64_t(0), 100000);
    EXPECT_EQ(all.rfind("{\"total\":" + std::to_string(start + 8193) + ",\"capacity\":8192,\"entries\":[{\"seq\":" +
                            std::to_string(start + 1) + ",",
                        0),
              0u)
        << all.substr(0, 200);
    EXPECT_EQ(count_of(all, "{\"seq\":"), 8192u);
    EXPECT_EQ(all.substr(all.size() - 3), "}]}");

    // Frames filter, max keeps the newest; the text is the one recorded.
    const uint64_t base = 5000000;
    std::string op = "stream";
    s_frame_count = base;
    psx_resident_record("", -1, 7, 0, 0);
    s_frame_count = base + 1;
    // Read before the event is recorded and expected in it unchanged.
    const uint64_t cycle = psx_get_cycle_count();
    EXPECT_EQ(psx_resident_record(op.c_str(), 2, 300, 4096, 5), 1);
    // Changed after recording: the ring must hold a copy of the text and not the pointer.
    op = "overwritten";
    s_frame_count = base + 2;
    psx_resident_record(nullptr, 3, 9, 1, 0);
    // The event at `base` took number start + 8193, so this one has the next. Three events since
    // the fill make the total start + 8196.
    const std::string seq = std::to_string(start + 8193 + 1);
    EXPECT_EQ(events_json(base + 1, base + 1, 10),
              "{\"total\":" + std::to_string(start + 8196) + ",\"capacity\":8192,\"entries\":[{\"seq\":" + seq +
                  ",\"frame\":" + std::to_string(base + 1) + ",\"cycle\":" + std::to_string(cycle) +
                  ",\"op\":\"stream\",\"file\":2,\"lba\":300,\"bytes\":4096,\"served\":1}]}");
    // Three events match and two are wanted, so the oldest is left out. Null and empty texts both
    // read "?".
    const std::string two = events_json(base, base + 2, 2);
    EXPECT_EQ(count_of(two, "{\"seq\":"), 2u);
    EXPECT_NE(two.find("\"op\":\"stream\""), std::string::npos);
    EXPECT_NE(two.find("\"op\":\"?\",\"file\":3"), std::string::npos);
    EXPECT_NE(events_json(base, base, 1).find("\"op\":\"?\",\"file\":-1"), std::string::npos);
    EXPECT_EQ(count_of(events_json(base, base + 2, 0), "{\"seq\":"), 0u);

    // A long text is cut, never read past.
    s_frame_count = base + 3;
    const std::string long_op(100, 'x');
    psx_resident_record(long_op.c_str(), 0, 0, 0, 0);
    // 63 of the 100 characters remain.
    EXPECT_NE(events_json(base + 3, base + 3, 1).find("\"op\":\"" + std::string(63, 'x') + "\""), std::string::npos);
    // The frame count is a global, set back for the tests that follow.
    s_frame_count = 0;
}

std::string status_json()
{
    std::vector<char> buf(1 << 20);
    EXPECT_EQ(psx_resident_status_json(buf.data(), uint32_t(buf.size())), 1);
    return buf.data();
}

TEST(ResidentReports, StatusEscapesTextsAndReportsFailedRecordsWithZeroCounts)
{
    // Also empties the fingerprint, so nothing is cached and the path stays empty.
    resident_doubles::reset();
    ASSERT_EQ(cdrom_init("/nonexistent/none.iso"), 0);  // no disc: every build fails
    // A control byte, a quote and a backslash in the file name, which reaches the report through
    // the error text.
    const PSXResidentFileSpec files[] = {{"A\x01\"B\\.DAT", 0, nullptr}};
    PSXResidentSpec s{};
    s.struct_size = sizeof s;
    s.title = "Tab\there \"q\" \xC3\xA9";
    s.format = "fmt";
    s.files = files;
    s.file_count = 1;
    EXPECT_EQ(psx_resident_prepare(&s), nullptr);
    const std::string all = status_json();
    const std::string head =
        "{\"title\":\"Tab\\u0009here \\\"q\\\" \xC3\xA9\",\"format\":\"fmt\",\"state\":\"failed\","
        "\"error\":\"A\\u0001\\\"B\\\\.DAT: no disc mounted\",\"path\":\"\",\"files\":0,\"modified\":0,"
        "\"derived\":0,\"blobs\":0,\"bytes\":0,\"ms\":";
    // Searched for rather than expected at the start, since the array may hold records of other
    // tests.
    const size_t at = all.find(head);
    ASSERT_NE(at, std::string::npos) << all;
    // ms with one decimal.
    const size_t ms = at + head.size();
    const size_t end = all.find('}', ms);
    const std::string value = all.substr(ms, end - ms);
    // The shortest form is one digit, the point and one decimal, as in 0.0.
    ASSERT_GE(value.size(), 3u);
    EXPECT_EQ(value[value.size() - 2], '.') << value;
    EXPECT_EQ(all.front(), '[');
    EXPECT_EQ(all.back(), ']');
}

TEST(ResidentReports, BuffersTakeTheWholeTextWithItsNulOrNothing)
{
    const std::string status = status_json();
    // Nothing is prepared or recorded after these two texts are taken, so the calls below must
    // produce them again.
    const std::string events = events_json(0, ~uint64_t(0), 3);
    for (int report = 0; report < 2; report++) {
        const std::string& text = report ? events : status;
        const auto write = [report](char* buf, uint32_t cap) {
            return report ? psx_resident_events_json(buf, cap, 0, ~uint64_t(0), 3) : psx_resident_status_json(buf, cap);
        };
        // Eight bytes more than the text, filled with '#', so that any write shows, also one past
        // the end.
        std::vector<char> buf(text.size() + 8, '#');
        // Room for the text but not for its NUL is refused, and the check below shows that no part
        // of it was written.
        EXPECT_EQ(write(buf.data(), uint32_t(text.size())), 0) << report;
        EXPECT_EQ(std::string(buf.data(), buf.size()), std::string(buf.size(), '#')) << report;
        EXPECT_EQ(write(buf.data(), 0), 0) << report;
        EXPECT_EQ(write(nullptr, uint32_t(buf.size())), 0) << report;
        // The smallest size that is enough.
        EXPECT_EQ(write(buf.data(), uint32_t(text.size() + 1)), 1) << report;
        EXPECT_EQ(std::string(buf.data()), text) << report;
        // The byte after the NUL is still the filler.
        EXPECT_EQ(buf[text.size() + 1], '#') << report;
    }
}

}  // namespace
