// The lockstep access trace through the bus: recording, replay against it,
// the shadow's refusals and results, suppression, and the JSON writers'
// bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_lockstep.h"
#include "runtime/core/psx_memory.h"

namespace {

// Makes guest loads and stores through the bus while the lockstep shadow records or replays them,
// then checks the trace and the verdict. The usual path is record begin, accesses, record end,
// replay begin, the same or altered accesses, replay end. Mode and trace are global state, so the
// fixture resets them before and after a test. The replay tests share one recording of three
// accesses and differ in what they play back against it. The remaining tests cover refused begins,
// suppression, function entries and the JSON text.
constexpr uint32_t k_a = 0x80020000u;

// Reads host memory directly, so the check itself adds no entry to a trace. The mask drops the
// segment bits of the guest address.
uint32_t ram_word(uint32_t addr)
{
    uint32_t v;
    std::memcpy(&v, g_psx_ram + (addr & g_psx_ram_mask), 4);
    return v;
}

class LockstepTrace : public ::testing::Test {
protected:
    void SetUp() override
    {
        ls_reset();
        // 256 KB from the start of RAM, which covers k_a at offset 0x20000.
        std::memset(g_psx_ram, 0, 0x40000);
    }
    void TearDown() override { ls_reset(); }

    // Records a load of k_a and a store of 7 to k_a + 4, made through the bus.
    void record_load_and_store()
    {
        // A failed ASSERT in this helper returns from the helper alone; the calling test goes on.
        ASSERT_EQ(ls_shadow_record_begin(), 1);
        // Three entries result: a word store, a word load that sees that store, and a half-word
        // store.
        psx_write_word(k_a, 0x11223344u);
        EXPECT_EQ(psx_read_word(k_a), 0x11223344u);
        psx_write_half(k_a + 4, 7);
        // exc starts at 1 so that the 0 expected below must have been written by the call.
        int32_t n = 0, exc = 1;
        ASSERT_EQ(ls_shadow_record_end(&n, &exc), 1);
        EXPECT_EQ(n, 3);
        EXPECT_EQ(exc, 0);
    }
};

TEST_F(LockstepTrace, RecordsAccessesInOrderAndTheBusStillPerformsThem)
{
    record_load_and_store();
    EXPECT_EQ(ram_word(k_a), 0x11223344u);
    LsTraceEntry e{};
    ASSERT_EQ(ls_trace_get(0, &e), 1);
    // Kind 1 is a store, kind 0 a load.
    EXPECT_EQ(e.kind, 1);
    EXPECT_EQ(e.size, 4);
    EXPECT_EQ(e.addr, k_a);
    ASSERT_EQ(ls_trace_get(1, &e), 1);
    EXPECT_EQ(e.kind, 0);
    EXPECT_EQ(e.value, 0x11223344u);
    ASSERT_EQ(ls_trace_get(2, &e), 1);
    EXPECT_EQ(e.size, 2);
    EXPECT_EQ(e.value, 7u);
}

TEST_F(LockstepTrace, TheTraceHoldsExactly65536AccessesAndTheNextOverflows)
{
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    // The read that takes the last slot must not raise the overflow flag; the one after it raises
    // the flag and leaves the count at the cap.
    for (int i = 0; i < LS_TRACE_CAP; i++)
        psx_read_byte(k_a);
    EXPECT_EQ(ls_trace_count(), LS_TRACE_CAP);
    EXPECT_EQ(ls_trace_overflowed(), 0);
    psx_read_byte(k_a);
    EXPECT_EQ(ls_trace_count(), LS_TRACE_CAP);
    EXPECT_EQ(ls_trace_overflowed(), 1);
    int32_t n = 0, exc = 0;
    EXPECT_EQ(ls_shadow_record_end(&n, &exc), 0) << "an overflowed trace is incomplete";
    EXPECT_EQ(ls_shadow_replay_begin(), 0) << "and cannot be replayed";
}

// Replays feed the recorded values and compare; guest memory is never
// touched, whatever the replay stores.
struct ReplayCase {
    const char* name;
    // Plain function pointer: the lambdas in the table capture nothing, so they convert to it.
    void (*replay)();
    // What ls_shadow_replay_end must return: 1 for a complete match, 0 for a mismatch or for too
    // many or too few accesses.
    int ok;
    // Trace entries used up. A store with a wrong value still uses its entry and the replay goes
    // on; an access of the wrong kind or address does not use the entry it met.
    int32_t consumed;
    int32_t kind;
    // expected comes from the replayed access, actual from the trace: values for a wrong store
    // value, addresses for the other mismatches.
    uint32_t expected, actual;
};

const ReplayCase k_replays[] = {
    {"same accesses",
     [] {
         psx_write_word(k_a, 0x11223344u);
         EXPECT_EQ(psx_read_word(k_a), 0x11223344u);
         psx_write_half(k_a + 4, 7);
     },
     1, 3, LS_MISMATCH_NONE, 0, 0},
    {"another value written",
     [] {
         // Entry 0 mismatches by value, yet the two accesses after it still match, so 3 entries
         // are consumed and the report stays on the first.
         psx_write_word(k_a, 0x55555555u);
         psx_read_word(k_a);
         psx_write_half(k_a + 4, 7);
     },
     0, 3, LS_MISMATCH_WRITE_VALUE, 0x55555555u, 0x11223344u},
    {"one read more than recorded",
     [] {
         psx_write_word(k_a, 0x11223344u);
         psx_read_word(k_a);
         psx_write_half(k_a + 4, 7);
         // The trace is used up after three entries, so this load is answered with 0. The replay
         // fails without a mismatch kind.
         EXPECT_EQ(psx_read_word(k_a + 8), 0u);
     },
     0, 3, LS_MISMATCH_NONE, 0, 0},
    {"read at another address",
     [] {
         psx_write_word(k_a, 0x11223344u);
         // Entry 1 is a load of k_a, so this load gets 0 instead of the recorded value, and
         // consumed stays at 1.
         EXPECT_EQ(psx_read_word(k_a + 0x40), 0u);
     },
     0, 1, LS_MISMATCH_READ, k_a + 0x40, k_a},
    {"write where a read was",
     [] {
         psx_write_word(k_a, 0x11223344u);
         // Entry 1 is a load, so a store fails here even at the same address; that is why both
         // reported addresses are k_a.
         psx_write_word(k_a, 1);
     },
     0, 1, LS_MISMATCH_WRITE_ADDR, k_a, k_a},
    {"fewer accesses", [] { psx_write_word(k_a, 0x11223344u); }, 0, 1, LS_MISMATCH_NONE, 0, 0},
};

class LockstepReplay : public LockstepTrace, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(LockstepReplay, ComparesWithTheTraceAndLeavesMemoryAlone)
{
    const ReplayCase& c = GetParam();
    record_load_and_store();
    // Wipes out what the recording left in RAM. A replayed load that returns 0x11223344 must then
    // have it from the trace, and a store that reached RAM would break the 0xA5 pattern.
    std::memset(g_psx_ram + (k_a & g_psx_ram_mask), 0xA5, 16);
    // The mismatch report must give back this pc, so it is set before the accesses.
    ls_replay_set_pc(0x80030000u);
    ASSERT_EQ(ls_shadow_replay_begin(), 1);
    EXPECT_EQ(g_ls_replay_active, 1);
    c.replay();
    int32_t consumed = -1, kind = -1;
    uint32_t pc = 0, addr = 0, exp = 0, act = 0;
    EXPECT_EQ(ls_shadow_replay_end(&consumed, &kind, &pc, &addr, &exp, &act), c.ok);
    EXPECT_EQ(consumed, c.consumed);
    EXPECT_EQ(kind, c.kind);
    // A replay that fails by its number of accesses has no mismatch kind, so there is no pc or
    // value pair to compare.
    if (c.kind != LS_MISMATCH_NONE) {
        EXPECT_EQ(pc, 0x80030000u);
        EXPECT_EQ(exp, c.expected);
        EXPECT_EQ(act, c.actual);
    }
    EXPECT_EQ(g_ls_mode, 0);
    EXPECT_EQ(g_ls_replay_active, 0);
    for (uint32_t i = 0; i < 16; i++)
        EXPECT_EQ(g_psx_ram[(k_a & g_psx_ram_mask) + i], 0xA5) << i;
}

// Test names may hold only letters, digits and underscores, so the spaces of the case names are
// replaced.
INSTANTIATE_TEST_SUITE_P(Cases, LockstepReplay, ::testing::ValuesIn(k_replays), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n)
        if (ch == ' ')
            ch = '_';
    return n;
});

TEST_F(LockstepTrace, UsersNeverNestAndEndsWithoutABeginChangeNothing)
{
    // The 5s are markers: an end without a begin must return 0 and leave its outputs as they were.
    int32_t n = 5, exc = 5;
    EXPECT_EQ(ls_shadow_record_end(&n, &exc), 0);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(exc, 5);
    EXPECT_EQ(ls_shadow_replay_end(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);

    ASSERT_EQ(ls_shadow_record_begin(), 1);
    EXPECT_EQ(ls_shadow_record_begin(), 0);
    EXPECT_EQ(ls_shadow_replay_begin(), 0);
    // The current frame is 0 and lies inside this window, so the refusal below comes from the
    // recording and not from the window.
    ls_func_set_window(0, 100);
    EXPECT_EQ(ls_func_enter(0x80020000u, 1), 0) << "a recording is active";
    LsFuncDivergence d{};
    ls_get_func_divergence(&d, nullptr, nullptr);
    EXPECT_EQ(d.skipped_conflict, 1u);
    ls_shadow_abort();
    EXPECT_EQ(g_ls_mode, 0);
    // The abort has released the trace, so a new recording can begin at once.
    EXPECT_EQ(ls_shadow_record_begin(), 1);
    ls_shadow_abort();
}

TEST_F(LockstepTrace, SuppressionAndAStoreWithTheCacheIsolatedKeepOutOfTheTrace)
{
    // Returns the remaining depth. If it could fall to -1, the next begin would only bring it back
    // to 0 and suppress nothing.
    EXPECT_EQ(ls_suppress_end(), 0) << "never below 0";
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    ls_suppress_begin();
    psx_read_word(k_a);
    EXPECT_EQ(ls_suppress_end(), 0);
    EXPECT_EQ(ls_trace_count(), 0);
    // Bit 16 of the status register isolates the cache, so the store below does not go to RAM.
    uint32_t sr = 0x10000u;
    memory_set_sr_ptr(&sr);
    psx_write_word(k_a, 1);
    // sr is a local variable; the bus must not keep its address after the test.
    memory_set_sr_ptr(nullptr);
    int32_t n = 0, exc = 0;
    EXPECT_EQ(ls_shadow_record_end(&n, &exc), 0) << "an isolated store cannot be replayed";
    EXPECT_EQ(ls_shadow_replay_begin(), 0);
}

// Function-level entries: the window, the address range, and an exit with
// nothing recorded.
TEST_F(LockstepTrace, FunctionEntriesCountWhyTheyWereNotChecked)
{
    CPUState ctx{};
    EXPECT_EQ(ls_func_enter(0x80020000u, 1), 0) << "no window";
    ls_func_set_window(10, 20);
    EXPECT_EQ(ls_func_enter(0x80020000u, 1), 0) << "frame 0 lies outside";
    ls_func_set_window(0, 20);
    EXPECT_EQ(ls_func_enter(0x80001000u, 1), 0) << "below the text";
    ASSERT_EQ(ls_func_enter(0x80020000u, 1), 1);
    ls_func_exit(0x80020000u, &ctx, 1);
    ASSERT_EQ(ls_func_enter(0x80020000u, 1), 1);
    // This exit names another address than its enter, unlike the one above, which matches but has
    // no accesses recorded.
    ls_func_exit(0x80020004u, &ctx, 1);
    LsFuncDivergence d{};
    ls_get_func_divergence(&d, nullptr, nullptr);
    EXPECT_EQ(d.skipped_disabled, 1u);
    EXPECT_EQ(d.skipped_unhandled, 1u);
    EXPECT_EQ(d.skipped_conflict, 1u);
    EXPECT_EQ(d.found, 0u);
}

// The writers keep their members in order and stay inside any buffer.
TEST_F(LockstepTrace, JsonIsCutAtTheBufferNeverPastIt)
{
    char full[2048];
    const int32_t n = ls_get_func_json(full, sizeof full);
    const std::string f(full);
    // The returned length leaves out the terminating zero.
    ASSERT_EQ(n, static_cast<int32_t>(f.size()));
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(f.rfind("{\"found\":0,\"kind\":\"none\",\"frame\":0,\"entry\":\"0x00000000\",\"pc\":", 0), 0u) << f;
    const char* order[] = {"addr", "interp_expected", "compiled_actual", "reg", "segments_checked", "skipped_irq",
                           "skipped_overflow", "skipped_unhandled", "skipped_conflict", "skipped_disabled",
                           "window", "trace_ops", "replay_ops", "steps", "div_idx", "trace"};
    size_t at = 0;
    for (const char* k : order) {
        // Searching on from the previous key enforces the order. The closing quote and colon keep
        // "trace" from matching "trace_ops".
        const size_t p = f.find(std::string("\"") + k + "\":", at);
        ASSERT_NE(p, std::string::npos) << k;
        at = p;
    }
    EXPECT_EQ(f.substr(f.size() - 3), "[]}");
    char block[512];
    ls_get_diverge_json(block, sizeof block);
    EXPECT_EQ(std::string(block).rfind("{\"found\":0,\"kind\":\"none\",\"frame\":0,\"block\":", 0), 0u) << block;

    for (int32_t size : {1, 2, 17, 100}) {
        char small[128];
        // The x filling shows a write past the given size. With size 17 the text takes bytes 0 to
        // 15, the zero goes to byte 16, and byte 17 must still be x.
        std::memset(small, 'x', sizeof small);
        const int32_t k = ls_get_func_json(small, size);
        EXPECT_EQ(k, size - 1);
        EXPECT_EQ(small[size - 1], '\0');
        EXPECT_EQ(std::string(small, static_cast<size_t>(k)), f.substr(0, static_cast<size_t>(k)));
        EXPECT_EQ(small[size], 'x') << "written past the buffer at " << size;
    }
    // A null buffer or a size of 0 leaves no room even for the terminator, so the length is 0.
    EXPECT_EQ(ls_get_func_json(nullptr, 100), 0);
    EXPECT_EQ(ls_get_diverge_json(full, 0), 0);
}

}  // namespace
