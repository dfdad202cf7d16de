// The debug server's runtime hooks and crash-trace rings, its freeze-dump
// sections, and what init arms from the environment.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "debug/debug_hooks.h"
#include "debug/debug_server_state.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timing.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "runtime/gpu/gpu_diag.h"
#include "runtime/gpu/gpu_renderer.h"

namespace dbg = KestravinV4::dbg;

namespace {

// Calls the debug server's hooks directly and checks the global state they leave: rings, watches,
// probes, frame history and the capture mark. Freeze-dump writers print to a stream, so a helper
// gives them a temporary file and returns its text for comparison. Much of this state outlives a
// test, so the tests count from a starting value, save and restore, or assign a fresh struct. They
// set s_frame_count and psx_cycle_count by hand in place of a running machine. Settings from the
// environment take effect when arm_before_listen is called, so variables are set before it and
// removed afterwards.
std::string section(void (*write)(FILE*, int), int count)
{
    FILE* f = std::tmpfile();
    write(f, count);
    std::rewind(f);
    std::string out;
    for (int c; (c = std::fgetc(f)) != EOF;)
        out += static_cast<char>(c);
    std::fclose(f);
    return out;
}

TEST(DebugUnknownDispatch, RingEntriesAndUniqueCounts)
{
    // The ring and the unique table are not emptied here, so both are measured from their present
    // counts.
    const uint64_t seq0 = crash_trace_unknown_seq_get();
    uint32_t unique0 = 0;
    dbg::unknown_unique(&unique0);
    s_frame_count = 0x100000007ull;
    psx_unknown_dispatch_record(0x80012344, 0x12344, 0x80010010, 1, 2);
    // The same target from another caller adds a second ring entry but only raises the count of
    // the one unique slot to 2.
    psx_unknown_dispatch_record(0x80012344, 0x12344, 0x80010020, 3, 4);
    EXPECT_EQ(crash_trace_unknown_seq_get(), seq0 + 2);
    UnknownDispatchEntry e{};
    crash_trace_unknown_get(&e, seq0 + 1);
    EXPECT_EQ(e.seq, seq0 + 1);
    EXPECT_EQ(e.addr, 0x80012344u);
    EXPECT_EQ(e.phys, 0x12344u);
    EXPECT_EQ(e.ra, 0x80010020u);
    EXPECT_EQ(e.a0, 3u);
    EXPECT_EQ(e.a1, 4u);
    EXPECT_EQ(e.frame, 7u);  // the low 32 bits
    uint32_t unique = 0;
    const dbg::UnknownUnique* u = dbg::unknown_unique(&unique);
    EXPECT_EQ(unique, unique0 + 1);
    int found = 0;
    // A slot's place depends on its address, so the whole table is searched; finding exactly one
    // shows that the repeat did not take a second slot.
    for (uint32_t i = 0; i < 1024; i++)
        if (u[i].phys == 0x12344u) {
            EXPECT_EQ(u[i].count, 2u);
            found++;
        }
    EXPECT_EQ(found, 1);
    // Two addresses on the same first slot take two slots.
    psx_unknown_dispatch_record(0, 0x12344 + 4096, 0, 0, 0);
    dbg::unknown_unique(&unique);
    EXPECT_EQ(unique, unique0 + 2);
    s_frame_count = 0;
}

TEST(DebugFreezeDump, EmptySectionsAndTheFrameHistory)
{
    // The dirty-block section depends on this sequence number, so it is set to 0 to make the log
    // look empty, and put back after the loop.
    const uint64_t block_seq = g_dirty_ram_block_log_seq;
    g_dirty_ram_block_log_seq = 0;
    for (auto w : {debug_server_freeze_dump_wtrace_all_json, debug_server_freeze_dump_wtrace_json,
                   debug_server_freeze_dump_sio_pc_json, debug_server_freeze_dump_thread_trace_json,
                   debug_server_freeze_dump_restore_trace_json, debug_server_freeze_dump_fn_entry_json,
                   debug_server_freeze_dump_dirty_block_json, debug_server_freeze_dump_frame_history_json})
        EXPECT_EQ(section(w, 8), "[]");
    g_dirty_ram_block_log_seq = block_seq;
    debug_server_freeze_dump_frame_history_json(nullptr, 8);  // nothing to write to

    // A history of three frames: the newest two, oldest first.
    static dbg::FrameRecord history[dbg::k_history_frames];
    // Records sit at the index of their frame number, which is how the writer finds them. The sr
    // values differ by frame, so the text shows which record was printed.
    for (uint32_t i = 0; i < 3; i++) {
        history[i] = dbg::FrameRecord{};
        history[i].frame = i;
        history[i].verify = -1;
        history[i].sr = 0x40000000u + i;
        std::snprintf(history[i].last_func, sizeof history[i].last_func, "(no tracking)");
    }
    dbg::g_frame_history = history;
    dbg::g_history_count = 3;
    // With three frames stored and two asked for, output starts at frame 3 - 2 = 1.
    const std::string two = section(debug_server_freeze_dump_frame_history_json, 2);
    EXPECT_EQ(two.rfind("[{\"frame\":1,\"verify\":-1,\"sr\":\"0x40000001\",", 0), 0u) << two;
    EXPECT_NE(two.find("},{\"frame\":2,"), std::string::npos);
    EXPECT_TRUE(two.ends_with(",\"last_func\":\"(no tracking)\"}]")) << two;
    EXPECT_EQ(section(debug_server_freeze_dump_frame_history_json, 0), "[]");
    // A slot that no longer holds its frame is left out.
    history[1].frame = 99;
    EXPECT_EQ(section(debug_server_freeze_dump_frame_history_json, 3).find("\"frame\":99"), std::string::npos);
    // The pointer and the count are cleared together, since the empty-section checks above expect
    // no history.
    dbg::g_frame_history = nullptr;
    dbg::g_history_count = 0;
}

// The interpreter's block log keeps its newest record: the section lists
// it when asked for any, and nothing for a record that is not the newest.
TEST(DebugFreezeDump, DirtyBlockSectionIsTheBlockLogsNewestRecord)
{
    const DirtyBlockLogRecord saved = g_dirty_ram_block_log;
    const uint64_t saved_seq = g_dirty_ram_block_log_seq;
    // Values are given in field order. The 7 between t1 and sp belongs to a field that the section
    // does not print, so it is absent from the expected text.
    g_dirty_ram_block_log = {4, 0x80100000u, 0x80010008u, 1, 2, 3, 4, 5, 6, 7, 0x801FFF00u, 9};
    // The sequence number is the next one to be given out, so 5 makes record 4 the newest.
    g_dirty_ram_block_log_seq = 5;
    const std::string record = "[{\"seq\":4,\"target\":\"0x80100000\",\"ra\":\"0x80010008\",\"a0\":\"0x00000001\","
                               "\"a1\":\"0x00000002\",\"a2\":\"0x00000003\",\"a3\":\"0x00000004\","
                               "\"t0\":\"0x00000005\",\"t1\":\"0x00000006\",\"sp\":\"0x801FFF00\",\"frame\":9}]";
    EXPECT_EQ(section(debug_server_freeze_dump_dirty_block_json, 1), record);
    EXPECT_EQ(section(debug_server_freeze_dump_dirty_block_json, 0), "[]");
    // Now the newest would be record 5 while the stored one still says 4, so the section is empty
    // even with room for eight.
    g_dirty_ram_block_log_seq = 6;
    EXPECT_EQ(section(debug_server_freeze_dump_dirty_block_json, 8), "[]") << "the record is not the newest";
    g_dirty_ram_block_log = saved;
    g_dirty_ram_block_log_seq = saved_seq;
}

TEST(DebugTraceRanges, ParsedPhysicalAndRefused)
{
    // A result of 0 or more is the number of ranges, -1 means malformed text and -2 more ranges
    // than the capacity. Blank text is a valid empty list, but a semicolon must be followed by
    // another range.
    struct Case {
        const char* text;
        int capacity;
        int expect;
    } cases[] = {
        {"0x80010000,0x80010010; 0x80020000 , 0x80020004", 4, 2},
        {"0x80010000,0x80010010;", 4, -1},
        {"0x80010000,0x80010010; ", 4, -1},
        {"   ", 4, 0},
        {"", 4, 0},
        {"16,8", 4, -1},
        {"-1,8", 4, -1},
        {"1,-8", 4, -1},
        {"1 8", 4, -1},
        {"1,0x100000000", 4, -1},
        {"1,2;3,4", 1, -2},
        {"1,2x", 4, -1},
    };
    for (const Case& c : cases) {
        PsxTraceRange r[4] = {};
        EXPECT_EQ(psx_debug_parse_trace_ranges(c.text, r, c.capacity), c.expect) << c.text;
    }
    PsxTraceRange r[2] = {};
    ASSERT_EQ(psx_debug_parse_trace_ranges("0x80010000,0x80010010; 0xA0020000,0xA0020004", r, 2), 2);
    // Bounds come back without their segment bits: 0x80010000 gives 0x10000 and 0xA0020004 gives
    // 0x20004.
    EXPECT_EQ(r[0].lo, 0x10000u);
    EXPECT_EQ(r[1].hi, 0x20004u);
    EXPECT_EQ(psx_debug_parse_trace_ranges(nullptr, r, 2), -1);
    EXPECT_EQ(psx_debug_parse_trace_ranges("1,2", r, -1), -1);
}

TEST(DebugTraceRanges, BootRangesAndTheirMessages)
{
    // These bounds are hexadecimal with or without a prefix, and are compared as physical
    // addresses. So 80007514-00007518 is accepted, as 0x7514 is below 0x7518, while 7518-80007514
    // is refused. The message counts ranges from 1.
    struct Case {
        const char* text;
        int expect;
        const char* message;
    } cases[] = {
        {"7514-7518, 0x80075c0 - 0x80075c8", 2, ""},
        {"7514-7518,7600-7500", -1, "range 2: hi must exceed lo (physical)"},
        {"7518-80007514", -1, "range 1: hi must exceed lo (physical)"},  // larger only in KSEG0
        {"80007514-00007518", 1, ""},
        {"7514-7518 junk", -1, "range 2: expected hex lo-hi"},
        {"7514", -1, "range 1: expected hex lo-hi"},
        {"7514-7518,", -1, "range 2: expected hex lo-hi"},
        {"1-2,3-4,5-6,7-8,9-a,b-c,d-e,f-10,11-12", -1, "more than 8 ranges"},
        {"1-2,3-4,5-6,7-8,9-a,b-c,d-e,f-10", 8, ""},
    };
    for (const Case& c : cases) {
        dbg::AddrRange r[8];
        // The buffer starts empty because a successful parse is expected to leave no message.
        char message[96] = "";
        EXPECT_EQ(dbg::parse_wtrace_boot_ranges(c.text, r, message, sizeof message), c.expect) << c.text;
        EXPECT_STREQ(message, c.message) << c.text;
    }
}

TEST(DebugInitEnvironment, PadTypeCycleWatchAndProbe)
{
    // The whole text must be a number in range: 0 and 2 pass, while 3, a negative or trailing
    // letters leave the override at -1, meaning none.
    struct PadCase {
        const char* value;
        int expect;
    } pads[] = {{"0x2", 2}, {"3", -1}, {"-1", -1}, {"1x", -1}, {"0", 0}};
    for (const PadCase& c : pads) {
        // Without a fresh struct, a type accepted in an earlier pass would still be there when a
        // refused value is checked.
        dbg::g_input = dbg::InputOverrides{};
        setenv("PSX_DEBUG_INITIAL_PAD_TYPE", c.value, 1);
        dbg::arm_before_listen();
        EXPECT_EQ(debug_server_get_pad_type_override(), c.expect) << c.value;
        // A pad type brings a neutral pad with it: 0xFFFF is no button pressed, as the pad's bits
        // are active low, and 0x80 is a centred stick.
        if (c.expect >= 0) {
            int sticks[4] = {};
            EXPECT_EQ(debug_server_get_input_override(), 0xFFFF);
            EXPECT_EQ(debug_server_get_axis_override(sticks), 1);
            EXPECT_EQ(sticks[3], 0x80);
        }
    }
    unsetenv("PSX_DEBUG_INITIAL_PAD_TYPE");
    dbg::g_input = dbg::InputOverrides{};

    setenv("PSX_CYC_WATCH", "0x80044580-0x80044DA4", 1);
    // The hit limit is held between 1 and 1024, so 0 becomes 1 and 5000 becomes 1024; an empty
    // value gives the default of 16.
    for (auto [n, limit] : {std::pair{"0", 1u}, std::pair{"5000", 1024u}, std::pair{"", 16u}}) {
        setenv("PSX_CYC_WATCH_N", n, 1);
        dbg::arm_before_listen();
        EXPECT_TRUE(dbg::g_cyc_watch.armed);
        EXPECT_EQ(dbg::g_cyc_watch.limit, limit) << n;
        EXPECT_EQ(dbg::g_cyc_watch.end_phys, 0x44DA4u);
    }
    unsetenv("PSX_CYC_WATCH");
    unsetenv("PSX_CYC_WATCH_N");
    // Removing the variables does not disarm a watch that is already armed, so the struct is
    // cleared too.
    dbg::g_cyc_watch = dbg::CycleWatch{};

    setenv("PSX_QV_INTRO_PROBE", "0", 1);
    // The first two addresses are the same physical one, 0x44580, and the 0 is not taken, so a
    // single probe results.
    setenv("PSX_PC_PROBE", "0x80044580, 0x44580 0", 1);
    dbg::arm_before_listen();
    EXPECT_TRUE(dbg::g_pc_probe.armed);
    EXPECT_EQ(dbg::g_pc_probe.count, 1);
    EXPECT_EQ(dbg::g_pc_probe.pcs[0], 0x44580u);
    EXPECT_EQ(dbg::g_pc_probe.sample_limit, 48);
    // A preset and a list share the 16 slots without duplicates.
    setenv("PSX_QV_INTRO_PROBE", "4", 1);
    dbg::arm_before_listen();
    EXPECT_EQ(dbg::g_pc_probe.count, 9);
    unsetenv("PSX_QV_INTRO_PROBE");
    unsetenv("PSX_PC_PROBE");
    dbg::g_pc_probe = dbg::PcProbe{};
}

TEST(DebugDirtyBreak, CycleWatchRegionsAndOneShotBreak)
{
    dbg::CycleWatch& w = dbg::g_cyc_watch;
    w = dbg::CycleWatch{};
    w.armed = w.has_end = true;
    w.anchor_phys = 0x100;
    w.end_phys = 0x200;
    w.limit = 2;
    // Each pass reaches the anchor and then the end, at cycles 0 and 40, then 1000 and 1041,
    // giving 40 and 41. The third pass comes after the limit of 2 and is not recorded.
    for (int i = 0; i < 3; i++) {
        psx_cycle_count = 1000 * i;
        // No CPU state is passed, as the cycle watch works from the address and psx_cycle_count
        // alone.
        debug_server_dirty_break_maybe_pause(0x80000100, nullptr);
        psx_cycle_count = 1000 * i + 40 + i;
        debug_server_dirty_break_maybe_pause(0x80000200, nullptr);
    }
    EXPECT_EQ(w.hits, 2u);
    EXPECT_FALSE(w.armed);  // the limit disarms it
    EXPECT_EQ(w.ring[0].cycles, 40u);
    EXPECT_EQ(w.ring[1].cycles, 41u);
    w = dbg::CycleWatch{};

    CPUState cpu{};
    // By the MIPS convention register 31 is the return address, 4 the first argument and 29 the
    // stack pointer; the break copies them when it fires.
    cpu.gpr[31] = 0x80010040;
    cpu.gpr[4] = 0xA;
    cpu.gpr[29] = 0x801FFF00;
    dbg::g_dirty_break = dbg::DirtyBreak{};
    dbg::g_dirty_break.active = true;
    dbg::g_dirty_break.lo = 0x80100000;
    dbg::g_dirty_break.hi = 0x80100010;
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80100010, &cpu), 0);  // hi is outside
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80100004, &cpu), 1);
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80100004, &cpu), 0);  // fired once
    EXPECT_EQ(dbg::g_dirty_break.hits, 1u);
    EXPECT_EQ(dbg::g_dirty_break.ra, 0x80010040u);
    EXPECT_EQ(dbg::g_dirty_break.a[0], 0xAu);
    EXPECT_EQ(dbg::g_dirty_break.sp, 0x801FFF00u);
    dbg::g_dirty_break = dbg::DirtyBreak{};
    psx_cycle_count = 0;
}

TEST(DebugReadWatch, RecordsOnlyTheRangeInTheRecordedFrame)
{
    dbg::ReadWatch& w = dbg::g_read_watch;
    // The range is half-open and tied to frame 5. Of the four reads below, value 1 comes a frame
    // early and value 3 is at hi itself, which leaves values 2 and 4.
    w.lo = 0x1000;
    w.hi = 0x1010;
    w.rec_frame = 5;
    w.count = w.overflow = 0;
    s_frame_count = 4;
    debug_server_trace_ram_read_watch(0x1000, 1);
    s_frame_count = 5;
    debug_server_trace_ram_read_watch(0x1000, 2);
    debug_server_trace_ram_read_watch(0x1010, 3);
    debug_server_trace_ram_read_watch(0x100C, 4);
    ASSERT_EQ(w.count, 2u);
    EXPECT_EQ(w.records[0].value, 2u);
    EXPECT_EQ(w.records[1].addr, 0x100Cu);
    EXPECT_EQ(w.records[1].kind, dbg::k_access_ram_read);
    // Setting the count to the capacity stands for a full buffer: a matching read then adds to
    // overflow and writes no record.
    w.count = dbg::k_access_records;
    debug_server_trace_ram_read_watch(0x1000, 5);
    EXPECT_EQ(w.overflow, 1u);

    // The bus's word reads of RAM reach the watch while it is armed, by
    // their offset in RAM (a mirror's too); half-word and byte reads never
    // do, nor reads outside RAM, nor anything while it is unarmed.
    w.count = 0;
    w.lo = 0x2000;
    w.hi = 0x2010;
    const uint32_t word = 0x11223344u;
    // The word is put straight into RAM, at the offset that both bus addresses below resolve to.
    std::memcpy(g_psx_ram + 0x2008, &word, 4);
    EXPECT_EQ(psx_read_word(0x80002008u), word);  // unarmed
    // This flag gates the bus's path to the watch; the direct calls above are recorded without
    // setting it.
    g_ram_read_watch_active = 1;
    EXPECT_EQ(psx_read_word(0x80002008u), word);
    // Without its segment bits the address is 0x202008, and less the 2 MiB of RAM it is 0x2008,
    // the offset recorded.
    EXPECT_EQ(psx_read_word(0xA0202008u), word);  // the 2 MiB mirror
    psx_read_half(0x80002008u);
    psx_read_byte(0x80002008u);
    psx_read_word(0x1F800008u);
    g_ram_read_watch_active = 0;
    ASSERT_EQ(w.count, 2u);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(w.records[i].addr, 0x2008u);
        EXPECT_EQ(w.records[i].value, word);
    }
    w.count = 0;
    // No frame count matches -1, so the watch stays quiet even if its range is hit later.
    w.rec_frame = -1;
    s_frame_count = 0;
}

TEST(DebugHooks, InactiveAnswers)
{
    uint8_t sample[16];
    EXPECT_EQ(host_sampler_supported(), 0);
    EXPECT_EQ(host_sampler_get(0, sample), 0);
    EXPECT_EQ(crash_trace_dispatch_seq_get(), 0u);
    char buf[512];
    const size_t n = ce_profile_json(buf, sizeof buf);
    // The text is built from the returned length, which checks that length along with the content.
    EXPECT_EQ(std::string(buf, n),
              "{\"cur_frame\":4294967295,\"cur_entries\":0,\"cur_max_kb\":0,\"trip\":{\"frame\":0,\"kb\":0,"
              "\"base\":\"0x0\",\"dealloc\":\"0x0\",\"sp\":\"0x0\"},\"frames\":[]}");
    // A loaded state starts the fingerprints again only when asked.
    dbg::g_fp_total = 3;
    debug_server_note_savestate_loaded();
    EXPECT_EQ(dbg::g_fp_total, 3u);
    // The request is used up by one load. The totals go to 0, but wr is a running FNV hash and so
    // goes back to its starting basis.
    dbg::g_fp_reset_on_load = true;
    dbg::g_fp.wc = 9;
    debug_server_note_savestate_loaded();
    EXPECT_EQ(dbg::g_fp_total, 0u);
    EXPECT_EQ(dbg::g_fp.wc, 0u);
    EXPECT_EQ(dbg::g_fp.wr, dbg::k_fnv_basis);
    EXPECT_FALSE(dbg::g_fp_reset_on_load);
}

}  // namespace

namespace {

TEST(DebugOutputPath, StaysInsideTheDebugFolder)
{
    const std::filesystem::path work = std::filesystem::path(KV_TEST_OUT) / "output_path";
    std::filesystem::create_directories(work);
    const auto cwd = std::filesystem::current_path();
    // Accepted paths are relative to the working directory and their folders get created, so the
    // test moves into its own output folder first.
    std::filesystem::current_path(work);
    struct Case {
        // Only a path part that is exactly two dots is refused, so a..b.bin passes. It is refused
        // wherever it stands, even in a/.. which would not climb above the debug folder.
        const char* requested;
        const char* expect;  // null: refused
    } cases[] = {
        {"shot.png", "debug/shot.png"},
        {"frames/a..b.bin", "debug/frames/a..b.bin"},
        {"/etc/passwd", nullptr},
        {"../x", nullptr},
        {"a/../../x", nullptr},
        {"a/..", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        char out[256] = "";
        // A null return means success; otherwise it is the error text.
        const char* err = debug_output_path(c.requested, out, sizeof out);
        if (c.expect) {
            EXPECT_EQ(err, nullptr) << c.requested;
            EXPECT_STREQ(out, c.expect);
            EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(out).parent_path()));
        } else {
            EXPECT_NE(err, nullptr) << c.requested;
        }
    }
    char tiny[8];
    // The result would be debug/long_name.png, 19 characters and a terminator, against a buffer of
    // 8.
    EXPECT_STREQ(debug_output_path("long_name.png", tiny, sizeof tiny), "output path too long");
    std::filesystem::current_path(cwd);
}

}  // namespace

namespace {

TEST(DebugCaptureMark, FreezesOnceUntilReleased)
{
    const std::filesystem::path work = std::filesystem::path(KV_TEST_OUT) / "capture_mark";
    std::filesystem::create_directories(work);
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(work);
    s_frame_count = 12;
    // No native-wide frame on screen: the wide picture is refused and no
    // file is written.
    const char* why = write_wide_png("w.png", nullptr, nullptr);
    ASSERT_NE(why, nullptr);
    // Which reason comes back depends on the backend active at this point, so either is accepted.
    EXPECT_TRUE(std::string(why) == "native-wide not engaged (extra=0; need a wide game frame)" ||
                std::string(why) == "active backend has no wide compositor")
        << why;
    EXPECT_FALSE(std::filesystem::exists("w.png"));

    // Native-wide configured with side columns, but the frame held at 4:3:
    // no wide picture either, whatever the configured offset.
    gr_set_backend(GR_BACKEND_SOFTWARE);
    ASSERT_EQ(gr_wide_supported(), 1);
    gpu_ws_configure(16, 9, 0, 0, WS_MODE_NATIVE_WIDE);
    gpu_ws_set_native_scene_predicate([] { return 1; });
    // A positive configured offset is needed for this case to mean anything: it shows that the
    // refusal follows the frame on screen and not the settings.
    ASSERT_GT(ws_nw_configured_offset(), 0);
    why = write_wide_png("w.png", nullptr, nullptr);
    ASSERT_NE(why, nullptr);
    EXPECT_STREQ(why, "native-wide not engaged (extra=0; need a wide game frame)");
    EXPECT_FALSE(std::filesystem::exists("w.png"));
    gpu_ws_set_native_scene_predicate(nullptr);
    gpu_ws_configure(4, 3, 0, 0, WS_MODE_OFF);

    debug_server_capture_mark();
    EXPECT_EQ(dbg::g_capture.count, 1u);
    EXPECT_EQ(dbg::g_capture.frame, 12u);
    EXPECT_STREQ(dbg::g_capture.wide_path, "capture_mark_12_wide.png");
    // A refused wide picture does not cancel the mark: it is still counted, named after frame 12
    // and followed by the freeze.
    EXPECT_FALSE(dbg::g_capture.wide_ok);
    EXPECT_TRUE(dbg::g_capture_frozen);
    EXPECT_EQ(present_image_ring_frozen(), 1);
    const uint64_t events = gpu_timeline_total();
    // The total is read just before this note, so an unchanged value shows that the frozen
    // timeline dropped it.
    gpu_timeline_note(1, 0, 0);
    EXPECT_EQ(gpu_timeline_total(), events);  // frozen
    // Moving to another frame would make a second mark visible, as its frame and file name would
    // say 13.
    s_frame_count = 13;
    debug_server_capture_mark();  // nothing, not even a second file
    EXPECT_EQ(dbg::g_capture.count, 1u);
    EXPECT_EQ(dbg::g_capture.frame, 12u);

    // The mark's own flag and the three rings are released one by one, since clearing the flag
    // alone would leave the rings frozen for later tests.
    dbg::g_capture_frozen = false;
    present_image_ring_set_frozen(0);
    gpu_timeline_set_frozen(0);
    gpu_gp0_ring_set_frozen(0);
    dbg::g_capture = dbg::CaptureMark{};
    s_frame_count = 0;
    std::filesystem::current_path(cwd);
}

}  // namespace
