// Request parsing, the reply buffer and the command table, without sockets.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "debug/debug_hooks.h"
#include "debug/debug_server_internal.h"

namespace dbg = KestravinV4::dbg;

namespace {

std::string reply_of(const char* line)
{
    dbg::run_line(line);
    return dbg::s_resp_buf ? std::string(dbg::s_resp_buf, dbg::s_resp_len) : std::string();
}

TEST(DebugJsonGetStr, ValuesKeysAndLimits)
{
    struct Case {
        const char* line;
        const char* key;
        size_t size;
        const char* expect;  // null: absent
    } cases[] = {
        {"{\"addr\":\"100\"}", "addr", 32, "100"},            // quoted: as sent (hex to the command)
        {"{\"addr\":100}", "addr", 32, "0x64"},               // bare decimal keeps its meaning
        {"{\"addr\" : 0x1F,\"n\":2}", "addr", 32, "0x1F"},
        {"{\"n\":18446744073709551615}", "n", 32, "0xFFFFFFFFFFFFFFFF"},
        {"{\"name\":\"abcdefgh\"}", "name", 4, "abc"},        // cut to size - 1
        {"{\"name\":\"unterminated", "name", 32, "unterminated"},
        {"{\"name\":", "name", 32, ""},
        {"{\"a\":\"name\",\"b\":1}", "name", 32, nullptr},    // a value, not a key
        {"{\"x\":\"\\\"cmd\\\": 5\"}", "cmd", 32, nullptr},
        {"{\"cmd", "cmd", 32, nullptr},
        {"no json here", "cmd", 32, nullptr},
    };
    for (const Case& c : cases) {
        char out[64];
        std::memset(out, '#', sizeof out);
        out[sizeof out - 1] = '\0';
        const char* r = json_get_str(c.line, c.key, out, c.size);
        if (!c.expect) {
            EXPECT_EQ(r, nullptr) << c.line;
            EXPECT_EQ(out[0], '#') << c.line;  // left unchanged
        } else {
            ASSERT_EQ(r, out) << c.line;
            EXPECT_STREQ(out, c.expect) << c.line;
        }
    }
}

// Quoted values come back with JSON's escapes undone, so that any text can
// be sent, and an escaped quote neither ends a value nor hides the keys
// after it.
TEST(DebugJsonGetStr, EscapesAreUndone)
{
    struct Case {
        const char* line;
        const char* key;
        size_t size;
        const char* expect;
    } cases[] = {
        {R"({"path":"shots/q\"uote.png"})", "path", 32, "shots/q\"uote.png"},
        {R"({"path":"a\"b","cmd":"x"})", "cmd", 32, "x"},
        {R"({"x":"\"cmd\": 5","cmd":"y"})", "cmd", 32, "y"},
        {R"({"path":"a\\b\/c"})", "path", 32, "a\\b/c"},
        {R"({"s":"\b\f\n\r\t"})", "s", 32, "\b\f\n\r\t"},
        {R"({"s":"\u0041\u00e9\u20AC"})", "s", 32, "A\xC3\xA9\xE2\x82\xAC"},
        {R"({"s":"\ud83d\ude00"})", "s", 32, "\xF0\x9F\x98\x80"},  // a surrogate pair is one character
        {R"({"s":"\ud800x"})", "s", 32, "\xEF\xBF\xBDx"},  // a lone one is none
        {R"({"s":"ab\u0000cd"})", "s", 32, "ab"},  // a NUL ends the text
        {R"({"s":"a\q\u12"})", "s", 32, "a\\q\\u12"},  // not JSON's: kept as written
        {R"({"s":"ab\u20AC"})", "s", 5, "ab"},  // a character that does not fit whole
        {R"({"s":"ab\u20AC"})", "s", 6, "ab\xE2\x82\xAC"},
        {R"({"s":"a\"bc"})", "s", 3, "a\""},
        {R"({"s":"end\)", "s", 32, "end\\"},  // a backslash at the line's end
    };
    for (const Case& c : cases) {
        char out[64];
        ASSERT_EQ(json_get_str(c.line, c.key, out, c.size), out) << c.line;
        EXPECT_STREQ(out, c.expect) << c.line;
    }
    // The path argument a command reads is the unescaped text: an escaped
    // ".." is still refused.
    char path[64], file[80];
    ASSERT_NE(json_get_str(R"({"path":"a\u002F..\u002Fx"})", "path", path, sizeof path), nullptr);
    EXPECT_STREQ(path, "a/../x");
    EXPECT_NE(debug_output_path(path, file, sizeof file), nullptr);
}

TEST(DebugReply, CommandsIdsAndTheCap)
{
    // Outside a command appends go nowhere.
    EXPECT_FALSE(dbg::reply_append("x", 1));

    EXPECT_EQ(reply_of("{\"cmd\":\"nope\",\"id\":5}"), "{\"id\":5,\"ok\":false,\"error\":\"unknown command\"}\n");
    EXPECT_EQ(reply_of("{\"cmd\":\"nope\",\"id\":\"0x10\"}"), "{\"id\":16,\"ok\":false,\"error\":\"unknown command\"}\n");
    EXPECT_EQ(reply_of("{\"cmd\":\"nope\",\"id\":abc}"), "{\"id\":0,\"ok\":false,\"error\":\"unknown command\"}\n");
    EXPECT_EQ(reply_of(""), "");
    // A name of more than 63 bytes is cut, not overrun.
    EXPECT_EQ(reply_of(std::string(200, 'f').c_str()), "{\"id\":0,\"ok\":false,\"error\":\"unknown command\"}\n");

    s_frame_count = 41;
    EXPECT_EQ(reply_of("{\"id\":3,\"cmd\":\"frame\"}"), "{\"id\":3,\"ok\":true,\"frame\":41}\n");

    // Appends that grow the buffer past the cap drop; the reply then says
    // so instead of ok.
    const uint64_t limit = dbg::g_reply_limit;
    dbg::g_reply_limit = dbg::k_reply_start;
    dbg::s_in_command = 1;
    dbg::s_resp_len = 0;
    std::string big(40000, 'a');
    EXPECT_TRUE(dbg::reply_append(big.data(), big.size()));
    EXPECT_FALSE(dbg::reply_append(big.data(), big.size()));
    EXPECT_EQ(dbg::s_resp_len, big.size() + 1);  // the dropped append left it whole
    EXPECT_TRUE(dbg::reply_append("small", 5));  // later small ones still land
    dbg::s_in_command = 0;
    dbg::g_reply_limit = limit;
}

TEST(DebugCommandTable, NamesInOrderUniqueAndFound)
{
    std::set<std::string> names;
    size_t n = 0;
    for (const dbg::Command* c = dbg::commands(); c->name; c++, n++)
        names.insert(c->name);
    EXPECT_EQ(n, dbg::k_command_count);
    EXPECT_EQ(names.size(), n);
    EXPECT_STREQ(dbg::commands()[0].name, "phase_profile");
    EXPECT_STREQ(dbg::commands()[24].name, "frame");
    EXPECT_STREQ(dbg::commands()[355].name, "overlay_rescan");
    EXPECT_EQ(dbg::find_command("frame"), &dbg::commands()[24]);
    EXPECT_EQ(dbg::find_command("fram"), nullptr);
}

TEST(DebugWordArray, StopsShortOfTheEnd)
{
    const uint32_t words[] = {1, 0xDEADBEEF, 3};
    char buf[64];
    size_t pos = 0;
    append_word_array(buf, sizeof buf, &pos, words, 3);
    EXPECT_STREQ(buf, "[\"0x00000001\",\"0xDEADBEEF\",\"0x00000003\"]");
    EXPECT_EQ(pos, std::strlen(buf));

    char small[40];
    pos = 0;
    append_word_array(small, sizeof small, &pos, words, 3);
    EXPECT_STREQ(small, "[\"0x00000001\",\"0xDEADBEEF\"]");
}

}  // namespace
