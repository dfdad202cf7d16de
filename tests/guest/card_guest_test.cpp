// Memory cards through our BIOS's kernel, as programs built against the
// console's documented calls see them: raw sectors with their events, the
// card's flag byte, missing and swapped cards; the bu device's files
// created, written, listed, read, renamed, erased, undeleted and formatted,
// checked on the card image by a reader written here from the card's
// public format; bad directories answered with the documented errors; the
// card patch sites; the ROM's kanji glyphs. Each program runs from the
// reset vector on the built-in BIOS, against the gcc and the tcc build of
// its translation and interpreted; its results are printed and read back
// from the TTY capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/psx_memory.h"
#include "runtime/sio/sio.h"
#include "tests/harness/guest_harness.h"
#include "tests/support/scratch_dir.h"

using guest::BiosMachine;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// A write that fails as a card reports it: the command after it answers its
// flag byte with bit 2 set. Followed from the kernel's own CTRL and data
// writes.
namespace cardfault {
bool s_armed = false;    // the next write fails
bool s_pending = false;  // the next command reports it
bool s_card = false;     // the exchange under way is a card's
// The byte index within the current exchange. It is -1 before the first byte, so the increment in
// the write hook makes the address byte index 0 and the command byte index 1.
int s_byte = -1;         // the index of the byte last sent
uint32_t s_cmd = 0;
}  // namespace cardfault

extern "C" {
// These names follow the linker's --wrap convention: calls to sio_read and sio_write from other
// objects land in the __wrap_ functions, and __real_ names the emulator's own. The hooks can
// therefore count bytes without a change to the port code.
uint32_t __real_sio_read(uint32_t addr);
void __real_sio_write(uint32_t addr, uint32_t value);
void __wrap_sio_write(uint32_t addr, uint32_t value)
{
    using namespace cardfault;
    // A CTRL write without the acknowledge bit starts the count over. One with that bit also
    // occurs in the middle of an exchange, so it must leave the count alone, or the byte indexes
    // below would be wrong.
    if (addr == SIO_CTRL_ADDR && !(value & SIO_CTRL_ACK)) {
        s_byte = -1;
    } else if (addr == SIO_DATA_ADDR) {
        // A byte store hands over its whole register.
        const uint32_t byte = value & 0xFF;
        s_byte++;
        // The address byte decides for the whole exchange whether it goes to a card. Pad exchanges
        // share the same registers, and without this test their second byte would be taken for a
        // card command.
        if (s_byte == 0)
            s_card = byte == 0x81;
        if (s_byte == 1)
            s_cmd = byte;
        // A write command is 138 bytes long: address, command, two zeros, two sector bytes, 128
        // data bytes, checksum and three closing bytes. Index 137 is thus the last, and the fault
        // becomes pending only when the write has been sent whole. The bytes still reach the real
        // port, so the card takes the data; only the report is made up.
        if (s_armed && s_card && s_cmd == 0x57 && s_byte == 137) {
            s_armed = false;
            s_pending = true;
        }
    }
    __real_sio_write(addr, value);
}
uint32_t __wrap_sio_read(uint32_t addr)
{
    using namespace cardfault;
    uint32_t v = __real_sio_read(addr);
    // The flag byte is the answer to the command byte, so it is read while the index is 1. The
    // failing write itself has already passed that point at index 137, which is why the next card
    // command is the one that reports. Clearing the pending mark limits the report to a single
    // read.
    if (addr == SIO_DATA_ADDR && s_pending && s_card && s_byte == 1) {
        v |= 0x04;
        s_pending = false;
    }
    return v;
}
}

namespace {

constexpr uint32_t k_frame = 128, k_block = 0x2000;
// The program's array of result words in guest RAM. Word 63, at 0x801F00FC, is the mailbox for
// requests to the host.
constexpr uint32_t k_guest_out = 0x801F0000u;

Bytes read_file(const fs::path& p)
{
    // A file that cannot be opened gives an empty vector, which read_card then reports as a wrong
    // size.
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

Bytes formatted()
{
    Bytes card(MEMCARD_SIZE);
    memcard_format(card.data());
    return card;
}

// ---- the card's format, from its public description ------------------------------------
// Block 0 of 16 (8 KiB, 64 frames of 128 bytes) is the directory: frame 0
// "MC", frames 1-15 one per data block (byte 0: 51h first, 52h middle, 53h
// last block of a file, A0h free, A1h-A3h the same deleted; 4-7 the file's
// size in its first block; 8-9 the next block, 0-14 for blocks 1-15, FFFFh
// for none; 10-30 the name in the first block), frames 16-35 the
// broken-sector list, frame 63 a copy of frame 0. Byte 127 of frames 0-35 is
// the XOR of bytes 0-126.
uint8_t xor127(const uint8_t* f)
{
    // Byte 127 is left out, so the same function serves to check a frame and to fill in its
    // checksum. A header frame of "MC" followed by zeros gives 0x4D ^ 0x43 = 0x0E.
    uint8_t x = 0;
    for (int i = 0; i < 127; i++)
        x ^= f[i];
    return x;
}

// One directory entry followed to its end: the first block's fields, the chain of blocks and their
// joined bytes. Erased files have the same form and differ in the state byte, 0xA1 instead of
// 0x51.
struct CardFile {
    std::string name;
    uint8_t state = 0;  // of the first block
    uint32_t size = 0;
    std::vector<int> blocks;  // 1-15, in order
    Bytes data;
};

// The files of a card image, deleted ones too; ADD_FAILURE for anything the
// format does not allow.
std::vector<CardFile> read_card(const Bytes& card)
{
    std::vector<CardFile> files;
    // Every index below assumes a full image, so a wrong size ends here instead of reading past
    // the vector.
    if (card.size() != MEMCARD_SIZE) {
        ADD_FAILURE() << "a card is 128 KiB";
        return files;
    }
    const uint8_t* f0 = card.data();
    EXPECT_TRUE(f0[0] == 'M' && f0[1] == 'C') << "frame 0 is the header";
    for (int n = 0; n <= 35; n++)
        EXPECT_EQ(card[n * k_frame + 127], xor127(&card[n * k_frame])) << "checksum of frame " << n;
    EXPECT_TRUE(std::equal(f0, f0 + k_frame, &card[63 * k_frame])) << "frame 63 is the copy of frame 0";
    auto frame = [&](int b) { return &card[b * k_frame]; };
    // For each block, the first block of the file that claimed it, or 0 for none. It shows up
    // chains that cross or loop, and after the main loop the blocks in use that no chain reached.
    std::vector<int> owner(16, 0);
    for (int b = 1; b <= 15; b++) {
        const uint8_t* d = frame(b);
        const uint8_t s = d[0];
        EXPECT_TRUE(s == 0x51 || s == 0x52 || s == 0x53 || (s >= 0xA0 && s <= 0xA3)) << "state of block " << b;
        // Only first blocks start a file. Middle and last blocks are reached through their chain,
        // and free ones hold nothing to read.
        if (s != 0x51 && s != 0xA1)
            continue;
        CardFile file;
        file.state = s;
        const uint8_t* name = d + 10;
        EXPECT_NE(std::find(name, name + 21, 0), name + 21) << "name of block " << b << " is terminated";
        // The length is bounded by the field, so a name without a terminator comes out as 21
        // characters and does not run on into the bytes after it.
        file.name.assign(reinterpret_cast<const char*>(name), strnlen(reinterpret_cast<const char*>(name), 21));
        file.size = d[4] | d[5] << 8 | d[6] << 16 | d[7] << 24;
        EXPECT_TRUE(file.size && file.size % k_block == 0 && file.size <= 15 * k_block) << file.name << ": size";
        const uint32_t n = file.size / k_block;
        int at = b;
        // The count bounds the walk as well as the link, so a chain that loops still ends after
        // the number of blocks its size gives; the owner check reports the block met twice.
        for (uint32_t i = 0; i < n && at >= 1 && at <= 15; i++) {
            const uint8_t* e = frame(at);
            // The high digit stays that of the first block and the low digit gives the place:
            // three live blocks read 51h, 52h, 53h, and three erased ones A1h, A2h, A3h. A file of
            // one block keeps 51h or A1h and has no 53h.
            const uint8_t want = i == 0 ? s : static_cast<uint8_t>((s & 0xF0) | (i + 1 == n ? 3 : 2));
            EXPECT_EQ(e[0], want) << file.name << ": state of its block " << i;
            EXPECT_EQ(owner[at], 0) << file.name << ": block " << at << " is another file's";
            owner[at] = b;
            file.blocks.push_back(at);
            // The end is formed by adding to the pointer, because for block 15 an index of the
            // next block would lie one past the vector.
            file.data.insert(file.data.end(), &card[at * k_block], &card[at * k_block] + k_block);
            const int next = e[8] | e[9] << 8;
            // Links count data blocks from 0, so a link of 1 means block 2. FFFFh becomes -1,
            // which the loop condition takes as the end.
            at = next == 0xFFFF ? -1 : next + 1;
            if (i + 1 == n) {
                EXPECT_EQ(next, 0xFFFF) << file.name << ": its last block ends the chain";
            }
        }
        EXPECT_EQ(file.blocks.size(), n) << file.name << ": the chain holds its size";
        files.push_back(file);
    }
    for (int b = 1; b <= 15; b++) {
        // Only live states are tested here. An erased middle or last block may be left without a
        // first block, for example when that one has been reused.
        if ((card[b * k_frame] & 0xF0) == 0x50) {
            EXPECT_NE(owner[b], 0) << "block " << b << " is in use by no file";
        }
    }
    return files;
}

// The state is part of the key because a live and an erased entry can carry the same name. The
// pointer goes into the caller's vector and holds only as long as that vector is unchanged.
const CardFile* file_named(const std::vector<CardFile>& files, const std::string& name, uint8_t state = 0x51)
{
    for (const CardFile& f : files)
        if (f.name == name && f.state == state)
            return &f;
    return nullptr;
}

// ---- the runs ------------------------------------------------------------------------------

class GuestCards : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        // The fault flags are globals and outlive a test; one left armed would make a write fail
        // in the next.
        cardfault::s_armed = cardfault::s_pending = false;
        kv_test::write_file(dir / "card1.mcd", formatted());
        kv_test::write_file(dir / "card2.mcd", formatted());
    }
    void TearDown() override
    {
        // The machine goes first, then the card slots are emptied, so no program is left running
        // when its cards are taken away.
        m.reset();
        memcard_init_slots(nullptr, nullptr);  // no cards for the next test's machine
    }
    // The cards as the files hold them, then the program from the reset
    // vector for at most `frames` frames, the host serving its requests.
    void run(const char* program, uint32_t frames = 1200)
    {
        memcard_init_slots(dir.path().c_str(), nullptr);
        m = std::make_unique<BiosMachine>(program, program, GetParam());
        // run_frames takes a plain function, so serve finds its fixture through this static
        // pointer. It is set only while the frames run, and therefore one fixture can run at a
        // time.
        s_self = this;
        // A timeout is recorded but does not stop the test, so the results printed up to then are
        // still compared and show how far the program came.
        EXPECT_TRUE(m->run_frames(frames, serve)) << program << " did not end within " << frames << " frames";
        s_self = nullptr;
    }
    // What the program asked for in guest_out[63], done at a vblank.
    virtual void request(uint32_t what) { (void)what; }
    static void serve(uint32_t frame)
    {
        (void)frame;
        const uint32_t what = s_self->m->out(63);
        if (!what)
            return;
        s_self->request(what);
        // The word is cleared after the work is done, not before: a program that sees zero again
        // can rely on the host having finished, and the next vblank does not serve the same
        // request twice.
        psx_host_write_word(k_guest_out + 63 * 4, 0);
    }
    uint32_t out(unsigned i) const
    {
        // The " = " belongs to the key, so a search for result 1 does not match the line of result
        // 11. The value is read as hexadecimal: "result 5 = 1f" gives 31. The first matching line
        // counts.
        const std::string key = "result " + std::to_string(i) + " = ";
        for (const std::string& l : guest::tty_lines())
            if (l.rfind(key, 0) == 0)
                return static_cast<uint32_t>(std::stoul(l.substr(key.size()), nullptr, 16));
        ADD_FAILURE() << "the program printed no result " << i;
        return 0xDEADBEEFu;
    }
    struct Want {
        unsigned idx;
        uint32_t want;
        const char* what;
    };
    void expect_outs(std::initializer_list<Want> cases) const
    {
        for (const Want& c : cases)
            EXPECT_EQ(out(c.idx), c.want) << "result " << c.idx << ": " << c.what;
    }
    // Reads the file on disk and not the emulated card's memory, so it shows what has been written
    // through to the file at the time of the call.
    Bytes card(int slot) const { return read_file(dir / (slot == 0 ? "card1.mcd" : "card2.mcd")); }

    kv_test::ScratchDir dir{"kv_guest_cards_"};
    std::unique_ptr<BiosMachine> m;
    static GuestCards* s_self;
};
GuestCards* GuestCards::s_self = nullptr;

// ---- raw sectors ---------------------------------------------------------------------------

// Events as the program counts them: SwCARD IOE, TIMOUT, NEW, ERROR in four
// bits each; HwCARD IOE in eight bits, then TIMOUT, NEW, ERROR, UNKNOWN.
constexpr uint32_t sw_ioe = 0x1, sw_timeout = 0x10, sw_new = 0x100, sw_error = 0x1000;
// HwCARD's IOE count needs eight bits because it ends once per sector: a load of both slots counts
// 72, or 0x48, which would not fit in four bits.
constexpr uint32_t hw_ioe = 0x1, hw_timeout = 0x100, hw_new = 0x1000, hw_unknown = 0x100000;

// The host's side of the raw sector program. Request numbers belong to each fixture: 4 connects a
// pad here but takes a snapshot in BuFiles.
class RawCards : public GuestCards {
protected:
    void request(uint32_t what) override
    {
        if (what == 1) {
            cardfault::s_armed = true;
        } else if (what == 2) {
            // Another card in slot 1: its sector 0x123 holds 0xC3 ... 0x3C, and
            // the port sees it as a fresh card.
            Bytes other = formatted();
            // Sector 0x123 is frame 35 of block 4, so the directory stays as formatted. Its last
            // byte differs from the rest so that both ends of the sector can be checked, as result
            // 55 does with 0x3CC3.
            std::fill_n(other.begin() + 0x123 * k_frame, k_frame, 0xC3);
            other[0x123 * k_frame + 127] = 0x3C;
            memcard_import_raw(0, other.data());
            sio_init();
        } else if (what == 3) {
            memcard_rebind_path(1, "");
        } else if (what == 4) {
            // Port 1 gets a pad and port 2 is left as it is, so result 56 can tell the two ports'
            // reads apart.
            sio_set_pad_type(0, SIO_PAD_DIGITAL, 0x80, 0x80, 0x80, 0x80);
            sio_set_pad_connected(0, 1);
        }
    }
};
INSTANTIATE_TEST_SUITE_P(Compilers, RawCards, ::testing::Values("gcc", "tcc", guest::k_interp),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(RawCards, SectorsRoundTripWithTheirEventsAndTheFlagByteRulesTheCommands)
{
    run("kernel_cards");
    std::printf("[ raw card ] a sector written in %u frames, read in %u; a directory load in %u frames, "
                "on both slots at once in %u\n",
                out(16), out(21), out(33), out(36));
    expect_outs({
        {1, 0x08, "_card_info busy"}, {2, sw_new, "a fresh card is new"}, {3, hw_new, "its command ends new"},
        {4, 0x21, "status after"}, {5, 1, "a read is taken"}, {6, sw_new, "and refused while the card is new"},
        {7, hw_new, ""}, {8, 1, "the write test after _new_card"}, {9, sw_ioe, ""}, {10, hw_ioe, ""},
        {11, 0x01, "ready"}, {12, 1, "_card_write"}, {13, 0x04, "busy writing"}, {14, sw_ioe, "written"},
        {15, hw_ioe, ""}, {17, 1, "_card_read"}, {18, 0x02, "busy reading"}, {19, sw_ioe, "read"},
        {20, hw_ioe, ""}, {22, 1, "the bytes read are those written"}, {23, 0x08, "busy with _card_info"},
        {24, 0x01, "_card_wait until ready"}, {25, sw_ioe, ""}, {26, hw_ioe, ""},
        {27, 0, "sector 0x400 and the multitap ports are refused"}, {28, 0, "with no event"},
        {29, sw_ioe, "slot 2's write test"}, {30, hw_ioe, ""}, {31, sw_ioe, "a load"},
        {32, 36 * hw_ioe, "of 36 sectors"}, {34, 2 * sw_ioe, "loads on both slots"}, {35, 72 * hw_ioe, ""},
        {37, 2 * sw_ioe, "reads on both slots"}, {38, 2 * hw_ioe, ""},
        {40, sw_timeout, "a pulled card times out"}, {41, hw_timeout, ""}, {42, 0x11, "status: no card"},
        {43, 0x10, "_card_chan names slot 2"},
        {56, 0xFF4100, "the pads read after the timed-out command: port 1's, none in port 2"},
        {44, sw_ioe, "the failing write ends as any"}, {45, hw_ioe, ""},
        {46, sw_error, "the command after it reports it"}, {47, hw_unknown, "as the previous write's error"},
        {48, 0x21, ""}, {49, sw_new, "a swapped card is new"}, {50, hw_new, ""},
        {51, sw_new, "and refused"}, {52, hw_new, ""}, {53, sw_ioe, "until _new_card"}, {54, hw_ioe, ""},
        {55, 0x3CC3, "the other card's sector"},
    });
    EXPECT_LE(out(16), 2u) << "a sector a frame";
    EXPECT_LE(out(21), 2u);
    // A load reads the directory and the broken-sector list, frames 0 to 35. At one sector a frame
    // it cannot take fewer than 36 frames; the upper limit leaves two for start and end.
    EXPECT_GE(out(33), 36u) << "one sector a frame";
    EXPECT_LE(out(33), 38u);
    EXPECT_GE(out(36), 72u) << "two slots alternate frames";
    EXPECT_LE(out(36), 75u);
    // Which slot is served first is left open, so both orders pass; two reads of the same slot
    // would not.
    const uint32_t chans = out(39);
    EXPECT_TRUE(chans == 0x0111 || chans == 0x1101) << std::hex << chans << ": one read of each slot";
    EXPECT_EQ(card(0)[0x123 * k_frame], 0xC3) << "slot 1 holds the other card";
}

// ---- the bu device ---------------------------------------------------------------------------

class BuFiles : public GuestCards {
protected:
    void request(uint32_t what) override
    {
        if (what == 4)
            snapshots.push_back(card(0));
    }
    // Images of slot 1 in the order the program asked for them: the first with MOVED still live,
    // the second after it was erased.
    std::vector<Bytes> snapshots;
};
INSTANTIATE_TEST_SUITE_P(Compilers, BuFiles, ::testing::Values("gcc", "tcc", guest::k_interp),
                         [](const auto& info) { return std::string(info.param); });

Bytes pattern(uint32_t k, uint32_t n)
{
    Bytes b(n);
    // The file number k sets files apart and i >> 7 sets sectors apart. Since i * 31 repeats every
    // 256 bytes, sectors 0 and 2 would be equal without the last term; with it, file 1 has 17 at
    // byte 0 and 19 at byte 256. The guest program must write the same formula.
    for (uint32_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 31 + k * 17 + (i >> 7));
    return b;
}

TEST_P(BuFiles, FilesAreCreatedWrittenListedReadRenamedErasedUndeletedAndFormatted)
{
    run("kernel_bu", 1200);
    std::printf("[ bu device ] a one-block file created, written and closed in %u frames\n", out(4));
    expect_outs({
        {2, 0, "an empty card"}, {3, 7, "create, write 8 KiB, close"},
        {5, 31, "four files, one erased"}, {6, 7, "a two-block file, two erased"}, {7, 0x4000, "written whole"},
        {8, 1, "read across its first block's end"}, {9, 1, "a read past the end stops there"},
        {11, 0x030400F0, "three files, four blocks"},
        {12, 0x1011, "? and *; a ? at the name's end matches nothing"},
        {13, 0x10E, "a search with all 14 handles open"}, {14, 7, "goes on with files opened between"},
        {15, 1, "rename"}, {16, 1, "the old name is gone"}, {17, 0x1100, "not onto a file"},
        {18, 0x1200, "not to another device"}, {19, 1, "erase by pattern"}, {20, 0x020300AC, "two files left"},
        {21, 0x030C10ED, "the deleted files' search"}, {22, 0xA0, "deleted"}, {23, 1, "undelete"},
        {24, 1, "its bytes back"}, {25, 0x200, "a file whose block was taken stays gone"},
        {26, 0x800, "an asynchronous read returns at once"}, {28, 1, "the program runs on"},
        {29, 1, "the bytes read"}, {30, 0x161601, "a length not of 0x80s"}, {31, 0x1601, "an unaligned seek"},
        {32, 0x1601, "at the end"}, {33, 0x1301, "no device"}, {34, 0x0201, "no file"},
        {35, 0x1101, "a name that exists"}, {36, 0x1C01, "more blocks than are free"},
        {37, 0x0601, "a multitap port of slot 1"}, {38, 0x0601, "and of slot 2"},
        {39, 0x1001, "a name of 21 characters"}, {40, 0xFFFFFFFFu, "_get_error of no handle"},
        {41, 0x40F1, "the free blocks taken"}, {42, 1, "format"}, {43, 0, "no files"},
    });
    // A block of 0x2000 bytes is 64 sectors of 128. Only a lower limit is set, as creating and
    // closing the file take time of their own.
    EXPECT_GE(out(4), 64u) << "a sector a frame";
    EXPECT_GE(out(27), 16u) << "16 sectors";

    // The indexes below need both snapshots, so a missing one has to end the test here.
    ASSERT_EQ(snapshots.size(), 2u);
    const std::vector<CardFile> files = read_card(snapshots[0]);
    ASSERT_EQ(files.size(), 5u) << "three files and two erased";
    const CardFile* moved = file_named(files, "BASLUS-00001MOVED");
    const CardFile* y = file_named(files, "BASLUS-00004Y");
    const CardFile* save = file_named(files, "BASLUS-00002SAVE");
    ASSERT_TRUE(moved && y && save);
    EXPECT_EQ(moved->blocks, std::vector<int>{1});
    EXPECT_EQ(moved->data, pattern(1, k_block));
    EXPECT_EQ(y->blocks, std::vector<int>{3});
    EXPECT_EQ(save->blocks, (std::vector<int>{15, 2})) << "a free block first, then the deleted one";
    EXPECT_EQ(save->data, pattern(2, 2 * k_block));
    const CardFile* fill = file_named(files, "BASLUS-00005FILL", 0xA1);
    ASSERT_TRUE(fill);
    // An erased file keeps its links, so its chain can still be followed. With blocks 1, 3, 15 and
    // 2 held by the live files and 4 to 13 by this one, the fifth entry can only be in block 14.
    EXPECT_EQ(fill->blocks, (std::vector<int>{4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));

    const std::vector<CardFile> erased = read_card(snapshots[1]);
    ASSERT_EQ(erased.size(), 5u);
    const CardFile* gone = file_named(erased, "BASLUS-00001MOVED", 0xA1);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->data, pattern(1, k_block)) << "an erased file's bytes stay";

    const Bytes end = card(0), fresh = formatted();
    EXPECT_TRUE(read_card(end).empty());
    // Only the directory block is compared; the data blocks may still hold bytes of the old files.
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.begin() + k_block, end.begin())) << "block 0 as formatted";
}

// ---- bad cards ------------------------------------------------------------------------------

// A directory frame as the format lays it out, its checksum made.
void put_dir(Bytes& card, int block, uint8_t state, uint32_t size, uint16_t next, const std::string& name)
{
    uint8_t* f = &card[block * k_frame];
    // The zeros also end any name shorter than 21 characters.
    std::fill_n(f, k_frame, 0);
    f[0] = state;
    for (int i = 0; i < 4; i++)
        f[4 + i] = static_cast<uint8_t>(size >> (8 * i));
    // The link is stored as given, counted from 0: a next of 2 leads to block 3.
    f[8] = static_cast<uint8_t>(next);
    f[9] = static_cast<uint8_t>(next >> 8);
    // A name of 21 characters fills the field to its last byte and leaves no terminator, which the
    // entry of Ns below depends on.
    std::copy_n(name.begin(), std::min<size_t>(name.size(), 21), f + 10);
    // The checksum comes last, since it covers all the bytes set above. Each bad entry is then
    // wrong only in the way intended and is not turned down for its checksum.
    f[127] = xor127(f);
}

class BadCards : public GuestCards {
protected:
    void SetUp() override
    {
        // The base writes two formatted cards to the same files, so it has to run before the bad
        // images replace them.
        GuestCards::SetUp();
        Bytes c = formatted();
        put_dir(c, 1, 0x51, k_block, 0xFFFF, "GOOD");
        put_dir(c, 2, 0x51, 3 * k_block, 2, "LOOP");  // 2 -> 3 -> 2
        put_dir(c, 3, 0x52, 0, 1, "");
        // Link 20 would be block 21, and a card ends at block 15.
        put_dir(c, 4, 0x51, 2 * k_block, 20, "OUTSIDE");
        // The size says two blocks, but the chain ends after the first.
        put_dir(c, 5, 0x51, 2 * k_block, 0xFFFF, "SIZE");
        put_dir(c, 6, 0x51, k_block, 0xFFFF, std::string(21, 'N'));
        put_dir(c, 7, 0x51, k_block, 0xFFFF, "BROKEN");
        // Sector 3 of block 7 is broken: the list's first entry names it,
        // and frame 36 holds its bytes.
        uint8_t* list = &c[16 * k_frame];
        // The list holds absolute sector numbers: 7 * 64 + 3 = 451, stored as C3 01 00 00.
        const uint32_t broken = 7 * 64 + 3;
        for (int i = 0; i < 4; i++)
            list[i] = static_cast<uint8_t>(broken >> (8 * i));
        list[127] = xor127(list);
        std::fill_n(&c[(7 * 64 + 2) * k_frame], k_frame, 0x22);
        // The four fills tell the sources apart. Sectors 2, 3 and 4 of the block must read 22, 33,
        // 44, giving result 8 its 0x443322; a read that ignored the list would bring 0xEE in the
        // middle.
        std::fill_n(&c[broken * k_frame], k_frame, 0xEE);
        std::fill_n(&c[36 * k_frame], k_frame, 0x33);
        std::fill_n(&c[(7 * 64 + 4) * k_frame], k_frame, 0x44);
        kv_test::write_file(dir / "card1.mcd", c);
        before = c;
        Bytes c2 = formatted();
        // One flipped bit spoils the checksum of frame 5, while everything else on the second card
        // stays as formatted.
        c2[5 * k_frame + 127] ^= 1;
        kv_test::write_file(dir / "card2.mcd", c2);
    }
    void request(uint32_t what) override
    {
        if (what == 5) {  // an unformatted card in slot 2
            const Bytes zero(MEMCARD_SIZE, 0);
            memcard_import_raw(1, zero.data());
            sio_init();
        }
    }
    Bytes before;
};
INSTANTIATE_TEST_SUITE_P(Compilers, BadCards, ::testing::Values("gcc", "tcc", guest::k_interp),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(BadCards, BrokenDirectoriesAndChainsAnswerTheDocumentedErrorsAndTheBrokenSectorListMovesASector)
{
    run("kernel_cardbad", 900);
    expect_outs({
        {1, 2, "only the whole files are listed"}, {2, 1, "a whole file opens"},
        {3, 0x1000, "a chain that loops"}, {4, 0x1000, "a chain that leaves the card"},
        {5, 0x1000, "a chain shorter than the size"}, {6, 0x0200, "an unterminated name matches no name"},
        {7, 0x1000, "erase of a broken file"}, {8, 0x443322, "the broken sector read from frame 36"},
        {9, 0x1C00, "the broken files' blocks are not free"}, {10, 0x1C01, "the free ones are"},
        {11, 3, ""}, {12, 0x1000, "a frame with a bad checksum"}, {13, 0, "lists nothing"},
        {14, 1, "format"}, {15, 0x1001, "then files"}, {16, sw_new, "an unformatted card's load"},
        {17, 0x1000, "and its files"}, {18, sw_ioe, "_card_auto formats it"}, {19, 0x10010, "empty, then a file"},
    });
    const Bytes after = card(0);
    // Frames 1 to 7 are the entries SetUp made. Frame 0 is left out, and so are the frames of
    // blocks 8 to 15, which were free for the program to use.
    EXPECT_TRUE(std::equal(before.begin() + k_frame, before.begin() + 8 * k_frame, after.begin() + k_frame))
        << "the broken files' frames are left as they were";
    // Stopping eight blocks before the end limits the comparison to data blocks 1 to 7, the ones
    // named in the directory.
    EXPECT_TRUE(std::equal(before.begin() + k_block, before.end() - 8 * k_block, after.begin() + k_block))
        << "no data block of theirs was written";
    const std::vector<CardFile> files = read_card(card(1));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, "ANY");
}

// ---- the card patch sites ----------------------------------------------------------------------

class CardSites : public GuestCards {
protected:
    void request(uint32_t what) override
    {
        if (what == 6)
            stamps.push_back(sio_get_tx_writes());
    }
    // Values of a running count of bytes sent to the port; only the differences between neighbours
    // have a meaning.
    std::vector<uint32_t> stamps;
};
INSTANTIATE_TEST_SUITE_P(Compilers, CardSites, ::testing::Values("gcc", "tcc", guest::k_interp),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(CardSites, ProgramsPatchesAtTheCardSitesTakeTheirEffect)
{
    run("kernel_cardsites", 300);
    // A sector read exchanges 140 bytes: ten of address, command and sector number with their
    // answers, 128 of data, the checksum and the end byte. A hook that misses the first therefore
    // runs 139 times, 0x8B, and result 2 is 0x808B0000.
    constexpr uint32_t read = 0x80000000u, bytes_after_the_first = 139;
    expect_outs({
        {1, read, "as built: nothing of the program's runs"},
        {2, read | bytes_after_the_first << 16, "P+9C8: the program's call before every byte but the first"},
        {3, read | bytes_after_the_first << 16 | bytes_after_the_first, "E+28: its code at each acknowledged byte"},
        {4, bytes_after_the_first, "where the acknowledge level shows"},
        {5, read | bytes_after_the_first << 16, "H+70 NOPs: no early hook, the sector read all the same"},
        {6, 1, ""}, {7, 1, ""}, {8, 1, ""},
    });
    ASSERT_EQ(stamps.size(), 4u);
    EXPECT_EQ(stamps[1] - stamps[0], 3u) << "_card_info: probe, command, the byte after the flag";
    EXPECT_EQ(stamps[2] - stamps[1], 2u) << "P+1988 NOPed: no byte after the flag";
    EXPECT_EQ(stamps[3] - stamps[2], 6u) << "words the kernel does not know: as built";
    const std::vector<std::string> lines = guest::tty_lines();
    // Only lines that begin with the message count, whatever address follows it.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("kernel: unknown patch at") == 0; }),
              1)
        << "reported once";
}

// ---- the ROM's glyphs ---------------------------------------------------------------------------

class Font : public GuestCards {};
INSTANTIATE_TEST_SUITE_P(Compilers, Font, ::testing::Values("gcc", "tcc", guest::k_interp),
                         [](const auto& info) { return std::string(info.param); });

// A glyph's index: the codes of 8140h-84BEh, then of 889Fh-9872h, 188 to a
// lead byte (second bytes 40h-7Eh, 80h-FCh).
uint32_t glyph_index(uint32_t code)
{
    // The last term skips second byte 7Fh, which is not used: 817Eh gives 62 and 8180h gives 63.
    // 84BEh comes to 3 * 188 + 125 = 689, so the first range has 690 glyphs and 889Fh, the start
    // of the second, gets index 690.
    auto linear = [](uint32_t c) { return (c >> 8) * 188 + (c & 0xFF) - 0x40 - ((c & 0xFF) > 0x7F); };
    return code < 0x8500 ? linear(code) - linear(0x8140) : linear(code) - linear(0x889F) + 690;
}

std::array<uint16_t, 15> glyph_rows(uint32_t address)
{
    // The address must lie in the ROM, as it is turned into an offset from the ROM's start without
    // a check.
    const uint8_t* g = memory_get_bios_rom_ptr() + (address - 0xBFC00000u);
    std::array<uint16_t, 15> rows{};
    // A row is two bytes with the high one first, so 80h 01h becomes 0x8001; fifteen rows make the
    // 30 bytes of a glyph.
    for (int r = 0; r < 15; r++)
        rows[r] = static_cast<uint16_t>(g[2 * r] << 8 | g[2 * r + 1]);
    return rows;
}

TEST_P(Font, Krom2RawAddGivesTheGlyphsOfBothRangesAndNoneOutside)
{
    run("kernel_font", 60);
    const uint32_t base = out(1);
    // The mask leaves the 512 KiB from 0xBFC00000 to 0xBFC7FFFF.
    EXPECT_EQ(base & 0xFFF80000u, 0xBFC00000u) << "in the ROM";
    // The ends of both ranges, the two codes around the unused second byte, and three line glyphs
    // whose shape is checked below. Code i belongs to result i + 1, so the order must match the
    // program's.
    const uint32_t codes[] = {0x8140, 0x8141, 0x817E, 0x8180, 0x84BE, 0x889F, 0x9872, 0x849F, 0x84A0, 0x88EA};
    for (unsigned i = 0; i < std::size(codes); i++)
        EXPECT_EQ(out(1 + i), base + 30 * glyph_index(codes[i])) << std::hex << codes[i];
    for (unsigned i = 11; i <= 20; i++)
        EXPECT_EQ(out(i), 0xFFFFFFFFu) << "result " << i << ": no glyph";
    EXPECT_EQ(out(30), 0u);
    // The second range begins after 690 glyphs of 30 bytes, at offset 20700.
    EXPECT_EQ(out(31), 690u * 30);
    EXPECT_EQ(out(32), 0xFFFFFFFFu);

    auto bits = [](uint16_t r) { return __builtin_popcount(r); };
    for (uint16_t r : glyph_rows(base))
        EXPECT_EQ(r, 0) << "8140h is the blank";
    const auto vertical = glyph_rows(out(9));  // 84A0h, a box-drawing vertical line
    // Equal rows with one or two dots each can only be an upright line, so this checks the shape
    // without fixing its column.
    for (uint16_t r : vertical) {
        EXPECT_EQ(r, vertical[0]);
        EXPECT_TRUE(bits(r) >= 1 && bits(r) <= 2);
    }
    for (uint32_t address : {out(8), out(10)}) {  // 849Fh, the horizontal line; 88EAh, the kanji one
        const auto rows = glyph_rows(address);
        const int inked = static_cast<int>(std::count_if(rows.begin(), rows.end(), [](uint16_t r) { return r; }));
        EXPECT_TRUE(inked >= 1 && inked <= 2) << std::hex << address;
        // The fullest row must have at least 10 of its 16 dots set. Together with at most two
        // inked rows, that makes a horizontal line and not a few stray dots.
        EXPECT_GE(bits(*std::max_element(rows.begin(), rows.end(), [&](uint16_t a, uint16_t b) {
                      return bits(a) < bits(b);
                  })),
                  10);
    }
}

}  // namespace
