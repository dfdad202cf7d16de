// Every case recorded from the console's GTE: the inputs go in through the
// guest's own register moves, the command runs, and all 64 registers read
// back must match bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/core/gte.h"
#include "runtime/core/gte_enhance.h"
#include "runtime/core/psx_translated.h"

#ifndef KV_GTE_HW_CASES
#error "KV_GTE_HW_CASES must name the hardware case file"
#endif

namespace {

// Indexed by register number, so the order is fixed. Both tables serve only the failure messages.
const char* const k_data_names[32] = {
    "VXY0", "VZ0", "VXY1", "VZ1", "VXY2", "VZ2", "RGBC", "OTZ",
    "IR0", "IR1", "IR2", "IR3", "SXY0", "SXY1", "SXY2", "SXYP",
    "SZ0", "SZ1", "SZ2", "SZ3", "RGB0", "RGB1", "RGB2", "RES1",
    "MAC0", "MAC1", "MAC2", "MAC3", "IRGB", "ORGB", "LZCS", "LZCR"};
const char* const k_ctrl_names[32] = {
    "RT11RT12", "RT13RT21", "RT22RT23", "RT31RT32", "RT33", "TRX", "TRY", "TRZ",
    "L11L12", "L13L21", "L22L23", "L31L32", "L33", "RBK", "GBK", "BBK",
    "LR1LR2", "LR3LG1", "LG2LG3", "LB1LB2", "LB3", "RFC", "GFC", "BFC",
    "OFX", "OFY", "H", "DQA", "DQB", "ZSF3", "ZSF4", "FLAG"};

// One recorded case. In both arrays, words 0 to 31 are the data registers and words 32 to 63 the
// control registers.
struct HwCase {
    std::string id;
    std::string command;  // hex, or "none"
    uint32_t in[64];
    uint32_t out[64];
};

// Reads one case per line, with four fields separated by tabs; empty lines and those starting with
// # are skipped. A malformed line discards everything read so far and names its number in error,
// so a damaged file cannot pass as a shorter one.
std::vector<HwCase> load_cases(const std::string& path, std::string* error)
{
    std::vector<HwCase> cases;
    std::ifstream f(path);
    if (!f) {
        *error = "cannot open " + path;
        return cases;
    }
    std::string line;
    int line_no = 0;
    while (std::getline(f, line)) {
        line_no++;
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        HwCase c;
        std::string inputs, outputs;
        if (!std::getline(fields, c.id, '\t') || !std::getline(fields, c.command, '\t') ||
            !std::getline(fields, inputs, '\t') || !std::getline(fields, outputs, '\t')) {
            *error = "line " + std::to_string(line_no) + ": expected four fields";
            return {};
        }
        std::istringstream in(inputs), out(outputs);
        for (int i = 0; i < 64; i++) {
            std::string w, v;
            if (!(in >> w) || !(out >> v)) {
                *error = "line " + std::to_string(line_no) + ": fewer than 64 words";
                return {};
            }
            // The words are hexadecimal. stoul throws on a word that does not start with a number,
            // and that ends the test without going through error.
            c.in[i] = (uint32_t)std::stoul(w, nullptr, 16);
            c.out[i] = (uint32_t)std::stoul(v, nullptr, 16);
        }
        cases.push_back(c);
    }
    return cases;
}

// The moves exactly as translated code makes them: some data registers are
// stored and loaded directly, the others through the GTE; CTC2 always goes
// through the GTE, CFC2 always reads the control word directly.
bool data_write_is_direct(unsigned r)
{
    // The registers left out need more than a plain store: VZ and IR are sign-extended, SXYP
    // pushes the screen positions, IRGB also sets IR1 to IR3, and LZCS also sets LZCR.
    return r == 0 || r == 2 || r == 4 || r == 6 || (r >= 20 && r <= 22) || (r >= 24 && r <= 27);
}

// Not the same set as for writing: SXY0 to SXY2 and LZCS can be read as they stand, although
// writing them goes through the GTE.
bool data_read_is_direct(unsigned r)
{
    return r == 0 || r == 2 || r == 4 || r == 6 || (r >= 12 && r <= 14) || (r >= 20 && r <= 22) ||
           (r >= 24 && r <= 27) || r == 30;
}

void mtc2(CPUState* ctx, unsigned r, uint32_t v)
{
    psx_gte_stall(ctx);
    if (data_write_is_direct(r))
        ctx->gte_data[r] = v;
    else
        gte_write_data(ctx, (uint8_t)r, v);
}

uint32_t mfc2(CPUState* ctx, unsigned r)
{
    psx_gte_read(ctx, 2);
    return data_read_is_direct(r) ? ctx->gte_data[r] : gte_read_data(ctx, (uint8_t)r);
}

// Names a word of the 64 for a message: 40 gives "r40 (control 8, L11L12)".
std::string reg_name(int i)
{
    return i < 32 ? "r" + std::to_string(i) + " (" + k_data_names[i] + ")"
                  : "r" + std::to_string(i) + " (control " + std::to_string(i - 32) + ", " +
                        k_ctrl_names[i - 32] + ")";
}

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

// Runs every case; the number that differ.
int run_cases(const std::vector<HwCase>& cases)
{
    int failures = 0;
    for (const HwCase& c : cases) {
        // A fresh, zeroed CPU for each case, so no case depends on the one before. The in-flight
        // load is set after the memset, which would overwrite it.
        CPUState ctx;
        std::memset(&ctx, 0, sizeof ctx);
        ctx.inflight_target = PSX_LOAD_NONE;
        // The ascending order matters. Writing SXYP (15) pushes the positions just written to 12,
        // 13 and 14, so SXY0 ends up with the value given for SXY1, and writing IRGB (28) replaces
        // IR1 to IR3.
        for (unsigned r = 0; r < 32; r++)
            mtc2(&ctx, r, c.in[r]);
        for (unsigned r = 0; r < 32; r++) {
            psx_gte_stall(&ctx);
            gte_write_ctrl(&ctx, (uint8_t)r, c.in[32 + r]);
        }
        // A case with "none" checks the register moves alone. The mask keeps the 25 command bits
        // of a COP2 instruction.
        if (c.command != "none")
            gte_execute(&ctx, (uint32_t)std::stoul(c.command, nullptr, 16) & 0x01FFFFFFu);
        uint32_t got[64];
        for (unsigned r = 0; r < 32; r++)
            got[r] = mfc2(&ctx, r);
        for (unsigned r = 0; r < 32; r++) {
            psx_gte_read(&ctx, 2);
            got[32 + r] = ctx.gte_ctrl[r];
        }
        // Stops at the first difference, so failures counts cases and not registers. ADD_FAILURE
        // does not end the test, and the remaining cases still run.
        for (int i = 0; i < 64; i++) {
            if (got[i] != c.out[i]) {
                ADD_FAILURE() << "case " << c.id << ", command " << c.command << ": first difference at "
                              << reg_name(i) << ": got " << hex(got[i]) << ", console " << hex(c.out[i]);
                failures++;
                break;
            }
        }
    }
    return failures;
}

std::vector<HwCase> all_cases()
{
    std::string error;
    std::vector<HwCase> cases = load_cases(KV_GTE_HW_CASES, &error);
    EXPECT_TRUE(error.empty()) << error;
    // Without this check an empty or shortened file would pass, since run_cases finds no
    // difference in cases it never sees. EXPECT is used because gtest's ASSERT macros cannot stand
    // in a function that returns a value.
    EXPECT_EQ(cases.size(), 575u) << "case file incomplete";
    return cases;
}

}  // namespace

TEST(GteHardwareCases, EveryCaseReproducesAllSixtyFourRegisters)
{
    const std::vector<HwCase> cases = all_cases();
    const int failures = run_cases(cases);
    EXPECT_EQ(failures, 0) << failures << " of " << cases.size() << " cases differ";
}

// The full command sequence with every setting neutral is the console's:
// geometry correction and the vertex-source map record, nothing else moves.
TEST(GteHardwareCases, EveryCaseReproducesThroughTheFullSequence)
{
    gte_geometry_correction_set(1);
    gte_fg_source_set(1);
    // Both settings must have set a flag, or the cases would only repeat the test above on the
    // plain path.
    ASSERT_NE(g_gte_enhance, 0u);
    const std::vector<HwCase> cases = all_cases();
    const int failures = run_cases(cases);
    // Switched off before the result is checked, because the settings are global and would carry
    // over into later tests.
    gte_geometry_correction_set(0);
    gte_fg_source_set(0);
    EXPECT_EQ(failures, 0) << failures << " of " << cases.size() << " cases differ";
}
