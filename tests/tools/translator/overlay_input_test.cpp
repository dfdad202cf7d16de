// The overlay form's input and output: capture records checked whole before
// anything is translated, and the manifest of a translation - one record a
// function, its CRC over its own bytes, the pair id and provenance.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/cdrom/cdrom.h"
#include "tests/support/scratch_dir.h"
#include "tools/translator/emit_c.h"
#include "tools/translator/overlay_input.h"
#include "tools/translator/program.h"

using namespace KestravinV4::translator;
namespace fs = std::filesystem;

namespace {

// addu v0,zero,zero; beqz a0,+3; addu t0,zero,zero; sll t1,t0,2; jr ra; addu v0,a0,a0
const char* k_b64 = "IRAAAAMAgBAhQAAAKEkIAAgA4AMhEIQA";

// The load address, size, seeds and dispatch arguments are pasted in as raw JSON, so a caller
// brings its own quotes and can pass a number where a string belongs. The base64 text and the
// schema are quoted here.
std::string record(const std::string& load, const std::string& size, const std::string& b64, const std::string& seeds,
                   const std::string& dispatch = "[]", const std::string& schema = "kestravin overlay capture v3")
{
    return "{\"schema\": \"" + schema + "\", \"load_addr\": " + load + ", \"size\": " + size + ", \"guard_bytes\": 0, " +
           "\"bytes_b64\": \"" + b64 + "\", \"executed_pcs\": [], \"dispatch_entry_pcs\": " + dispatch +
           ", \"function_entry_pcs\": [], \"seeds\": " + seeds + "}";
}

class OverlayInput : public ::testing::Test {
protected:
    kv_test::ScratchDir dir{"ovin_", KV_TEST_SCRATCH};
    // Each call writes the same file name, so a later record replaces the earlier one and the
    // returned path stays the same within a test.
    std::string file(const std::string& text)
    {
        const fs::path p = dir / "overlay_captures.json";
        kv_test::write_file(p, std::vector<uint8_t>(text.begin(), text.end()));
        return p.string();
    }
};

TEST_F(OverlayInput, ARecordIsItsTextAndEntries)
{
    // The dispatch list is out of order and repeats the seed. The entries expected below are
    // sorted and hold 0x80010000 once, so the test covers the merging of both lists as well as the
    // reading.
    const std::string path =
        file("[" + record("\"0x80010000\"", "24", k_b64, "[\"0x80010000\"]", "[\"0x80010010\", \"0x80010000\"]") + "]");
    std::string error;
    EXPECT_EQ(overlay_record_count(path, error), 1);
    OverlayRecord r;
    ASSERT_TRUE(read_overlay_record(path, 0, r, error)) << error;
    EXPECT_EQ(r.entries, (std::vector<uint32_t>{0x80010000u, 0x80010010u}));
    ASSERT_EQ(r.image.text.size(), 1u);
    EXPECT_EQ(r.image.text[0].addr, 0x80010000u);
    EXPECT_EQ(r.image.text[0].words.size(), 6u);
    // Word 4 is jr ra, stored as the bytes 08 00 E0 03; the value shows that words are put
    // together little-endian.
    EXPECT_EQ(r.image.text[0].words[4], 0x03E00008u);

    // Discovery starts from the record's entries, with the image's own entry point switched off,
    // since a capture is a piece of code with no program start.
    AnalyseOptions o;
    o.discovery = Discovery::Reachable;
    o.seeds = r.entries;
    o.entry_point = false;
    const Program p = analyse(r.image, o);
    const uint64_t pair = overlay_pair_id(r, k_generator_version);
    EXPECT_NE(pair, 0u);
    const std::string m = overlay_manifest(p, pair);
    // Searching backwards from position 0 can match only at the very start, so this tests a
    // prefix: the manifest must open with the provenance line and then the pair line.
    EXPECT_EQ(m.rfind("# kestravin overlay provenance hosted-v1\nP ", 0), 0u) << m;
    // The record's bytes are also present as read-only data, which gives the test the raw bytes to
    // run its own CRC over. Offset 16 below is 0x80010010 - 0x80010000.
    const uint8_t* bytes = r.image.rodata[0].bytes.data();
    char want[96];
    // The F and R lines are searched for as one string, so they must stand next to each other.
    // Sizes are hexadecimal: 18 is the whole 24 bytes, and this range overlaps the 8 bytes of the
    // second function.
    std::snprintf(want, sizeof want, "F 80010000 %08X\nR 80010000 18\n", crc32_compute(bytes, 24));
    EXPECT_NE(m.find(want), std::string::npos) << m;
    std::snprintf(want, sizeof want, "F 80010010 %08X\nR 80010010 8\n", crc32_compute(bytes + 16, 8));
    EXPECT_NE(m.find(want), std::string::npos) << m;

    std::string c;
    ASSERT_TRUE(emit_overlay_module(p, pair, c, error)) << error;
    // These are fragments of the generated C, not whole declarations; the test fixes the exported
    // names and the ABI value and leaves the rest of the text free to change.
    for (const char* s : {"OVERLAY_EXPORT void func_80010000(CPUState* ctx)", "OVERLAY_EXPORT void func_80010010(",
                          "overlay_abi(void) { return 0x0002001Eu; }", "overlay_pair_id(void)", "overlay_init(",
                          "overlay_flush_cycles(void)"})
        EXPECT_NE(c.find(s), std::string::npos) << s;
}

TEST_F(OverlayInput, ABadRecordIsRefusedWhole)
{
    const std::string seed = "[\"0x80010000\"]";
    // Some values sit right at a limit. Seed 0x80010018 is 0x80010000 + 24, the first address past
    // the bytes. 0x807FFFF0 + 24 is 0x80800008, past the end at 0x80800000. "AAA=" decodes to two
    // bytes and its size says 2, so the whole-word rule is what it breaks. 2147549184 equals
    // 0x80010000, so just the JSON type is wrong.
    struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"not JSON", "[{"},
        {"not an array", "{}"},
        {"another schema", "[" + record("\"0x80010000\"", "24", k_b64, seed, "[]", "v2") + "]"},
        {"a KUSEG load address", "[" + record("\"0x00010000\"", "24", k_b64, "[\"0x00010000\"]") + "]"},
        {"an unaligned load address", "[" + record("\"0x80010002\"", "24", k_b64, seed) + "]"},
        {"a load address as a number", "[" + record("2147549184", "24", k_b64, seed) + "]"},
        {"a short address text", "[" + record("\"0x8001000\"", "24", k_b64, seed) + "]"},
        {"a size that differs", "[" + record("\"0x80010000\"", "28", k_b64, seed) + "]"},
        {"no base64", "[" + record("\"0x80010000\"", "24", "IRAAAAMA*BAhQAAAKEkIAAgA4AMhEIQA", seed) + "]"},
        {"bytes that are no whole words", "[" + record("\"0x80010000\"", "2", "AAA=", seed) + "]"},
        {"bytes past main RAM", "[" + record("\"0x807FFFF0\"", "24", k_b64, "[\"0x807FFFF0\"]") + "]"},
        {"a seed outside the bytes", "[" + record("\"0x80010000\"", "24", k_b64, "[\"0x80010018\"]") + "]"},
        {"an unaligned seed", "[" + record("\"0x80010000\"", "24", k_b64, "[\"0x80010002\"]") + "]"},
        {"no entry at all", "[" + record("\"0x80010000\"", "24", k_b64, "[]") + "]"},
        {"a seed that is a number", "[" + record("\"0x80010000\"", "24", k_b64, "[2147549184]") + "]"},
    };
    for (const auto& c : cases) {
        const std::string path = file(c.text);
        // The record and the error text are made anew for each case, so a message left by one case
        // can't satisfy the check of the next.
        OverlayRecord r;
        std::string error;
        EXPECT_FALSE(read_overlay_record(path, 0, r, error)) << c.what;
        // The message has to name the capture file, whatever the reason for the refusal.
        EXPECT_NE(error.find(path), std::string::npos) << c.what << ": " << error;
    }
    // The record itself is good here; index 1 is one past the only record in the array.
    const std::string path = file("[" + record("\"0x80010000\"", "24", k_b64, seed) + "]");
    OverlayRecord r;
    std::string error;
    EXPECT_FALSE(read_overlay_record(path, 1, r, error));
    EXPECT_NE(error.find("no such record"), std::string::npos) << error;
}

}  // namespace
