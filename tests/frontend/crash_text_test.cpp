// The crash texts' pieces: JSON strings made from any bytes, a text that
// keeps only whole pieces, and the guest memory peeks of the report and the
// heartbeat, on a small RAM and scratchpad of the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frontend/crash_text.h"

namespace {

std::string esc(const char* s, size_t max_in, CrashEscape how, size_t cap = 256)
{
    char out[256];
    crash_json_escape(out, cap, s, max_in, how);
    return out;
}

TEST(CrashText, JsonStringsKeepValidCharactersAndEscapeOrReplaceTheRest)
{
    using E = CrashEscape;
    const struct {
        const char* in;
        size_t max_in;
        E how;
        size_t cap;
        const char* want;
    } cases[] = {
        {"a\"b\\c", 100, E::drop_controls, 256, "a\\\"b\\\\c"},
        {"x\ny\tz", 100, E::drop_controls, 256, "xyz"},
        {"x\ny\tz", 100, E::blank_controls, 256, "x y z"},
        {"x\ny\"z\\", 100, E::underscore, 256, "x_y_z_"},
        {"caf\xC3\xA9", 100, E::drop_controls, 256, "caf\xC3\xA9"},
        {"\xE2\x80\x94", 100, E::drop_controls, 256, "\xE2\x80\x94"},
        // Not UTF-8: a stray byte, an overlong form, a surrogate.
        {"a\xFF", 100, E::drop_controls, 256, "a\\u00ff"},
        {"\xC0\x80", 100, E::drop_controls, 256, "\\u00c0\\u0080"},
        {"\xED\xA0\x80", 100, E::underscore, 256, "___"},
        // The source is cut at max_in; the output at whole characters.
        {"abcdef", 3, E::drop_controls, 256, "abc"},
        {"abcdef", 100, E::drop_controls, 4, "abc"},
        {"a\"b", 100, E::drop_controls, 3, "a"},
        {"ab\xC3\xA9", 100, E::drop_controls, 4, "ab"},
        {nullptr, 100, E::drop_controls, 256, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in ? c.in : "(null)");
        EXPECT_EQ(esc(c.in, c.max_in, c.how, c.cap), c.want);
    }
}

TEST(CrashText, APieceThatDoesNotFitWholeIsLeftOut)
{
    char buf[10];
    CrashText t{buf, sizeof buf};
    EXPECT_TRUE(t.put("12345"));
    EXPECT_FALSE(t.add("%s", "67890"));  // would leave no room for the NUL
    EXPECT_FALSE(t.put("abcde"));
    EXPECT_EQ(std::string(buf), "12345");
    EXPECT_TRUE(t.add("%d", 6789));
    EXPECT_EQ(std::string(buf), "123456789");
    EXPECT_FALSE(t.put("x"));
    EXPECT_EQ(t.len, 9u);
}

struct Guest {
    uint8_t ram[4096] = {};
    uint8_t scratch[k_crash_scratchpad_bytes] = {};
    CrashGuestMemory mem() { return {ram, sizeof ram, scratch}; }
    void word(uint32_t a, uint32_t w) { std::memcpy(ram + (a & (sizeof ram - 1)), &w, 4); }
};

std::string peek(const CrashGuestMemory& m, uint32_t a, uint32_t n)
{
    char buf[4096];
    CrashText t{buf, sizeof buf};
    buf[0] = '\0';
    EXPECT_TRUE(hb_append_ram_peek(t, m, a, n));
    return buf;
}

TEST(CrashText, APeekReadsRamOrTheScratchpadAndIsCutWhereTheyEnd)
{
    Guest g;
    for (int i = 0; i < 8; i++)
        g.ram[0x100 + i] = uint8_t(0xA0 + i);
    g.scratch[0x3FF] = 0x5C;
    EXPECT_EQ(peek(g.mem(), 0x80000100u, 4), "{\"addr\":\"0x80000100\",\"len\":4,\"hex\":\"a0a1a2a3\"}");
    EXPECT_EQ(peek(g.mem(), 0xA0000104u, 2), "{\"addr\":\"0xA0000104\",\"len\":2,\"hex\":\"a4a5\"}");
    EXPECT_EQ(peek(g.mem(), 0x1F8003FFu, 64), "{\"addr\":\"0x1F8003FF\",\"len\":1,\"hex\":\"5c\"}");
    EXPECT_EQ(peek(g.mem(), 0x00000FFEu, 64), "{\"addr\":\"0x00000FFE\",\"len\":2,\"hex\":\"0000\"}");
    EXPECT_EQ(peek(g.mem(), 0x1F000000u, 64), "{\"addr\":\"0x1F000000\",\"len\":0,\"hex\":\"\"}");
    CrashGuestMemory none;
    EXPECT_EQ(peek(none, 0x80000100u, 4), "{\"addr\":\"0x80000100\",\"len\":0,\"hex\":\"\"}");
}

TEST(CrashText, ThePeeksFollowRaS0AndTheCallBeforeRa)
{
    Guest g;
    CrashCpu cpu;
    cpu.present = true;
    char buf[8192];
    const auto peeks = [&](const CrashCpu& c) {
        CrashText t{buf, sizeof buf};
        buf[0] = '\0';
        EXPECT_TRUE(crash_append_ram_peeks(t, g.mem(), c, false));
        return std::string(buf);
    };
    // ra below 32 is peeked from itself; no call is looked for below 8.
    cpu.gpr[31] = 4;
    cpu.gpr[16] = 0x80000123;
    std::string s = peeks(cpu);
    EXPECT_EQ(s.rfind("{\"ra\":{\"addr\":\"0x00000004\",\"len\":64,", 0), 0u) << s;
    EXPECT_NE(s.find("\"s0\":{\"addr\":\"0x80000110\",\"len\":48,"), std::string::npos) << s;
    EXPECT_NE(s.find("\"jal_target\":{\"addr\":\"0x00000000\",\"len\":0,\"hex\":\"\"}"), std::string::npos) << s;
    EXPECT_NE(s.find("\"overlay_80165000\":{\"addr\":\"0x80165000\",\"len\":64,"), std::string::npos) << s;
    EXPECT_EQ(s.find("scratchpad"), std::string::npos);
    // A JAL two words before ra: its target is peeked.
    g.word(0x80000200u, (3u << 26) | ((0x80000400u >> 2) & 0x03FFFFFFu));
    g.ram[0x400] = 0xEE;
    cpu.gpr[31] = 0x80000208u;
    s = peeks(cpu);
    EXPECT_NE(s.find("\"ra\":{\"addr\":\"0x800001E8\",\"len\":64,"), std::string::npos) << s;
    EXPECT_NE(s.find("\"jal_target\":{\"addr\":\"0x80000400\",\"len\":64,\"hex\":\"ee00"), std::string::npos) << s;
    // Anything else there: no target.
    g.word(0x80000200u, 0x24020001u);
    EXPECT_NE(peeks(cpu).find("\"jal_target\":{\"addr\":\"0x00000000\",\"len\":0,"), std::string::npos);
    // No CPU context: ra and s0 count as 0.
    s = peeks(CrashCpu{});
    EXPECT_EQ(s.rfind("{\"ra\":{\"addr\":\"0x00000000\",\"len\":64,", 0), 0u) << s;
}

}  // namespace
