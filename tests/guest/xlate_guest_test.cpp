// A guest function handed Shift-JIS text in a0 sees its translation: the
// dispatcher's hook writes the row's text as full-width codes below the
// stack and points a0 there, ended by the source's own terminator. Both
// translations run on our BIOS; the low-byte-first order is a run of its
// own (the switch is read once a process).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "enhance/text_xlate.h"
#include "tests/harness/guest_harness.h"

using guest::BiosMachine;

namespace {

namespace fs = std::filesystem;

// A project root whose translations folder holds one row for the program's
// two hiragana.
fs::path project_with(const std::string& name, const std::string& toml)
{
    const fs::path root = fs::current_path() / "xlate_guest" / name;
    fs::create_directories(root / "translations");
    std::ofstream(root / "translations" / "text.toml") << toml;
    return root;
}

}  // namespace

class GuestXlate : public ::testing::TestWithParam<const char*> {
protected:
    void TearDown() override { text_xlate_init(project_with("none", "").c_str(), "off"); }
};

INSTANTIATE_TEST_SUITE_P(Compilers, GuestXlate, ::testing::Values("gcc", "tcc"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(GuestXlate, ByteOrderOfTheTranslationTheCalleeSees)
{
    const bool le = std::getenv("KV_XLATE_EXPECT_LE") != nullptr;
    text_xlate_init(project_with("hi", "[[entry]]\nsrc_hex = \"82A082A2\"\nen = \"Hi\"\n").c_str(), "en");
    BiosMachine m("xlate_text", "xlate_text", GetParam());
    m.run();
    EXPECT_EQ(m.out(0), 0x600Du);
    // H 0x8267, i 0x8289, then the source's NUL.
    const std::vector<std::string> want = {le ? "67 82 89 82 00" : "82 67 82 89 00"};
    EXPECT_EQ(guest::tty_lines(), want);
}

TEST_P(GuestXlate, SourceLanguageLeavesTheTextAlone)
{
    for (const char* lang : {"jp", "off", ""}) {
        text_xlate_init(project_with("src", "[[entry]]\nsrc_hex = \"82A082A2\"\nen = \"Hi\"\njp = \"Hi\"\n").c_str(),
                        "en");
        text_xlate_set_language(lang);
        BiosMachine m("xlate_text", "xlate_text", GetParam());
        m.run();
        EXPECT_EQ(guest::tty_lines(), std::vector<std::string>{"82 a0 82 a2 00"}) << "lang \"" << lang << "\"";
    }
}
