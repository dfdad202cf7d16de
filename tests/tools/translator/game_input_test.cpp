// The game translator's user inputs: a PS-X EXE, the seed list, game.toml
// patches, and what discovery and strict mode make of them. Executables are
// assembled here word by word, so each case shows exactly what is code and
// what is data.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/translator/game_input.h"
#include "tools/translator/program.h"

using namespace KestravinV4::translator;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t k_base = 0x80010000u;

// A few encodings, enough for the programs below.
uint32_t lui(unsigned rt, uint32_t imm) { return 0x3C000000u | rt << 16 | (imm & 0xFFFF); }
uint32_t addiu(unsigned rt, unsigned rs, uint32_t imm) { return 0x24000000u | rs << 21 | rt << 16 | (imm & 0xFFFF); }
uint32_t lw(unsigned rt, unsigned rs, uint32_t off) { return 0x8C000000u | rs << 21 | rt << 16 | (off & 0xFFFF); }
uint32_t jalr(unsigned rs) { return 0x00000009u | rs << 21 | 31u << 11; }
uint32_t jr(unsigned rs) { return 0x00000008u | rs << 21; }
uint32_t jal(uint32_t t) { return 0x0C000000u | (t >> 2 & 0x03FFFFFFu); }
constexpr uint32_t k_nop = 0, k_ra = 31, k_t0 = 8, k_t9 = 25, k_a0 = 4, k_v0 = 2;

struct Exe {
    uint32_t entry = k_base;
    std::vector<uint32_t> words = std::vector<uint32_t>(0x200, 0);   // 2 KiB of image
    void at(uint32_t addr, std::initializer_list<uint32_t> ws)
    {
        for (uint32_t w : ws)
            words[(addr - k_base) / 4] = w, addr += 4;
    }
    // The file: the header, then the image; `size` overrides the header's.
    std::vector<uint8_t> file(uint32_t load = k_base, int64_t size = -1) const
    {
        std::vector<uint8_t> f(2048, 0);
        std::memcpy(f.data(), "PS-X EXE", 8);
        auto put = [&](size_t off, uint32_t v) {
            for (int k = 0; k < 4; k++)
                f[off + k] = (uint8_t)(v >> (8 * k));
        };
        put(16, entry);
        put(24, load);
        put(28, size < 0 ? 4 * (uint32_t)words.size() : (uint32_t)size);
        put(48, 0x801FFFF0u);
        for (uint32_t w : words)
            for (int k = 0; k < 4; k++)
                f.push_back((uint8_t)(w >> (8 * k)));
        return f;
    }
};

class GameInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = fs::path(::testing::TempDir()) /
                ("kv_game_input_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        std::string p = (m_dir / name).string();
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
        return p;
    }
    std::string write(const std::string& name, const std::string& text)
    {
        return write(name, std::vector<uint8_t>(text.begin(), text.end()));
    }

    // Runs kestravin-game; returns its exit status and keeps what it printed.
    int translator(const std::string& args)
    {
        std::string cmd = std::string("\"") + KV_KESTRAVIN_GAME + "\" " + args + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        m_said.clear();
        char buf[512];
        while (p && std::fgets(buf, sizeof buf, p))
            m_said += buf;
        int st = p ? pclose(p) : -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    Program analyse_exe(const Exe& exe, Discovery d, std::vector<uint32_t> seeds = {})
    {
        ElfImage img;
        std::string error;
        EXPECT_TRUE(read_exe_file(write("prog.exe", exe.file()), img, error)) << error;
        AnalyseOptions o;
        o.jump_tables = true;
        o.discovery = d;
        o.seeds = std::move(seeds);
        return analyse(img, o);
    }

    static std::vector<uint32_t> entries(const Program& p)
    {
        std::vector<uint32_t> e;
        for (const Function& f : p.functions)
            e.push_back(f.entry);
        return e;
    }

    fs::path m_dir;
    std::string m_said;
};

// The entry calls f directly and cb through a table; the table also holds
// an address inside the entry's own code; data follows f's end and lies
// after the table (two words that decode as `jr ra; nop`).
Exe pointer_program()
{
    Exe e;
    e.at(k_base, {lui(k_t0, 0x8001), lw(k_t9, k_t0, 0x200), k_nop, jalr(k_t9), k_nop, jal(k_base + 0x100), k_nop,
                  jr(k_ra), k_nop});
    e.at(k_base + 0x100, {jr(k_ra), k_nop, 0x61746164u /* "data" */, 0x00002173u});
    e.at(k_base + 0x180, {addiu(k_v0, 0, 5), jr(k_ra), k_nop});
    e.at(k_base + 0x200, {k_base + 0x180, k_base + 0x10, 0x12345678u, jr(k_ra), k_nop});
    return e;
}

}  // namespace

TEST_F(GameInput, ReachableFollowsCallsAndWholeImageAlsoFindsWhatDataPointsAt)
{
    const Exe e = pointer_program();
    EXPECT_EQ(entries(analyse_exe(e, Discovery::Reachable)), (std::vector<uint32_t>{k_base, k_base + 0x100}));
    // Not the table's address inside the entry, not the words after the
    // table, not the string after f.
    EXPECT_EQ(entries(analyse_exe(e, Discovery::WholeImage)),
              (std::vector<uint32_t>{k_base, k_base + 0x100, k_base + 0x180}));
    // A seed makes cb an entry in reachable discovery too.
    EXPECT_EQ(entries(analyse_exe(e, Discovery::Reachable, {k_base + 0x180})),
              (std::vector<uint32_t>{k_base, k_base + 0x100, k_base + 0x180}));
}

// A function start that only an address built with LUI/ADDIU names (a
// callback argument), one that follows another function past padding, and
// an address built the same way but used as the base of a load (data).
TEST_F(GameInput, WholeImageTakesBuiltAddressesAndWhatFollowsAFunction)
{
    Exe e;
    e.at(k_base, {lui(k_a0, 0x8001), addiu(k_a0, k_a0, 0x180), lui(k_t0, 0x8001), addiu(k_t0, k_t0, 0x300),
                  lw(k_v0, k_t0, 0), jal(k_base + 0x100), k_nop, jr(k_ra), k_nop});
    e.at(k_base + 0x100, {jr(k_a0), k_nop, 0x61746164u});
    e.at(k_base + 0x180, {addiu(k_v0, 0, 1), jr(k_ra), k_nop});
    e.at(k_base + 0x1C0, {addiu(k_v0, 0, 2), jr(k_ra), k_nop, 0x61746164u});   // after the callback, past zeros
    e.at(k_base + 0x300, {addiu(k_v0, 0, 3), jr(k_ra), k_nop});   // data that decodes as code
    EXPECT_EQ(entries(analyse_exe(e, Discovery::WholeImage)),
              (std::vector<uint32_t>{k_base, k_base + 0x100, k_base + 0x180, k_base + 0x1C0}));
}

TEST_F(GameInput, SeedListsAreCheckedLineByLine)
{
    SeedList s;
    std::string error;
    ASSERT_TRUE(parse_seeds("# entries\n\n0x80010000 main\r\n80010100   # f\n0X80010100 again\n0x800101FC\n",
                            "seeds.txt", k_base, k_base + 0x200, s, error))
        << error;
    EXPECT_EQ(s.entries, (std::vector<uint32_t>{k_base, k_base + 0x100, k_base + 0x1FC}));
    EXPECT_EQ(s.names.at(k_base), "main");
    EXPECT_EQ(s.names.at(k_base + 0x100), "again");

    const struct {
        const char* text;
        const char* error;
    } bad[] = {
        {"0x80010000\nmain\n", "seeds.txt:2: malformed line 'main' (expected an address in hex and an optional name)"},
        {"0x8001zz00\n", "seeds.txt:1: malformed line '0x8001zz00'"},
        {"0x800100000\n", "seeds.txt:1: malformed line"},
        {"0x80010000 a b\n", "seeds.txt:1: malformed line"},
        {"0x80010000 9lives\n", "seeds.txt:1: malformed line"},
        {"\n\n0x80010002\n", "seeds.txt:3: the address 0x80010002 is not word-aligned"},
        {"0x80010200\n", "seeds.txt:1: the address 0x80010200 lies outside the text 0x80010000-0x80010200"},
        {"0x00010000\n", "seeds.txt:1: the address 0x00010000 lies outside the text"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(parse_seeds(c.text, "seeds.txt", k_base, k_base + 0x200, s, error));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

// Bad executables and seed lists stop the translation with the file's name
// (and the line) and leave no output behind.
TEST_F(GameInput, BadInputNamesTheFileAndWritesNothing)
{
    const Exe e = pointer_program();
    const std::string seeds = write("seeds.txt", std::string("0x80010000\n"));
    const std::string out = (m_dir / "out.c").string();
    const struct {
        const char* what;
        std::vector<uint8_t> file;
        const char* seeds;
        const char* message;
    } cases[] = {
        {"sizes past the file", e.file(k_base, 0x1000), nullptr, "File size mismatch"},
        {"sizes past RAM", e.file(0x807FFC00u), nullptr, "Load region overflows RAM"},
        {"no header", std::vector<uint8_t>(4096, 0), nullptr, "Invalid magic"},
        {"a malformed seed line", e.file(), "0x80010000\nnot-an-address\n", "seeds.txt:2: malformed line"},
        {"a seed outside the text", e.file(), "0x80020000\n", "seeds.txt:1: the address 0x80020000 lies outside"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string exe = write("bad.exe", c.file);
        if (c.seeds)
            write("seeds.txt", std::string(c.seeds));
        EXPECT_EQ(translator("--exe " + exe + " --seeds " + seeds + " -o " + out), 1);
        EXPECT_NE(m_said.find(c.message), std::string::npos) << m_said;
        EXPECT_NE(m_said.find(c.seeds ? seeds : exe), std::string::npos) << "names the file: " << m_said;
        EXPECT_FALSE(fs::exists(out));
        write("seeds.txt", std::string("0x80010000\n"));
    }
}

// A word outside the R3000A set in reached code: strict refuses it with its
// address and writes nothing; otherwise it raises the Reserved Instruction
// exception where it runs. The same word in data is no concern.
TEST_F(GameInput, StrictRefusesReachedWordsThatCannotBeTranslated)
{
    Exe e = pointer_program();
    e.at(k_base + 0x104, {0x78000000u});   // f's delay slot
    e.at(k_base + 0x210, {0x78000000u});   // data
    const std::string exe = write("prog.exe", e.file());
    const std::string seeds = write("seeds.txt", std::string(""));
    const std::string out = (m_dir / "out.c").string();
    EXPECT_EQ(translator("--exe " + exe + " --seeds " + seeds + " -o " + out), 1);
    EXPECT_NE(m_said.find(exe + ": 0x80010104: 0x78000000"), std::string::npos) << m_said;
    EXPECT_EQ(m_said.find("0x80010210"), std::string::npos) << m_said;
    EXPECT_FALSE(fs::exists(out));

    EXPECT_EQ(translator("--exe " + exe + " --seeds " + seeds + " --no-strict -o " + out), 0) << m_said;
    std::ifstream f(out);
    std::string c((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(c.find("80010104: reserved instruction 78000000"), std::string::npos);
}

// A game.toml patch replaces its word before anything is translated: the
// call to f becomes a nop, so f is no entry and the text image carries the
// new word. A patch whose expected word is not there stops the translation.
TEST_F(GameInput, GameTomlPatchesApplyBeforeTranslation)
{
    const Exe e = pointer_program();
    const std::string exe = write("GAME.EXE", e.file());
    const std::string seeds = write("seeds.txt", std::string("# none\n"));
    auto toml = [&](uint32_t expected) {
        char patch[256];
        std::snprintf(patch, sizeof patch,
                      "[[recompiler.patch]]\nid = \"no-call\"\naddress = \"0x80010014\"\nexpected = \"0x%08X\"\n"
                      "replacement = \"0x00000000\"\n",
                      expected);
        return write("game.toml", "[game]\nname = \"t\"\nexe = \"" + exe + "\"\n[recompiler]\nseeds = \"" + seeds +
                                      "\"\nout_dir = \"" + (m_dir / "gen").string() + "\"\ndiscovery = \"reachable\"\n" +
                                      patch);
    };
    const std::string cfg = toml(jal(k_base + 0x100));
    ASSERT_EQ(translator(cfg), 0) << m_said;
    std::ifstream f(m_dir / "gen" / "GAME.c");   // out_stem from the executable's name
    std::string c((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(c.find("void func_80010000(CPUState* ctx)\n"), std::string::npos);
    EXPECT_EQ(c.find("func_80010100"), std::string::npos) << "the patched call named f";
    EXPECT_EQ(c.find("0x0C004040u"), std::string::npos) << "the call's word left in the translation";

    fs::remove_all(m_dir / "gen");
    ASSERT_EQ(translator(toml(0x12345678u)), 1);
    EXPECT_NE(m_said.find("game.toml: patch 'no-call' at 0x80010014 expects 0x12345678 but the executable holds 0x0C004040"),
              std::string::npos)
        << m_said;
    EXPECT_FALSE(fs::exists(m_dir / "gen" / "GAME.c"));
}

// The same input gives the same output byte for byte, whatever the order
// of the seeds.
TEST_F(GameInput, OutputIsTheSameOnEveryRun)
{
    const std::string exe = write("prog.exe", pointer_program().file());
    const std::string a = write("a.txt", std::string("0x80010180\n0x80010100\n"));
    const std::string b = write("b.txt", std::string("0x80010100\n0x80010180\n"));
    std::string outs[2];
    for (int k = 0; k < 2; k++) {
        std::string out = (m_dir / ("out" + std::to_string(k) + ".c")).string();
        ASSERT_EQ(translator("--exe " + exe + " --seeds " + (k ? b : a) + " -o " + out), 0) << m_said;
        std::ifstream f(out);
        outs[k].assign((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(outs[0], outs[1]);
}
