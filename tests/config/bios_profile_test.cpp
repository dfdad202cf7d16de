// BIOS profiles: a whole profile into its record, the defaults and the
// choices between tables and keys, and each refusal with its exact message.
#include <gtest/gtest.h>

#include "tests/config/config_test_util.h"

using namespace config_test;
using KestravinV4::BiosProfileConfig;
using KestravinV4::load_bios_config;

namespace {

// Together with k_rec this makes the smallest profile the tests load successfully. It leaves out
// entry_pc so the default can be seen, and the upper-case .BIN shows that the output stem drops
// the suffix in any case.
const std::string k_program = "[program]\nname = \"Open\"\nrom = \"roms/image.BIN\"\nload_address = \"0xBFC00000\"\n"
                              "text_size = \"0x80000\"\n";
// The text ends inside [recompiler], so a bare key appended after it joins that table, as
// "bios_vectors = 3" does below. A top-level key has to go in front of k_program instead.
const std::string k_rec = "[recompiler]\nseeds = \"seeds.txt\"\n";

// Each test gets its own scratch directory, with the profile at profiles/bios.toml. The license
// marker beside it pins profiles/ as the project root, so the expected paths do not depend on what
// lies above the scratch directory.
class BiosProfile : public ::testing::Test {
protected:
    BiosProfile() { write_text(root() / "licenses" / "kestravin-LICENSE", ""); }
    // Overwrites the same bios.toml on each call, so several loads in one test do not see each
    // other's text. An exception from the loader passes through and fails the test.
    BiosProfileConfig load(const std::string& text)
    {
        write_text(file(), text);
        return load_bios_config(file());
    }
    // Gives the message of a std::runtime_error. Anything else thrown, or nothing thrown, is
    // recorded as a test failure, so the library's own error types need EXPECT_THROW instead.
    std::string refusal(const std::string& text)
    {
        write_text(file(), text);
        return runtime_error_of([&] { load_bios_config(file()); });
    }
    fs::path file() const { return dir / "profiles" / "bios.toml"; }
    fs::path root() const { return dir / "profiles"; }
    ScratchDir dir;
};

TEST_F(BiosProfile, AWholeProfileIntoItsRecord)
{
    // The profile below asks for roms/SCPH-1001.bin, which is not created. This is the one image
    // in the directory, so rom_path can name it only through the loader's fallback to another name
    // for the model.
    write_text(root() / "roms" / "psx-1001.rom", "x");
    // The text mixes spellings on purpose: hex with and without 0x, a relative seeds path beside
    // an absolute out_dir, and an [unknown] table that must be ignored.
    const BiosProfileConfig got = load(
        "[program]\nname = \"Console BIOS\"\nid = \"SCPH-1001\"\nrom = \"roms/SCPH-1001.bin\"\n"
        "load_address = \"0xBFC00000\"\nentry_pc = \"BFC00100\"\ntext_size = \"0x80000\"\n"
        "[program.image]\nsha256 = \"AbC\"\nredistributable = true\n"
        "[recompiler]\nseeds = \"seeds/bios.txt\"\nout_dir = \"/out/abs\"\nstrict = false\nout_stem = \"stem\"\n"
        "[[recompiler.bios_vectors]]\nram_addr = \"0xA0\"\nindex_reg = 0x1FFFFFFFF\ntable_rom_addr = \"0xBFC10000\"\n"
        "table_count = 192\ntable_ram_addr = \"0x200\"\n"
        "[[recompiler.bios_vectors]]\nram_addr = \"0xB0\"\nindex_reg = 9\ntable_rom_addr = \"0\"\ntable_count = -1\n"
        "[[recompiler.bios_aliases]]\nram_addr = \"0x80001000\"\ntarget_key = \"0xBFC01000\"\n"
        "[recompiler.address_model]\nnormalize_mask = \"0x1fffffff\"\n"
        "[[recompiler.address_model.copy]]\nname = \"kernel\"\nrom_lo = \"0xBFC10000\"\nrom_hi = \"0xBFC18000\"\n"
        "ram_lo = \"0x500\"\nruntime_base = \"0x500\"\ndispatch_key = \"ram\"\nkernel_bless = true\n"
        "[[recompiler.address_model.copy]]\nname = \"shell\"\nrom_lo = \"1\"\nrom_hi = \"2\"\nram_lo = \"3\"\n"
        "runtime_base = \"4\"\ndispatch_key = \"rom\"\n"
        "[[recompiler.install_slots]]\nram_addr = \"0x80\"\n"
        "[[recompiler.install_slots]]\nram_addr = \"0x90\"\nlen = \"0x20\"\nresume = \"fallthrough\"\n"
        "[[recompiler.install_slots]]\nram_addr = \"0xA0\"\nresume = \"none\"\n"
        "[recompiler.runtime_exports]\nshell_entry_phys = \"0x1FC00C4C\"\ndeliver_event_ret = \"0x1010\"\n"
        "[unknown]\nx = 1\n");
    // Fields not assigned here keep the record's defaults, so the single comparison at the end
    // also expects the loader to leave them so.
    BiosProfileConfig want;
    want.config_path = file();
    want.project_root = root();
    want.name = "Console BIOS";
    want.id = "SCPH-1001";
    want.rom_path = root() / "roms" / "psx-1001.rom";  // the same model under another name
    want.load_address = 0xBFC00000u;
    want.entry_pc = 0xBFC00100u;
    want.text_size = 0x80000u;
    want.image_sha256 = "AbC";
    want.image_redistributable = true;
    want.recompiler_seeds = root() / "seeds" / "bios.txt";
    want.recompiler_out_dir = "/out/abs";
    want.recompiler_strict = false;
    want.recompiler_out_stem = "stem";
    // index_reg is cut to 32 bits: 0x1FFFFFFFF keeps 0xFFFFFFFF, which is -1 as a signed number.
    // The second vector has no table_ram_addr and gets 0, while its table_count of -1 is kept as
    // written.
    want.bios_vectors = {{0xA0, -1, 0xBFC10000u, 192, 0x200}, {0xB0, 9, 0, -1, 0}};
    want.bios_aliases = {{0x80001000u, 0xBFC01000u}};
    // The last two values are flags: dispatch_key "ram" and kernel_bless = true for the first
    // copy, "rom" and an absent kernel_bless for the second.
    want.address_copies = {{"kernel", 0xBFC10000u, 0xBFC18000u, 0x500, 0x500, true, true},
                           {"shell", 1, 2, 3, 4, false, false}};
    // A slot without len gets 0x10. The last number encodes resume: 0 when the key is absent, 1
    // for "fallthrough", 2 for "none".
    want.install_slots = {{0x80, 0x10, 0}, {0x90, 0x20, 1}, {0xA0, 0x10, 2}};
    want.shell_entry_phys = 0x1FC00C4Cu;
    want.deliver_event_ret = 0x1010u;
    EXPECT_EQ(got, want);
}

TEST_F(BiosProfile, DefaultsAndTheChoicesBetweenTablesAndKeys)
{
    const BiosProfileConfig least = load(k_program + k_rec);
    EXPECT_EQ(least.entry_pc, 0xBFC00000u) << "the load address";
    EXPECT_EQ(least.rom_path, root() / "roms" / "image.BIN");
    EXPECT_EQ(least.recompiler_out_dir, root() / "generated");
    EXPECT_EQ(least.recompiler_out_stem, "image");
    EXPECT_TRUE(least.recompiler_strict);
    EXPECT_TRUE(least.id.empty() && least.image_sha256.empty() && !least.image_redistributable);
    EXPECT_TRUE(least.bios_vectors.empty() && least.install_slots.empty() && least.address_copies.empty());
    EXPECT_EQ(least.shell_entry_phys, 0u);

    // [program] over [game]; rom over exe; the stem of the image as written.
    const std::string game = "[game]\nname = \"G\"\nexe = \"bios\"\nload_address = \"1\"\ntext_size = \"2\"\n";
    EXPECT_EQ(load(game + k_program + k_rec).name, "Open");
    // With no [program] table, [game] alone is enough and its exe stands in for rom. "bios" has no
    // suffix to drop, so it is the stem unchanged.
    const BiosProfileConfig only_game = load(game + k_rec);
    EXPECT_EQ(only_game.name, "G");
    EXPECT_EQ(only_game.recompiler_out_stem, "bios");
    EXPECT_EQ(load("[game]\nname = \"G\"\nrom = \"bios.rom\"\nexe = \"x.exe\"\nload_address = \"1\"\n"
                   "text_size = \"2\"\n" + k_rec)
                  .recompiler_out_stem,
              "bios.rom");
    // A relative profile path is made absolute against the working directory.
    const fs::path cwd = fs::current_path();
    // The working directory belongs to the whole process, so it is put back before the result is
    // checked.
    fs::current_path(root());
    const BiosProfileConfig relative = load_bios_config("bios.toml");
    fs::current_path(cwd);
    EXPECT_EQ(relative.config_path, file());
}

TEST_F(BiosProfile, EachRefusalWithItsMessage)
{
    const std::string p = file().string();
    // Calls the loader directly, because refusal() would first write the file it names.
    EXPECT_EQ(runtime_error_of([&] { load_bios_config(root() / "none.toml"); }),
              "config file not found: " + (root() / "none.toml").string());
    // Only the start is compared, since the rest is the TOML library's wording. rfind with
    // position 0 can match at the beginning alone, so a result of 0 means "starts with".
    EXPECT_EQ(refusal("[program\n").rfind("TOML syntax error in " + p + ": ", 0), 0u);
    // The three escaped bytes are a dash in UTF-8, and the message is compared byte for byte. The
    // blank after \x94 matters: a hex digit there would be read as part of the escape.
    const std::string runtime = p + ": a BIOS profile has no [runtime] block \xE2\x80\x94 it describes an image, not a "
                                    "preference. Runtime options belong in game.toml / settings.toml. (The "
                                    "BIOS-dependent HLE gating is expressed by [recompiler.runtime_exports]: "
                                    "shell_entry_phys enables the boot-skip, deliver_event_ret enables the kernel-call "
                                    "HLE tier.)";
    EXPECT_EQ(refusal(k_program + k_rec + "[runtime]\nx = 1\n"), runtime);
    // The key stands before the first table header to be top-level. Its mere presence is refused,
    // even as a boolean rather than a table.
    EXPECT_EQ(refusal("runtime = false\n" + k_program + k_rec), runtime);
    EXPECT_EQ(refusal(k_rec), p + ": missing [program] (or [game]) block");
    // The message says [program] although the text used [game].
    EXPECT_EQ(refusal("[game]\nname = \"G\"\nload_address = \"1\"\ntext_size = \"2\"\n" + k_rec),
              p + ": [program] missing 'rom' or 'exe' field");
    EXPECT_EQ(refusal(k_program), p + ": missing [recompiler] block");
    EXPECT_EQ(refusal(k_program + "[recompiler]\nstrict = true\n"), p + ": [recompiler] missing 'seeds' field");
    // The mask is compared as a number: the whole profile above passes with lower-case digits,
    // while this value differs in its low two bits.
    EXPECT_EQ(refusal(k_program + k_rec + "[recompiler.address_model]\nnormalize_mask = \"0x1FFFFFFC\"\n"),
              p + ": address_model.normalize_mask must be 0x1FFFFFFF");
    // Complete but for dispatch_key, which the next case adds as "RAM" to show that the match is
    // case-sensitive.
    const std::string copy = "[[recompiler.address_model.copy]]\nname = \"k\"\nrom_lo = \"1\"\nrom_hi = \"2\"\n"
                             "ram_lo = \"3\"\nruntime_base = \"4\"\n";
    EXPECT_EQ(refusal(k_program + k_rec + copy + "dispatch_key = \"RAM\"\n"),
              p + ": address_model.copy 'k': dispatch_key must be \"ram\" or \"rom\", got 'RAM'");
    // The slot is named by its address, padded to eight upper-case digits: "0xab" becomes
    // 0x000000AB.
    EXPECT_EQ(refusal(k_program + k_rec + "[[recompiler.install_slots]]\nram_addr = \"0xab\"\nresume = \"jal\"\n"),
              p + ": install_slots 0x000000AB: resume must be \"jalr\", \"fallthrough\" or \"none\", got 'jal'");
    // Bad hex text is reported by table and key, without the config path that starts the loader's
    // other refusals here.
    EXPECT_EQ(refusal(k_program + k_rec + "[[recompiler.install_slots]]\nram_addr = \"0x80\"\nlen = \"ten\"\n"),
              "config field 'install_slots.len': expected hex string, got 'ten' (stoul: no conversion)");
    EXPECT_EQ(refusal("[program]\nname = \"O\"\nrom = \"r\"\nload_address = \"0x1\"\ntext_size = \"0x1\"\n"
                      "entry_pc = \"q\"\n" + k_rec),
              "config field 'program.entry_pc': expected hex string, got 'q' (stoul: no conversion)");

    // The library's own errors: a missing key, a wrong type, an array that is none.
    write_text(file(), "[program]\nname = \"O\"\nrom = \"r\"\nload_address = \"0x1\"\n" + k_rec);
    // std::out_of_range is a logic_error, not a runtime_error, so refusal() would count it as the
    // wrong exception.
    EXPECT_THROW(load_bios_config(file()), std::out_of_range) << "text_size is required";
    write_text(file(), k_program + k_rec + "bios_vectors = 3\n");
    EXPECT_THROW(load_bios_config(file()), toml::type_error);
    write_text(file(), k_program + k_rec + "[recompiler.runtime_exports]\nshell_entry_phys = 5\n");
    // Addresses must be quoted hex strings; the integer 5 is not converted.
    EXPECT_THROW(load_bios_config(file()), toml::type_error);
}

}  // namespace
