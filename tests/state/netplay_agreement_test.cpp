// The netplay agreement: which BIOS the peers boot and why they cannot, the
// CRC texts peers exchange, the exit and start-failure texts, the transport
// choice and the hub's seat map.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "state/netplay_agreement.h"

namespace {

// Calls the agreement functions with plain values, mostly from tables whose rows pair inputs with
// the wanted answer. The BIOS cases run in two steps: a settlement is computed from the offers,
// then handed to the refusal text with those same offers, since it carries player indices rather
// than names. Small helpers turn the functions that fill a caller's buffer into strings that can
// be compared. The remaining tables cover text parsing, failure messages, the transport choice and
// seat mapping, and lone checks after them try cut buffers and null pointers.
constexpr uint32_t k_1001 = 0x37157331u, k_5501 = 0x8D8CB7E4u;

// The initializer is positional, so a reordered NetplayBiosOffer would shift these values without
// a compile error wherever the types still fit. Both preference fields stay 0 here; a test that
// needs one sets it by name afterwards.
NetplayBiosOffer dump(uint32_t crc, bool openbios = true)
{
    return NetplayBiosOffer{1, openbios ? 1u : 0u, 1, 0, crc, 0};
}

// The buffer starts uninitialized, so the call has to terminate it even when there is nothing to
// refuse; the settled rows rely on that to get an empty string.
std::string refusal(const NetplayBiosSettlement& s, const NetplayBiosOffer* offers, int count)
{
    char text[256];
    netplay_bios_describe_refusal(&s, offers, count, text, sizeof text);
    return text;
}

TEST(NetplayBios, SettlesOnOneBiosOrNamesThePlayersThatDisagree)
{
    // All fields are zero, including the first one, which no_dump below sets to 1. Both lead to
    // the same refusal text.
    const NetplayBiosOffer missing = {};
    NetplayBiosOffer prefers_openbios = dump(k_1001);
    prefers_openbios.prefers_openbios = 1;
    NetplayBiosOffer insists = dump(k_1001);
    insists.prefers_dump = 1;
    NetplayBiosOffer no_dump = {1, 0, 0, 0, 0, 0};
    // Differs from dump(k_1001, false) in its CRC alone, so the refusal it causes comes from the
    // zero CRC.
    NetplayBiosOffer zero_crc = dump(0, false);
    const std::string clash =
        "Players use different BIOS images (SCPH-1001 and SCPH-5501), and not everyone has OpenBIOS. Use the same "
        "BIOS dump.";
    const std::string no_usable =
        "A player has no usable BIOS dump for this game (or an older build), and not everyone has OpenBIOS.";
    // The wanted settlement lists mode, crc, first and second. In a refusal, first and second are
    // offer indices: two indices mean a clash between those players, while a second of -1 means
    // one player has nothing usable. For example, offers {no_dump, 1001, 5501} stop at index 0,
    // and the later clash between 1 and 2 does not replace it.
    struct Case {
        const char* what;
        std::vector<NetplayBiosOffer> offers;
        NetplayBiosSettlement want;
        std::string text;
    } cases[] = {
        {"no offers", {}, {NETPLAY_BIOS_OPENBIOS, 0, -1, -1}, ""},
        {"one dump", {dump(k_1001), dump(k_1001)}, {NETPLAY_BIOS_DUMP, k_1001, -1, -1}, ""},
        {"a preference for OpenBIOS", {dump(k_1001), prefers_openbios}, {NETPLAY_BIOS_OPENBIOS, 0, -1, -1}, ""},
        {"someone insists on the dump", {insists, prefers_openbios}, {NETPLAY_BIOS_DUMP, k_1001, -1, -1}, ""},
        {"OpenBIOS preferred but not everyone has it",
         {dump(k_1001, false), prefers_openbios},
         {NETPLAY_BIOS_DUMP, k_1001, -1, -1},
         ""},
        {"two dumps, one player without OpenBIOS",
         {dump(k_1001), dump(k_5501, false)},
         {NETPLAY_BIOS_REFUSED, 0, 0, 1},
         clash},
        {"two dumps, everyone has OpenBIOS", {dump(k_1001), dump(k_5501)}, {NETPLAY_BIOS_OPENBIOS, 0, -1, -1}, ""},
        {"a missing offer", {dump(k_1001, false), missing}, {NETPLAY_BIOS_REFUSED, 0, 1, -1}, no_usable},
        {"no dump first, then a clash: the first fault is kept",
         {no_dump, dump(k_1001), dump(k_5501)},
         {NETPLAY_BIOS_REFUSED, 0, 0, -1},
         no_usable},
        {"a dump whose CRC is 0 is none", {zero_crc, dump(k_1001)}, {NETPLAY_BIOS_REFUSED, 0, 0, -1}, no_usable},
        // The clash is the first and third offer; the second agrees.
        {"clash after agreement",
         {dump(k_1001, false), dump(k_1001), dump(k_5501)},
         {NETPLAY_BIOS_REFUSED, 0, 0, 2},
         clash},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int n = int(c.offers.size());
        // An empty list is passed as a null pointer with count 0, which has to settle on OpenBIOS
        // rather than be read.
        const NetplayBiosSettlement s = netplay_bios_settle(n ? c.offers.data() : nullptr, n);
        EXPECT_EQ(s.mode, c.want.mode);
        EXPECT_EQ(s.crc, c.want.crc);
        EXPECT_EQ(s.first, c.want.first);
        EXPECT_EQ(s.second, c.want.second);
        // The offers must be the ones that were settled, because the text finds the image names
        // through the indices in the settlement.
        EXPECT_EQ(refusal(s, n ? c.offers.data() : nullptr, n), c.text);
    }
    // Without the offers the players cannot be named.
    const NetplayBiosSettlement named = {NETPLAY_BIOS_REFUSED, 0, 0, 1};
    // Indices 0 and 1 both lie outside an empty offer list, so the text falls back to the general
    // wording instead of the clash.
    EXPECT_EQ(refusal(named, nullptr, 0), no_usable);
    // The std::string on the right makes this a comparison of contents; two char pointers would be
    // compared by address.
    EXPECT_EQ(netplay_bios_token(NETPLAY_BIOS_OPENBIOS), std::string("openbios"));
    EXPECT_EQ(netplay_bios_token(NETPLAY_BIOS_DUMP), std::string("scph1001"));
    EXPECT_EQ(netplay_bios_token(NETPLAY_BIOS_REFUSED), std::string(""));
}

TEST(NetplayBios, CrcTextsAreExactOrRefused)
{
    // A CRC of 0 stands for a refused text, which fits the settlement's rule that a dump with CRC
    // 0 is none. The trailing carriage return and newline of the first row are accepted, as a line
    // read from a file may carry them, yet a leading newline is not.
    struct Case {
        const char* text;
        uint32_t crc;
    } cases[] = {
        {" 8d8cb7e4\r\n", 0x8D8CB7E4u},
        {"\t8D8CB7E4", 0x8D8CB7E4u},
        {"37157331 \t", 0x37157331u},
        {"8d8cb7e", 0},          // seven digits
        {"8d8cb7e4f", 0},        // nine
        {"0x8d8cb7e4", 0},
        {"8d8cb7e4 x", 0},       // something after the white space
        {"\n8d8cb7e4", 0},       // only spaces and tabs lead
        {"8d8cb7g4", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(netplay_bios_parse_crc(c.text), c.crc) << (c.text ? c.text : "(null)");

    char text[32];
    // A CRC without a known name is shown as "BIOS " and its eight hex digits; the next call shows
    // one that has a name.
    netplay_bios_describe_crc(0x12345678u, text, sizeof text);
    EXPECT_STREQ(text, "BIOS 12345678");
    netplay_bios_describe_crc(0xD786F0B9u, text, sizeof text);
    EXPECT_STREQ(text, "SCPH-5552");
    // Leading zeros are kept because the parser takes exactly eight digits: 0xABCD has to become
    // "0000abcd" to be read back.
    netplay_bios_format_crc(0x0000ABCDu, text, sizeof text);
    EXPECT_STREQ(text, "0000abcd");
    // Zero gives an empty text, which the parser turns back into 0.
    netplay_bios_format_crc(0, text, sizeof text);
    EXPECT_STREQ(text, "");
    // Cut to the size given, and nothing written without room.
    netplay_bios_describe_crc(0x12345678u, text, 6);
    EXPECT_STREQ(text, "BIOS ");
    // The marker shows that with size 0 not even a terminator is written.
    text[0] = 'x';
    netplay_bios_format_crc(0x12345678u, text, 0);
    EXPECT_EQ(text[0], 'x');
    // Nothing can be compared here; the call passes by returning without a write through the null
    // pointer, although the size claims room.
    netplay_bios_format_crc(0x12345678u, nullptr, 32);
}

TEST(NetplayTexts, ExitReasons)
{
    EXPECT_STREQ(netplay_exit_reason_text("netplay_peer_disconnect"),
                 "The match ended: the other player left or stopped responding.");
    EXPECT_STREQ(netplay_exit_reason_text("netplay_boot_mismatch"),
                 "The match ended: the players' consoles started differently (different BIOS image or boot settings).");
    EXPECT_STREQ(netplay_exit_reason_text("netplay_admit_stall"),
                 "The match ended: the players' games stopped running in step.");
    // A null result means there is no message to show, so callers must test for it before using
    // the text. The last entry shows that upper case gets no match.
    for (const char* silent : {"netplay_barrier_escape", "sdl_window_close", "", "NETPLAY_LOAD_STALL"})
        EXPECT_EQ(netplay_exit_reason_text(silent), nullptr) << silent;
    EXPECT_EQ(netplay_exit_reason_text(nullptr), nullptr);
}

std::string start_text(int code, int lib, const char* bind, const char* peer, int stage, int err,
                       const char* err_text)
{
    // Expected texts must fit in 191 characters and the terminator, or the comparison would see a
    // cut message.
    char text[192];
    netplay_start_failure_text(code, lib, bind, peer, stage, err, err_text, text, sizeof text);
    return text;
}

TEST(NetplayTexts, StartFailures)
{
    // With code -3 the stage selects the sentence: 1 reports the port or address, 2 the listen
    // text, 3 the socket, 4 the other player's address, and 9 falls back to a general one. In
    // stage 1 the error number then chooses the advice: 98 and 10048 say the port is held, 13 that
    // it is not allowed, 99 that the address is not local, and 5 adds none. The listen text is
    // split at its last colon, so ":7777" has an empty host, printed as 0.0.0.0.
    struct Case {
        int code, lib;
        const char* bind;
        const char* peer;
        int stage, err;
        const char* err_text;
        const char* text;
    } cases[] = {
        {-1, 0, "0.0.0.0:7777", "", -1, 0, "",
         "This build has no netplay: it was built without the netplay library."},
        {-3, 1, "192.168.1.5:7777", "", 1, 10048, "",
         "Netplay could not open UDP port 7777 on 192.168.1.5 (system error 10048). Another program or the operating "
         "system holds that port. Choose another port and start again."},
        {-3, 1, ":7777", "", 1, 98, "",
         "Netplay could not open UDP port 7777 on 0.0.0.0 (system error 98). Another program or the operating system "
         "holds that port. Choose another port and start again."},
        {-3, 1, "10.0.0.1:80", "", 1, 13, "",
         "Netplay could not open UDP port 80 on 10.0.0.1 (system error 13). The operating system does not allow this "
         "port. Choose another port and start again."},
        {-3, 1, "10.9.9.9:7777", "", 1, 99, "",
         "Netplay could not listen on 10.9.9.9 (system error 99). That address is not one of this computer's "
         "addresses. Check the listen address and start again."},
        // The port is cut to 5 characters, the host to 15.
        {-3, 1, "fe80::1234:5678:9abc:7777777", "", 1, 5, "Input/output error",
         "Netplay could not open UDP port 77777 on fe80::1234:5678 (system error 5: Input/output error)."},
        // Without a colon there is neither host nor port; a text that is
        // not plain printable ASCII is left out.
        {-3, 1, "nowhere", "", 1, 5, "bad\ttext", "Netplay could not open UDP port  on  (system error 5)."},
        {-3, 1, "0.0.0.0:7777", "", 3, 24, "Too many open files",
         "Netplay could not open a network socket (system error 24: Too many open files)."},
        {-3, 1, "nonsense", "", 2, 0, "",
         "Netplay could not start: \"nonsense\" is not an address and a port to listen on."},
        {-3, 1, "0.0.0.0:7777", "peer.example:1", 4, 0, "",
         "Netplay could not start: the other player's address \"peer.example:1\" could not be used."},
        {-3, 1, "0.0.0.0:7777", "", 9, 0, "", "Netplay could not start its connection on 0.0.0.0:7777."},
        {-4, 1, "", "", -1, 0, "", "Netplay could not start the online connection."},
        {-7, 1, nullptr, nullptr, -1, 0, nullptr, "Netplay could not start (code -7)."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(start_text(c.code, c.lib, c.bind, c.peer, c.stage, c.err, c.err_text), c.text) << c.text;

    // A system error text longer than 80 characters is left out.
    EXPECT_EQ(start_text(-3, 1, "0.0.0.0:7777", "", 3, 24, std::string(81, 'e').c_str()),
              "Netplay could not open a network socket (system error 24).");
    // Exactly 80 characters is the longest error text still shown. The temporary string lives
    // until the whole statement ends, so its c_str() stays valid during the call.
    EXPECT_EQ(start_text(-3, 1, "0.0.0.0:7777", "", 3, 24, std::string(80, 'e').c_str()),
              "Netplay could not open a network socket (system error 24: " + std::string(80, 'e') + ").");
    // A host part longer than 63 characters is no host.
    const std::string long_bind = std::string(64, 'h') + ":7777";
    // At 64 characters the host is one over the limit, and the port is dropped with it: the
    // message equals the one for a text without a colon.
    EXPECT_EQ(start_text(-3, 1, long_bind.c_str(), "", 1, 5, ""),
              "Netplay could not open UDP port  on  (system error 5).");
    // Eight bytes leave seven characters and the terminator, which is the first word of the
    // message.
    char small[8];
    netplay_start_failure_text(-4, 1, "", "", -1, 0, "", small, sizeof small);
    EXPECT_STREQ(small, "Netplay");
}

TEST(NetplayTexts, SocketErrorClassesAndTheBootMismatchTimer)
{
    // Systems number the same socket error differently, so several values share a class. Class 1
    // goes with the "holds that port" advice above, 2 with "does not allow", 3 with the address
    // that is not local, and 0 with no advice.
    const std::pair<int, int> classes[] = {{48, 1}, {98, 1}, {10048, 1}, {13, 2}, {10013, 2},
                                           {49, 3}, {99, 3}, {10049, 3}, {0, 0},  {111, 0}};
    for (const auto& [err, kind] : classes)
        EXPECT_EQ(bind_error_kind(err), kind) << err;
    // A start time of 0 means no mismatch is pending, so the 5000 ms since then do not count.
    EXPECT_EQ(netplay_boot_mismatch_final(0, 5000, 3000), 0);  // no mismatch
    // 3999 - 1000 is 2999, one short of the limit; the next check reaches exactly 3000, which
    // already counts as final.
    EXPECT_EQ(netplay_boot_mismatch_final(1000, 3999, 3000), 0);
    EXPECT_EQ(netplay_boot_mismatch_final(1000, 4000, 3000), 1);
    // Unsigned subtraction carries over the wrap: 4096 ms up to it plus 2000 after make 6096,
    // above 3000. Comparing the two times directly would get this wrong.
    EXPECT_EQ(netplay_boot_mismatch_final(0xFFFFF000u, 2000, 3000), 1);  // across the wrap
}

TEST(NetplayTransport, DecisionOrder)
{
    // Rows that differ in one input show what that input decides: {1, 0, 0, 0, 0, 0, 1} gives 1,
    // and clearing its last value gives 0. Rows with several inputs set fix which test comes
    // first, so reordering the decisions can change their result.
    struct Case {
        int t, c2, c3, c4, c5, c6, c7, want;
    } cases[] = {
        {0, 1, 0, 0, 0, 0, 1, 2}, {2, 1, 0, 0, 0, 0, 1, -1}, {1, 1, 1, 1, 1, 1, 0, -1},
        {1, 0, 1, 0, 0, 0, 1, 0}, {2, 0, 0, 1, 0, 0, 1, 0},  {1, 0, 0, 1, 0, 1, 1, 0},
        {1, 0, 0, 0, 1, 0, 1, -1}, {1, 0, 0, 0, 0, 0, 1, 1}, {1, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 1, 0},
    };
    // The seven inputs are printed as one run of digits, such as 1000001, which identifies the
    // failing row.
    for (const Case& c : cases)
        EXPECT_EQ(psx_transport_decide(c.t, c.c2, c.c3, c.c4, c.c5, c.c6, c.c7), c.want)
            << c.t << c.c2 << c.c3 << c.c4 << c.c5 << c.c6 << c.c7;
}

TEST(NetplaySeats, EveryConnectedSeatGetsOneSessionSlot)
{
    // Entry i of seats is the connection of seat i, and entry i of slots its session slot. Without
    // a table the slot is connection plus offset: {0, 1} with offset 1 gives {1, 2}. With a table
    // it is the index where the connection is found: in {-1, 9, 8, 7}, connection 7 gives slot 3.
    // Slot 0 belongs to the hub, so landing there is error 2, as is INT32_MAX plus 1, which must
    // be caught before it overflows. Each other slot needs exactly one seat.
    struct Case {
        const char* what;
        int slot_count, offset;
        std::vector<int32_t> seats;
        bool by_table;
        std::vector<int32_t> table;
        int err;
        std::vector<int32_t> slots;
    } cases[] = {
        {"offset", 3, 1, {0, 1}, false, {}, 0, {1, 2}},
        {"no offset", 3, 0, {2, 1}, false, {}, 0, {2, 1}},
        {"one connection twice", 3, 1, {1, 1}, false, {}, 3, {}},
        {"a slot left over", 3, 1, {0}, false, {}, 4, {}},
        {"one slot only", 1, 1, {0}, false, {}, 1, {}},
        {"too many slots", 33, 1, {0}, false, {}, 1, {}},
        {"no seats", 3, 1, {}, false, {}, 1, {}},
        {"nine seats", 3, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8}, false, {}, 1, {}},
        {"a negative connection", 3, 1, {-1, 0}, false, {}, 2, {}},
        {"the hub's slot", 3, 0, {0, 1}, false, {}, 2, {}},
        {"past the last slot", 3, 1, {0, 2}, false, {}, 2, {}},
        {"a connection that overflows its slot", 3, 1, {INT32_MAX}, false, {}, 2, {}},
        {"by table", 4, 0, {7, 9, 8}, true, {-1, 9, 8, 7}, 0, {3, 1, 2}},
        {"by table, the hub's entry is never a slot", 3, 0, {5, 6}, true, {5, 6, 9}, 2, {}},
        {"by table without one", 3, 0, {0, 1}, true, {}, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Nine entries give even the rejected nine-seat row room for its output.
        int32_t out[9] = {};
        // Starting at -1 proves that a successful call writes 0 too.
        int err = -1;
        const int r = psx_ice_hub_map_seats(c.by_table && !c.table.empty() ? c.table.data() : nullptr, c.by_table,
                                            c.slot_count, c.offset, c.seats.empty() ? nullptr : c.seats.data(),
                                            int(c.seats.size()), out, &err);
        EXPECT_EQ(err, c.err);
        // The return value tells success from failure; the reason is found in err alone.
        EXPECT_EQ(r, c.err ? -1 : 0);
        // Failing rows list no slots, so what they leave in out is not checked.
        for (size_t i = 0; i < c.slots.size(); i++)
            EXPECT_EQ(out[i], c.slots[i]) << i;
    }
    const int32_t seat = 0;
    // A null output array is refused, and a null error pointer must be tolerated on this path as
    // well as on success.
    EXPECT_EQ(psx_ice_hub_map_seats(nullptr, 0, 2, 1, &seat, 1, nullptr, nullptr), -1);
    int32_t out = 0;
    EXPECT_EQ(psx_ice_hub_map_seats(nullptr, 0, 2, 1, &seat, 1, &out, nullptr), 0);
    EXPECT_EQ(out, 1);

    // Codes 1 to 4 are the err values from the table above; numbers outside 0 to 4 read "unknown".
    EXPECT_STREQ(psx_ice_hub_map_error_text(0), "ok");
    EXPECT_STREQ(psx_ice_hub_map_error_text(1), "bad arguments");
    EXPECT_STREQ(psx_ice_hub_map_error_text(2), "a connected seat holds no session slot");
    EXPECT_STREQ(psx_ice_hub_map_error_text(3), "two connections for one seat");
    EXPECT_STREQ(psx_ice_hub_map_error_text(4), "a session slot has no connection");
    EXPECT_STREQ(psx_ice_hub_map_error_text(5), "unknown");
    EXPECT_STREQ(psx_ice_hub_map_error_text(-1), "unknown");
}

}  // namespace
