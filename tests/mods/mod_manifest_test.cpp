// manifest.toml read into a package: every refusal with its exact text, the
// forms that are accepted at the edges of the rules, and the values a read
// package holds.
#include "mods/mod_package_manager.h"

#include <gtest/gtest.h>

#include "tests/mods/mod_test_files.h"
#include "tests/support/scratch_dir.h"

#ifndef KV_TEST_OUT
#error "KV_TEST_OUT must name a folder of the build"
#endif

using namespace KestravinV4;
namespace fs = std::filesystem;

namespace {

// SHA-256 of "abc", the overlay payload of the fixtures.
const std::string k_abc_sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Parentheses matter here: they give 64 copies of 'a', where braces would build a two-character
// string. The result has the form of a lowercase SHA-256 but is the hash of no fixture file, so it
// serves only where a hash's form is checked. The tests that accept a derived disc rely on this,
// since reading does not compare the patch file with patch_sha256.
const std::string k_sha_a(64, 'a');

// The package keys (top-level keys go in `top`, before any table) and one
// target; `body` follows.
std::string head(int64_t format_version, const std::string& top = "")
{
    // The version is 64 bits wide so that 4294967297, which is 2^32 + 1, reaches the manifest
    // whole; cut to 32 bits it would read as 1 and be accepted. In TOML a key after a table header
    // belongs to that table, so package keys must come before [[target]]. This target has no
    // disc_sha256, so a package built from it cannot carry a disc overlay and still be accepted.
    return "format_version = " + std::to_string(format_version) +
           "\nid = \"pkg\"\nversion = \"1.0.0\"\nname = \"Pkg\"\n" + top +
           "\n[[target]]\ngame_id = \"SCUS-00001\"\n";
}

// Having any `feature` key is what makes a package feature-style; a text built by head() alone is
// read as a legacy package. The same fragment is also put behind hand-written targets, where
// head() does not fit.
const std::string k_feature_f = "[[feature]]\nid = \"f\"\nname = \"F\"\n";

// A feature-style package with feature "f" before body.
std::string featured(int format_version, const std::string& body, const std::string& top = "")
{
    // The feature table is still open when body begins, so body has to be empty or start with a
    // table header; a bare key there would become a key of feature "f". Empty arrays that test a
    // section's gate, such as `plugin = []`, go through top instead, because they are package
    // keys.
    return head(format_version, top) + k_feature_f + body;
}

// Builds an integer option owned by "f" whose label equals its id. A case that must show which of
// the two a message prints, like the one expecting "Low must be less than or equal to High",
// writes its options out in full.
std::string int_option(const std::string& id, int64_t min, int64_t max, int64_t def, const std::string& more = "")
{
    // The default is emitted as a bare TOML integer, as the reader requires. `more` comes last, so
    // a step or disabled_by line lands in this same option table. A default has to sit on a step
    // counted from min: with min 0 and step 3, a default of 10 leaves 1 over and is refused, while
    // 9 leaves nothing and is accepted.
    return "[[option]]\nfeature = \"f\"\nid = \"" + id + "\"\nlabel = \"" + id +
           "\"\ntype = \"integer\"\nmin = " + std::to_string(min) + "\nmax = " + std::to_string(max) +
           "\ndefault = " + std::to_string(def) + "\n" + more;
}
// Leaves out `default`, which then reads as "false", and leaves its table open, so a caller can
// append `default = ...` or `disabled_by = ...` directly. Appending a second copy of the whole
// fragment gives the duplicate option id case.
const std::string k_bool_on = "[[option]]\nfeature = \"f\"\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\n";
// The range 0 to 10 fits each supported encoding the cases pair it with, so a replace_from or
// field case that uses it fails on the rule under test and not on the range. The step is left to
// its default.
const std::string k_int_n = int_option("n", 0, 10, 0);

// Builds a main_exe patch with its owner, address and guard but no replacement form. The caller
// adds one of replace, replace_from or fields through `more`, or none at all, which is itself a
// refused case.
std::string exe_patch(const std::string& address, const std::string& expected, const std::string& more)
{
    // The address is text pasted in without quotes, so a case can write -1, a hexadecimal number
    // or 0x100000000, which is one past the 32-bit range. Expected is quoted, since it is a hex
    // string that may hold spaces and underscores. One guard byte at 0xFFFFFFFF is the last that
    // fits; two bytes there run past the end.
    return "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = " + address + "\nexpected = \"" + expected +
           "\"\n" + more;
}

// LUI $t0 / ORI $t0, $t0 as little-endian words, and an ORI into $t1.
const std::string k_lui_ori = "0000083c00000835";
// Differs from k_lui_ori in the seventh byte alone, 09 for 08. The second word then still reads
// $t0 but writes $t1, so the two instructions no longer build one value in one register and the
// guard is refused as an unlinked pair.
const std::string k_lui_ori_other = "0000083c00000935";

// The default file and hash describe the payload in k_abc, but nothing here writes that file; a
// case that has to get past the payload check must also pass k_abc as its files. The rows for
// owner, target, offset, path and hash form leave it out, which holds those checks to running
// before the payload is opened.
std::string overlay(const std::string& more, const std::string& file = "abc.bin", const std::string& sha = k_abc_sha)
{
    // The keys are written with fixed spacing because several cases edit this text through
    // replaced(), for example turning "offset = 0" into "offset = -1". A change to the wording
    // here has to be followed by those cases.
    return "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 0\nfile = \"" + file + "\"\nsha256 = \"" +
           sha + "\"\n" + more;
}

// Builds a derived disc entry without a `feature` key, as the section belongs to legacy packages
// and is refused as soon as a `feature` key exists. `kind` is left out and reads as "vcdiff".
std::string derived(const std::string& more, const std::string& patch = "p.vcdiff")
{
    // The patch hash comes before the output hash and both hold the same value, so the bad-hash
    // case has to search for the key name together with the digits. It swaps in 63 digits for 64.
    // `more` comes last, so condition keys or a kind fall into this table.
    return "[[derived_disc]]\npatch = \"" + patch + "\"\npatch_sha256 = \"" + k_sha_a + "\"\noutput_size = 10\n" +
           "output_sha256 = \"" + k_sha_a + "\"\n" + more;
}

// text with its first `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    // If `from` does not occur, find gives npos and std::string::replace throws std::out_of_range.
    // A case whose search text has gone out of date therefore fails loudly instead of quietly
    // testing the unedited manifest. Because text is taken by value, shared fragments such as
    // k_bool_on stay as they are.
    return text.replace(text.find(from), from.size(), to);
}

using Files = std::vector<std::pair<std::string, std::string>>;
// Three bytes whose SHA-256 is k_abc_sha. The changed-payload case writes "abd" under the same
// name, so the length still agrees and only the checksum can tell the two apart.
const Files k_abc = {{"abc.bin", "abc"}};

// Writes the manifest (and the package files beside it) into dir/name.
fs::path write_package(const fs::path& dir, const std::string& name, const std::string& text, const Files& files = {})
{
    // The folder name is free: the tests use "0" or "legacy" for packages whose id is "pkg", and
    // reading accepts them.
    const fs::path package = dir / name;
    kv_test::write_text(package / "manifest.toml", text);
    // File names may contain folders. Writing "d/p.vcdiff/x" makes d/p.vcdiff a directory, which
    // is how the test gets an asset that exists by name but is not a file.
    for (const auto& [file, content] : files)
        kv_test::write_text(package / file, content);
    // Gives back the manifest's path, not the folder's. The tests hand it to read_manifest, expect
    // it at the front of each error, and take its parent_path() as the package directory.
    return package / "manifest.toml";
}

// One refused manifest. It stays an aggregate, so a row can be a plain braced list in the order of
// the members and leave off the files.
struct Refused {
    // Identifies the row when an expectation fails; the folder number alone would mean counting
    // through the table.
    const char* what;
    std::string text;
    // Holds the text after the manifest's path and the ": " that follows it; the loop adds that
    // prefix, since the path is not known until the package is written.
    std::string message;  // "{dir}" stands for the package directory
    // Empty means that the manifest stands alone in its folder, which is how the cases about a
    // missing payload or patch come about.
    Files files = {};
};

// Compares complete messages, so rewording an error in the reader means changing its row here too.
// Several rows break more than one rule and so fix the order of the checks. A bad channel beside
// version 10 must be reported as the channel. The rows for a bad id, version and empty name have
// no [[target]] either, yet must not be reported for that. A patch with target "ram" lacks its
// guard and is still refused for the target.
TEST(ModManifest, EachRuleRefusesWithItsMessage)
{
    // The version-gate rows use the number just below the one demanded. Those with an empty array
    // show that a section's key alone triggers the gate, with no entry in it. Limits are tested
    // one unit over: a 0 to 200 option with addend 56 reaches 256, too much for u8; a two-byte
    // value at offset 3 of a four-byte guard ends at 5; two bytes at user-data offset 2047 cross
    // 2048. Raw sectors have 2352 bytes, so raw offset 2352 * 2^32 = 10101763080192 is the first
    // whose sector index needs more than 32 bits.
    const Refused cases[] = {
        // Package keys, in their two passes.
        {"empty author link name", head(1) + "[[author_link]]\nname = \"\"\nurl = \"https://a\"\n",
         "empty or duplicate author link name"},
        {"duplicate author link name",
         head(1) + "[[author_link]]\nname = \"a\"\nurl = \"https://a\"\n[[author_link]]\nname = \"a\"\nurl = \"https://b\"\n",
         "empty or duplicate author link name"},
        {"author link scheme", head(1) + "[[author_link]]\nname = \"a\"\nurl = \"ftp://a\"\n",
         "author link URL must use http or https"},
        {"source URL in capitals", head(1, "source_url = \"HTTPS://a\"\n"), "source URL must use http or https"},
        {"bad channel wins over bad version", head(10, "channel = \"beta\"\n"),
         "channel must be stable, experimental or developer"},
        {"version 10", head(10), "unsupported format_version"},
        {"version 0", head(0), "unsupported format_version"},
        {"version that wraps 32 bits", head(4294967297), "unsupported format_version"},
        {"upper-case id", "format_version = 1\nid = \"Pkg\"\nversion = \"1.0.0\"\nname = \"P\"\n",
         "invalid package id"},
        {"bad version", "format_version = 1\nid = \"pkg\"\nversion = \"1.0\"\nname = \"P\"\n",
         "invalid semantic version"},
        {"empty name", "format_version = 1\nid = \"pkg\"\nversion = \"1.0.0\"\nname = \"\"\n", "package name is empty"},
        {"resolver", head(1, "resolver = \"builtin\"\n"), "resolver must be declarative or builtin:<id>"},
        {"save compatibility", head(1, "save_compatibility = \"none\"\n"),
         "save_compatibility must be shared or isolated"},
        {"prepare below 9", head(8, "prepare = \"prep\"\n"),
         "media preparation requires format_version 9 and a valid provider id"},
        {"prepare id", head(9, "prepare = \"Prep\"\n"),
         "media preparation requires format_version 9 and a valid provider id"},
        {"empty game id", "format_version = 1\nid = \"pkg\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\ngame_id = \"\"\n",
         "target game_id is empty"},
        {"no target", "format_version = 1\nid = \"pkg\"\nversion = \"1.0.0\"\nname = \"P\"\n",
         "package has no [[target]] entries"},
        {"dependency id", head(1) + "[[dependency]]\nid = \"Other\"\n", "invalid dependency id"},
        {"conflict id", head(1, "conflicts = [\"ok\", \"Bad\"]\n"), "invalid conflict id"},
        // Features and options.
        {"feature channel below 6", head(5) + "[[feature]]\nid = \"f\"\nname = \"F\"\nchannel = \"stable\"\n",
         "per-feature channel requires format_version 6"},
        {"feature channel name", head(6) + "[[feature]]\nid = \"f\"\nname = \"F\"\nchannel = \"Stable\"\n",
         "channel must be stable, experimental or developer"},
        {"duplicate feature", featured(1, "[[feature]]\nid = \"f\"\nname = \"G\"\n"), "invalid or duplicate feature id"},
        {"empty feature name", head(1) + "[[feature]]\nid = \"f\"\nname = \"\"\n", "feature name is empty"},
        {"empty feature array", head(1, "feature = []\n"), "package has no [[feature]] entries"},
        {"option owner", featured(1, "[[option]]\nfeature = \"g\"\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\n"),
         "option references unknown feature"},
        {"duplicate option", featured(1, k_bool_on + k_bool_on), "invalid or duplicate option id"},
        {"choice default",
         featured(1, "[[option]]\nfeature = \"f\"\nid = \"c\"\nlabel = \"C\"\ntype = \"choice\"\ndefault = \"z\"\n"
                     "choice = [{value = \"a\", label = \"A\"}]\n"),
         "choice default is not declared"},
        {"integer default off its step", featured(1, int_option("n", 0, 10, 10, "step = 3\n")),
         "invalid integer bounds/default"},
        {"integer step 0", featured(1, int_option("n", 0, 10, 0, "step = 0\n")), "invalid integer bounds/default"},
        {"boolean default in capitals", featured(1, k_bool_on + "default = \"TRUE\"\n"),
         "boolean default must be true or false"},
        {"option type", featured(1, "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\ntype = \"float\"\n"),
         "unknown option type"},
        {"disabled_by itself", featured(1, k_bool_on + "disabled_by = \"on\"\n"), "option disabled_by references itself"},
        {"disabled_by an integer", featured(1, k_bool_on + "disabled_by = \"n\"\n" + k_int_n),
         "option disabled_by must name a boolean option in the same feature"},
        // Conditions, under each label's word.
        {"half a condition", featured(1, k_bool_on + exe_patch("0", "00", "replace = \"01\"\nwhen_option = \"on\"\n")),
         "patch condition requires both when_option and when_value"},
        {"conflicting conditions",
         featured(1, k_bool_on + exe_patch("0", "00", "replace = \"01\"\nwhen_option = \"on\"\nwhen_value = \"true\"\n"
                                                      "when = {on = \"false\"}\n")),
         "patch has conflicting conditions for on"},
        {"condition option of another feature",
         featured(5, "[[feature]]\nid = \"g\"\nname = \"G\"\n" + k_bool_on +
                         "[[plugin]]\nfeature = \"g\"\nid = \"p\"\nwhen = {on = \"true\"}\n"),
         "plugin references unknown option"},
        {"condition value",
         head(1) + "[[option]]\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\n" +
             derived("when_option = \"on\"\nwhen_value = \"maybe\"\n"),
         "derived_disc condition has invalid option value"},
        // Resources.
        {"resource gate on an empty array", featured(4, "", "resource = []\n"), "resources require format_version 5"},
        {"verified media below 8",
         featured(7, "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nformat = \"psx-disc\"\n"),
         "verified media requires format_version 8"},
        {"verified media too large",
         featured(8, "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nsize = 536870913\nsha256 = \"" + k_sha_a +
                         "\"\n"),
         "invalid verified media identity or format"},
        {"verified media upper-case hash",
         featured(8, "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nsize = 1\nsha256 = \"A" +
                         std::string(63, 'a') + "\"\n"),
         "invalid verified media identity or format"},
        {"verified media folder",
         featured(8, "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nformat = \"folder\"\nsize = 1\n"
                     "sha256 = \"" + k_sha_a + "\"\n"),
         "invalid verified media identity or format"},
        {"default leaves the package",
         featured(5, "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\ndefault = \"../x\"\n"),
         "resource default must be a safe package-relative file or folder"},
        {"default on verified media",
         featured(8, "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nsize = 1\nsha256 = \"" + k_sha_a +
                         "\"\ndefault = \"x\"\n"),
         "resource default must be a safe package-relative file or folder"},
        {"hidden below 9", featured(8, "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nhidden = true\n"),
         "source bindings require format_version 9"},
        {"shared source of no input",
         featured(9, "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nshared_source = \"s\"\n"),
         "shared_source requires an input resource and valid id"},
        {"input without preparer",
         featured(9, "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\ninput_only = true\n"),
         "source inputs require a trusted preparer"},
        {"resource owner", featured(5, "[[resource]]\nfeature = \"g\"\nid = \"r\"\nlabel = \"R\"\n"),
         "resource references unknown feature"},
        {"duplicate resource",
         featured(5, "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\n"
                     "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"S\"\n"),
         "invalid or duplicate resource id"},
        {"empty resource label", featured(5, "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"\"\n"),
         "resource label is empty"},
        {"resource format", featured(5, "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nformat = \"zip\"\n"),
         "unsupported resource format"},
        // Constraints.
        {"constraint gate on an empty array", featured(2, "", "constraint = []\n"),
         "constraints require format_version 3"},
        {"constraint owner", featured(3, "[[constraint]]\nfeature = \"g\"\nkind = \"ordered_integer\"\n"),
         "constraint references unknown feature"},
        {"requires_feature below 4",
         featured(3, "[[constraint]]\nfeature = \"f\"\nkind = \"requires_feature\"\nrequires_feature = \"f\"\n"),
         "requires_feature constraints require format_version 4"},
        {"requires_feature feature",
         featured(4, "[[constraint]]\nfeature = \"f\"\nkind = \"requires_feature\"\nrequires_feature = \"g\"\n"),
         "requires_feature references unknown feature"},
        {"requires_option alone",
         featured(4, k_bool_on + "[[constraint]]\nfeature = \"f\"\nkind = \"requires_feature\"\n"
                                 "requires_feature = \"f\"\nrequires_option = \"on\"\n"),
         "requires_feature option constraint requires both requires_option and requires_value"},
        {"requires_option unknown",
         featured(4, "[[constraint]]\nfeature = \"f\"\nkind = \"requires_feature\"\nrequires_feature = \"f\"\n"
                     "requires_option = \"on\"\nrequires_value = \"true\"\n"),
         "requires_feature references unknown option"},
        {"requires_value unselectable",
         featured(4, k_bool_on + "[[constraint]]\nfeature = \"f\"\nkind = \"requires_feature\"\n"
                                 "requires_feature = \"f\"\nrequires_option = \"on\"\nrequires_value = \"yes\"\n"),
         "requires_feature references invalid option value"},
        {"direction",
         featured(3, "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\ndirection = \"up\"\noptions = []\n"),
         "ordered_integer direction must be nondecreasing or nonincreasing"},
        {"one option",
         featured(3, k_int_n + "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\n"
                               "direction = \"nondecreasing\"\noptions = [\"n\"]\n"),
         "ordered_integer requires at least two options"},
        {"boolean in order",
         featured(3, k_int_n + k_bool_on + "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\n"
                                           "direction = \"nondecreasing\"\noptions = [\"n\", \"on\"]\n"),
         "ordered_integer must reference same-feature integer options"},
        {"repeated option in order",
         featured(3, k_int_n + "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\n"
                               "direction = \"nondecreasing\"\noptions = [\"n\", \"n\"]\n"),
         "ordered_integer contains a duplicate option"},
        {"defaults out of order",
         featured(3, "[[option]]\nfeature = \"f\"\nid = \"lo\"\nlabel = \"Low\"\ntype = \"integer\"\nmin = 0\n"
                     "max = 10\ndefault = 5\n"
                     "[[option]]\nfeature = \"f\"\nid = \"hi\"\nlabel = \"High\"\ntype = \"integer\"\nmin = 0\n"
                     "max = 10\ndefault = 3\n"
                     "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\n"
                         "direction = \"nondecreasing\"\noptions = [\"lo\", \"hi\"]\n"),
         "constraint defaults are invalid: Low must be less than or equal to High"},
        {"constraint kind", featured(3, "[[constraint]]\nfeature = \"f\"\nkind = \"excludes\"\n"),
         "unknown constraint kind"},
        // Requirements.
        {"requirement in a legacy package", head(7, "requirement = []\n"),
         "requirements require explicit [[feature]] ownership"},
        {"requirement gate on an empty array", featured(6, "", "requirement = []\n"),
         "requirements require format_version 7"},
        {"requirement field",
         featured(7, "[[requirement]]\nfeature = \"f\"\npackage = \"b\"\nrequires_feature = \"y\"\n"
                     "when_feature = \"x\"\n"),
         "requirement has unknown field: when_feature"},
        {"requirement owner", featured(7, "[[requirement]]\nfeature = \"g\"\npackage = \"b\"\nrequires_feature = \"y\"\n"),
         "requirement references unknown feature"},
        {"requirement package id",
         featured(7, "[[requirement]]\nfeature = \"f\"\npackage = \"B\"\nrequires_feature = \"y\"\n"),
         "requirement references an invalid id"},
        {"requirement of itself",
         featured(7, "[[requirement]]\nfeature = \"f\"\npackage = \"pkg\"\nrequires_feature = \"y\"\n"),
         "requirement names its own package; use a requires_feature [[constraint]] instead"},
        {"requirement version",
         featured(7, "[[requirement]]\nfeature = \"f\"\npackage = \"b\"\nrequires_feature = \"y\"\nversion = \"\"\n"),
         "requirement version is empty"},
        // Patches: owner, target, guard and form.
        {"patch owner", featured(1, "[[patch]]\nfeature = \"g\"\ntarget = \"main_exe\"\naddress = 0\nexpected = \"00\"\n"),
         "patch references unknown feature"},
        {"negative address", featured(1, exe_patch("-1", "00", "replace = \"01\"\n")), "patch address is negative"},
        {"negative offset",
         featured(1, "[[patch]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = -1\nexpected = \"00\"\n"),
         "patch offset is negative"},
        {"patch target", featured(1, "[[patch]]\nfeature = \"f\"\ntarget = \"ram\"\n"),
         "patch target must be main_exe, disc_raw, or disc_user"},
        {"odd hex digits", featured(1, exe_patch("0", "0 01", "replace = \"01\"\n")),
         "patch expected must be non-empty hex"},
        {"no guard bytes", featured(1, exe_patch("0", " _ ", "replace = \"\"\n")), "patch expected must be non-empty hex"},
        {"two forms, one of a wrong type", featured(4, exe_patch("0", "00", "replace = 1\nfields = \"x\"\n")),
         "patch requires exactly one of replace, replace_from, or fields"},
        {"no form", featured(1, exe_patch("0", "00", "")),
         "patch requires exactly one of replace, replace_from, or fields"},
        {"user data across a sector",
         featured(1, "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 2047\nexpected = \"0000\"\n"
                     "replace = \"1111\"\n"),
         "disc patch may not cross a sector boundary"},
        {"'disc' is raw: across a 2352-byte sector",
         featured(1, "[[patch]]\nfeature = \"f\"\ntarget = \"disc\"\noffset = 2351\nexpected = \"0000\"\n"
                     "replace = \"1111\"\n"),
         "disc patch may not cross a sector boundary"},
        {"past the guest address space", featured(1, exe_patch("0xFFFFFFFF", "0000", "replace = \"1111\"\n")),
         "main_exe patch exceeds 32-bit guest address space"},
        {"address of 2^32", featured(1, exe_patch("0x100000000", "00", "replace = \"11\"\n")),
         "main_exe patch exceeds 32-bit guest address space"},
        {"sector index of 2^32",
         featured(1, "[[patch]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 10101763080192\nexpected = \"00\"\n"
                     "replace = \"11\"\n"),
         "disc patch LBA exceeds runtime index range"},
        {"replace length", featured(1, exe_patch("0", "0000", "replace = \"11\"\n")),
         "patch expected/replace must be equal-length non-empty hex"},
        // Encoded form.
        {"replace_from below 2",
         featured(1, k_int_n + exe_patch("0", "00", "replace_from = {option = \"n\", encoding = \"u8\"}\n")),
         "replace_from requires format_version 2"},
        {"replace_from field",
         featured(2, k_int_n + exe_patch("0", "00", "replace_from = {option = \"n\", encoding = \"u8\", width = 1}\n")),
         "replace_from has unknown field: width"},
        {"replace_from offset",
         featured(2, k_int_n + exe_patch("0", "00", "replace_from = {option = \"n\", encoding = \"u8\", offset = -1}\n")),
         "replace_from offset must not be negative"},
        {"replace_from encoding",
         featured(2, k_int_n + exe_patch("0", "00", "replace_from = {option = \"n\", encoding = \"u24le\"}\n")),
         "replace_from encoding is unsupported"},
        {"MIPS encoding below 3",
         featured(2, k_int_n + exe_patch("0", k_lui_ori,
                                         "replace_from = {option = \"n\", encoding = \"mips_lui_ori_u32\"}\n")),
         "typed MIPS encodings and omit_when_default require format_version 3"},
        {"omit_when_default below 3",
         featured(2, k_int_n + exe_patch("0", "00",
                                         "replace_from = {option = \"n\", encoding = \"u8\", omit_when_default = true}\n")),
         "typed MIPS encodings and omit_when_default require format_version 3"},
        {"replace_from of a boolean",
         featured(2, k_bool_on + exe_patch("0", "00", "replace_from = {option = \"on\", encoding = \"u8\"}\n")),
         "replace_from must reference a same-feature integer option"},
        {"value window past the guard",
         featured(2, k_int_n + exe_patch("0", "00000000",
                                         "replace_from = {option = \"n\", encoding = \"u16le\", offset = 3}\n")),
         "replace_from value exceeds expected byte range"},
        {"range past u8", featured(2, int_option("n", 0, 300, 0) + exe_patch("0", "00", "replace_from = {option = \"n\", encoding = \"u8\"}\n")),
         "replace_from option range/addend does not fit encoding"},
        {"addend past u8",
         featured(2, int_option("n", 0, 200, 0) +
                         exe_patch("0", "00", "replace_from = {option = \"n\", encoding = \"u8\", addend = 56}\n")),
         "replace_from option range/addend does not fit encoding"},
        {"negative value",
         featured(2, int_option("n", -1, 10, 0) + exe_patch("0", "00", "replace_from = {option = \"n\", encoding = \"u8\"}\n")),
         "replace_from option range/addend does not fit encoding"},
        {"addend overflows int64",
         featured(2, int_option("n", 0, 10, 0) +
                         exe_patch("0", "00", "replace_from = {option = \"n\", encoding = \"u8\", addend = "
                                              "9223372036854775807}\n")),
         "replace_from option range/addend does not fit encoding"},
        {"MIPS pair unaligned",
         featured(3, k_int_n + exe_patch("2", k_lui_ori,
                                         "replace_from = {option = \"n\", encoding = \"mips_lui_ori_u32\"}\n")),
         "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero "
         "without an addend"},
        {"MIPS pair of two registers",
         featured(3, k_int_n + exe_patch("0", k_lui_ori_other,
                                         "replace_from = {option = \"n\", encoding = \"mips_lui_ori_u32\"}\n")),
         "typed MIPS encoding guard is not a linked LUI/ORI register pair"},
        {"MIPS pair into register 0",
         featured(3, k_int_n + exe_patch("0", "0000003c00000034",
                                         "replace_from = {option = \"n\", encoding = \"mips_lui_ori_u32\"}\n")),
         "typed MIPS encoding guard is not a linked LUI/ORI register pair"},
        // Sparse form.
        {"fields gate on an empty array", featured(3, exe_patch("0", "00", "fields = []\n")),
         "sparse patch fields require format_version 4"},
        {"no fields", featured(4, exe_patch("0", "00", "fields = []\n")), "sparse patch fields must not be empty"},
        {"field key", featured(4, exe_patch("0", "00", "fields = [{replace = \"01\", size = 1}]\n")),
         "sparse patch field has unknown field: size"},
        {"field offset", featured(4, exe_patch("0", "00", "fields = [{offset = -1, replace = \"01\"}]\n")),
         "sparse patch field offset must not be negative"},
        {"empty field", featured(4, exe_patch("0", "00", "fields = [{}]\n")),
         "sparse patch field requires exactly one of literal replace or option encoding"},
        {"literal and option", featured(4, k_int_n + exe_patch("0", "00", "fields = [{replace = \"01\", option = \"n\"}]\n")),
         "sparse patch field requires exactly one of literal replace or option encoding"},
        {"literal with an encoding", featured(4, exe_patch("0", "00", "fields = [{replace = \"01\", encoding = \"u8\"}]\n")),
         "sparse patch field requires exactly one of literal replace or option encoding"},
        {"literal hex", featured(4, exe_patch("0", "00", "fields = [{replace = \"0\"}]\n")),
         "sparse patch literal field must be non-empty hex"},
        {"addend alone", featured(4, exe_patch("0", "00", "fields = [{addend = 1}]\n")),
         "sparse dynamic field requires option and encoding"},
        {"field encoding", featured(4, k_int_n + exe_patch("0", "00", "fields = [{option = \"n\", encoding = \"u24le\"}]\n")),
         "sparse dynamic field encoding is unsupported"},
        {"field of a boolean", featured(4, k_bool_on + exe_patch("0", "00", "fields = [{option = \"on\", encoding = \"u8\"}]\n")),
         "sparse dynamic field must reference a same-feature integer option"},
        {"field range",
         featured(4, int_option("n", 0, 300, 0) + exe_patch("0", "00", "fields = [{option = \"n\", encoding = \"u8\"}]\n")),
         "sparse dynamic field option range/addend does not fit encoding"},
        {"MIPS field with an addend",
         featured(4, k_int_n + exe_patch("0", k_lui_ori,
                                         "fields = [{option = \"n\", encoding = \"mips_lui_ori_u32\", addend = 1}]\n")),
         "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"},
        {"MIPS field past the guard",
         featured(4, k_int_n + exe_patch("0", k_lui_ori + "00000000",
                                         "fields = [{offset = 8, option = \"n\", encoding = \"mips_lui_ori_u32\"}]\n")),
         "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"},
        {"field past the guard", featured(4, exe_patch("0", "0000", "fields = [{offset = 1, replace = \"1111\"}]\n")),
         "sparse patch field exceeds expected guard"},
        {"field beyond the guard", featured(4, exe_patch("0", "0000", "fields = [{offset = 3, replace = \"11\"}]\n")),
         "sparse patch field exceeds expected guard"},
        {"fields overlap in an immediate",
         featured(4, k_int_n + exe_patch("0", k_lui_ori,
                                         "fields = [{option = \"n\", encoding = \"mips_lui_ori_u32\"}, "
                                         "{offset = 1, replace = \"11\"}]\n")),
         "sparse patch fields overlap"},
        // Integer conditions.
        {"when_integer below 4", featured(3, k_int_n + exe_patch("0", "00", "replace = \"01\"\n"
                                                                     "when_integer = {option = \"n\", op = \"eq\", value = 0}\n")),
         "when_integer requires format_version 4"},
        {"when_integer field",
         featured(4, k_int_n + exe_patch("0", "00", "replace = \"01\"\n"
                                                    "when_integer = {option = \"n\", op = \"eq\", value = 0, x = 1}\n")),
         "when_integer has unknown field: x"},
        {"when_integer op", featured(4, k_int_n + exe_patch("0", "00", "replace = \"01\"\n"
                                                                "when_integer = {option = \"n\", op = \"neq\", value = 0}\n")),
         "when_integer op must be eq, ne, lt, le, gt, or ge"},
        {"when_integer of a boolean",
         featured(4, k_bool_on + exe_patch("0", "00", "replace = \"01\"\n"
                                                      "when_integer = {option = \"on\", op = \"eq\", value = 0}\n")),
         "when_integer must reference a same-feature integer option"},
        {"when_integer bounds", featured(4, k_int_n + exe_patch("0", "00", "replace = \"01\"\n"
                                                                    "when_integer = {option = \"n\", op = \"lt\", value = 11}\n")),
         "when_integer value is outside option bounds"},
        {"when_integer off the step",
         featured(4, int_option("n", 0, 10, 0, "step = 5\n") +
                         exe_patch("0", "00", "replace = \"01\"\nwhen_integer = {option = \"n\", op = \"ne\", value = 3}\n")),
         "when_integer equality value is not selectable"},
        // Disc overlays.
        {"overlay in a legacy package", head(1, "overlay = []\n"), "disc overlays require explicit [[feature]] ownership"},
        {"overlay owner", featured(1, replaced(overlay(""), "feature = \"f\"", "feature = \"g\"")),
         "overlay references unknown feature"},
        {"overlay target 'disc'", featured(1, replaced(overlay(""), "disc_user", "disc")),
         "overlay target must be disc_raw or disc_user"},
        {"overlay offset", featured(1, replaced(overlay(""), "offset = 0", "offset = -1")), "overlay offset is negative"},
        {"overlay file outside", featured(1, overlay("", "../abc.bin")), "overlay file path is unsafe"},
        {"overlay hash in capitals (checked before the file is opened)",
         featured(1, overlay("", "missing.bin", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")),
         "overlay hashes must be lowercase SHA-256"},
        {"overlay expected hash", featured(1, overlay("expected_sha256 = \"x\"\n")), "overlay hashes must be lowercase SHA-256"},
        {"overlay payload missing", featured(1, overlay("", "missing.bin")), "cannot open {dir}/missing.bin"},
        {"overlay payload empty", featured(1, overlay("", "empty.bin")), "overlay payload is empty", {{"empty.bin", ""}}},
        {"overlay payload changed", featured(1, overlay("")), "overlay payload checksum failed", {{"abc.bin", "abd"}}},
        {"overlay when_feature below 4",
         featured(3, overlay("when_feature = {package = \"pkg\", feature = \"f\", enabled = true}\n")),
         "overlay when_feature requires format_version 4", k_abc},
        {"overlay when_feature field",
         featured(4, overlay("when_feature = {package = \"pkg\", feature = \"f\", enabled = true, version = \"1\"}\n")),
         "overlay when_feature has unknown field: version", k_abc},
        {"overlay when_feature id",
         featured(4, overlay("when_feature = {package = \"Pkg\", feature = \"f\", enabled = true}\n")),
         "overlay when_feature references an invalid id", k_abc},
        {"overlay with a target of no disc hash",
         head(1) + "[[target]]\ngame_id = \"b\"\ndisc_sha256 = \"" + k_sha_a + "\"\n" + k_feature_f + overlay(""),
         "feature disc overlays require an exact disc_sha256 on every [[target]]", k_abc},
        // Plugins.
        {"plugin in a legacy package", head(9, "plugin = []\n"), "plugins require explicit [[feature]] ownership"},
        {"plugin gate on an empty array", featured(4, "", "plugin = []\n"), "plugins require format_version 5"},
        {"plugin owner", featured(5, "[[plugin]]\nfeature = \"g\"\nid = \"p\"\n"), "plugin references unknown feature"},
        {"plugin id", featured(5, "[[plugin]]\nfeature = \"f\"\nid = \"P\"\n"), "invalid plugin id"},
        {"plugin role in capitals", featured(5, "[[plugin]]\nfeature = \"f\"\nid = \"p\"\nnetplay = \"Input\"\n"),
         "plugin netplay must be \"local_view\", \"input\" or \"host_output\""},
        // Derived discs.
        {"derived disc in a feature-style package", featured(1, "", "derived_disc = []\n"),
         "derived_disc is a legacy conversion artifact and may not be used by feature-style packages"},
        {"derived disc kind", head(1) + derived("kind = \"xdelta\"\n"), "derived_disc kind must be vcdiff"},
        {"derived disc patch outside", head(1) + derived("", "/p.vcdiff"), "derived_disc patch path is unsafe"},
        {"derived disc hash", head(1) + replaced(derived(""), "patch_sha256 = \"" + k_sha_a, "patch_sha256 = \"" + k_sha_a.substr(1)),
         "derived_disc hashes must be lowercase SHA-256"},
        {"derived disc size", head(1) + replaced(derived(""), "output_size = 10", "output_size = 0"),
         "derived_disc output_size must be positive"},
        {"derived disc patch missing", head(1) + derived(""), "derived_disc patch asset is missing: p.vcdiff"},
        {"derived disc patch a directory", head(1) + derived("", "d/p.vcdiff"),
         "derived_disc patch asset is missing: d/p.vcdiff", {{"d/p.vcdiff/x", ""}}},
    };

    // One scratch directory serves the whole table, below the build folder that KV_TEST_OUT names.
    kv_test::ScratchDir dir("mod_manifest_", KV_TEST_OUT);
    // A folder number for each row keeps the rows apart. In a shared folder, a payload written for
    // one row could satisfy another that needs it to be missing.
    int index = 0;
    // The expectations in the loop are not fatal, so one run reports every row that fails and not
    // just the first.
    for (const Refused& c : cases) {
        // The post-increment names the folders 0, 1, 2 and so on in table order, which lets a path
        // in a failure message be matched to its row.
        const fs::path path = write_package(dir.path(), std::to_string(index++), c.text, c.files);
        // A copy, because the rows are const and the placeholder is filled in below.
        std::string message = c.message;
        // Only messages that name a file by its full path need this, such as the one for a payload
        // that cannot be opened. The 5 is the length of "{dir}", and only the first occurrence is
        // replaced.
        if (size_t at = message.find("{dir}"); at != std::string::npos)
            message.replace(at, 5, path.parent_path().string());
        // The id is filled in before the call on purpose. Starting from an empty package, the last
        // check of the loop could not tell a reader that clears its output from one that returns
        // without touching it.
        ModPackage package;
        package.id = "stale";
        // Declared inside the loop so that each row starts with an empty text and cannot pass on
        // the message of the row before.
        std::string error;
        // The false return and the text are checked separately, so a refusal with the wrong
        // wording shows up differently from a manifest that was accepted.
        EXPECT_FALSE(ModPackageManager::read_manifest(path, package, &error)) << c.what;
        // Tests for equality, not for a substring, so extra words or a second error appended to
        // the first would fail. The manifest is printed with the failure because most rows are
        // assembled from fragments and are hard to picture from the table.
        EXPECT_EQ(error, path.string() + ": " + message) << c.what << "\n" << c.text;
        // Looks at the id, which held "stale" before the call, and at the features, which a reader
        // might have filled before it met a fault in a later section such as the patches.
        EXPECT_TRUE(package.id.empty() && package.features.empty()) << c.what << ": nothing of it is kept";
    }
}

// The forms just inside each rule's edge.
TEST(ModManifest, EdgesOfTheRulesAreAccepted)
{
    // Written out because the target in head() has no disc_sha256, and a feature package with
    // overlays needs that hash on all of its targets. Two targets, rather than one, make the
    // accepted case cover the word "every" in that rule; the refused counterpart hashes only its
    // second target.
    const std::string hashed_targets = "format_version = 4\nid = \"pkg\"\nversion = \"1.0.0\"\nname = \"Pkg\"\n"
                                       "[[target]]\ngame_id = \"a\"\ndisc_sha256 = \"" + k_sha_a + "\"\n" +
                                       "[[target]]\ngame_id = \"b\"\ndisc_sha256 = \"" + k_abc_sha + "\"\n" +
                                       k_feature_f;
    // Many rows are the counterpart of a refused one. Addend 55 takes a 0 to 200 option to exactly
    // 255, and addend 1 lifts -1 to 0. With step 5, `lt 3` passes where `ne 3` does not, since
    // only equality tests need a selectable value. The int64-wide range has a span of 2^64 - 1,
    // which a signed subtraction cannot hold. A MIPS field claims only the immediate bytes, so a
    // literal at offset 2 fits beside it while one at offset 1 overlaps.
    const struct {
        // Printed together with the reader's error, which for an accepted case is the quickest
        // hint at the rule that became too strict.
        const char* what;
        std::string text;
        // Needed by the rows with an overlay or derived discs, whose files must exist for the
        // manifest to be read. The two patch files may be empty, as only their presence counts; an
        // overlay payload may not.
        Files files = {};
    } cases[] = {
        {"resolver prefix alone", head(1, "resolver = \"builtin:\"\n")},
        {"prepare of another type, even below 9", head(1, "prepare = 5\n")},
        {"id of 96 bytes with a dot inside",
         "format_version = 1\nid = \"a." + std::string(94, 'b') + "\"\nversion = \"1.0.0\"\nname = \"P\"\n"
         "[[target]]\ngame_id = \"*\"\n"},
        {"integer default on its step", featured(1, int_option("n", 0, 10, 9, "step = 3\n"))},
        {"range as wide as int64",
         featured(1, int_option("n", INT64_MIN, INT64_MAX, INT64_MAX))},
        {"same option id in two features",
         featured(1, "[[feature]]\nid = \"g\"\nname = \"G\"\n" + k_bool_on + replaced(k_bool_on, "\"f\"", "\"g\""))},
        {"disabled_by declared later", featured(1, int_option("n", 0, 1, 0, "disabled_by = \"on\"\n") + k_bool_on)},
        {"user data to the sector's last byte",
         featured(1, "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 2046\nexpected = \"0000\"\n"
                     "replace = \"1111\"\n")},
        {"the last guest byte", featured(1, exe_patch("0xFFFFFFFF", "00", "replace = \"11\"\n"))},
        {"u16le window at the guard's end",
         featured(2, k_int_n + exe_patch("0", "00000000", "replace_from = {option = \"n\", encoding = \"u16le\", offset = 2}\n"))},
        {"u8 up to 255 with an addend",
         featured(2, int_option("n", 0, 200, 0) +
                         exe_patch("0", "00", "replace_from = {option = \"n\", encoding = \"u8\", addend = 55}\n"))},
        {"a negative minimum lifted by its addend",
         featured(2, int_option("n", -1, 10, 0) +
                         exe_patch("0", "00", "replace_from = {option = \"n\", encoding = \"u8\", addend = 1}\n"))},
        {"MIPS pair",
         featured(3, k_int_n + exe_patch("0x80010000", k_lui_ori,
                                         "replace_from = {option = \"n\", encoding = \"mips_lui_ori_u32\", "
                                         "omit_when_default = true}\n"))},
        {"MIPS field beside a literal in its register bytes",
         featured(4, k_int_n + exe_patch("0", k_lui_ori,
                                         "fields = [{option = \"n\", encoding = \"mips_lui_ori_u32\"}, "
                                         "{offset = 2, replace = \"09\"}]\n"))},
        {"ordered when_integer off the step",
         featured(4, int_option("n", 0, 10, 0, "step = 5\n") +
                         exe_patch("0", "00", "replace = \"01\"\nwhen_integer = {option = \"n\", op = \"lt\", value = 3}\n"))},
        {"one condition given twice alike",
         featured(1, k_bool_on + exe_patch("0", "00", "replace = \"01\"\nwhen_option = \"on\"\nwhen_value = \"true\"\n"
                                                      "when = {on = \"true\"}\n"))},
        {"verified media at 512 MiB",
         featured(8, "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nformat = \"psx-disc\"\n"
                     "size = 536870912\nsha256 = \"" + k_sha_a + "\"\n")},
        {"input of a preparer with a shared source",
         featured(9, "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\ninput_only = true\n"
                     "shared_source = \"disc\"\n", "prepare = \"prep\"\n")},
        {"overlay with every target hashed", hashed_targets + overlay(""), k_abc},
        {"targets without hashes and no overlay", featured(1, "")},
        {"plugin without a role", featured(5, "[[plugin]]\nfeature = \"f\"\nid = \"p\"\nnetplay = \"\"\n")},
        {"two derived discs", head(1) + derived("") + derived("", "q.vcdiff"), {{"p.vcdiff", ""}, {"q.vcdiff", ""}}},
    };
    // The prefix is the same in each test of the file, so telling their folders apart is left to
    // ScratchDir.
    kv_test::ScratchDir dir("mod_manifest_", KV_TEST_OUT);
    int index = 0;
    // The row type has no name, hence auto.
    for (const auto& c : cases) {
        // Again a folder per row, though here the aim is that a row passes only on the files it
        // lists itself.
        const fs::path path = write_package(dir.path(), std::to_string(index++), c.text, c.files);
        // The package is read and dropped. These rows settle only that the text is accepted; the
        // two tests that follow look at the values.
        ModPackage package;
        std::string error;
        // Not fatal, so that a rule tightened by mistake shows all the rows it now refuses.
        EXPECT_TRUE(ModPackageManager::read_manifest(path, package, &error)) << c.what << ": " << error;
    }
}

// Reads one large manifest that sets some keys, leaves others out and gives a few the wrong type,
// then checks what each became. It tells apart the keys that fall back quietly on a wrong type,
// such as default_enabled or a plugin's order, from those that are refused for it in
// LibraryRefusalsCarryThePath.
TEST(ModManifest, FeatureStylePackageValues)
{
    // Version 9 is needed for `prepare`; the other sections used here ask for less. Order matters
    // in two ways: `default = true` has to follow k_bool_on directly to land in that option, and
    // the checks address entries by their position in this text. The second overlay repeats the
    // first without an order, and both plugins use the id "p", which is accepted even within one
    // feature.
    const std::string text =
        "format_version = 9\nid = \"pkg\"\nversion = \"1.2.3\"\nname = \"Pkg\"\nauthor = \"A\"\n"
        "source_url = \"https://\"\nchannel = \"experimental\"\nprepare = \"prep\"\n"
        "conflicts = [\"x\", \"x\"]\n"
        "[[target]]\ngame_id = \"a\"\ndisc_sha256 = \"" + k_abc_sha + "\"\n"
        "[[dependency]]\nid = \"dep\"\n"
        "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = \"yes\"\n"
        "[[feature]]\nid = \"g\"\nname = \"G\"\ndefault_enabled = true\nchannel = \"developer\"\n" +
        k_bool_on + "default = true\n" + int_option("n", -10, 10, -5) +
        "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nrequired = 1\ndefault = \"art/x.png\"\n" +
        exe_patch("16", "00", "replace = \"01\"\n") +
        exe_patch("32", "00 _0_0", "replace_from = {option = \"n\", encoding = \"u8\", addend = 10}\norder = -4\n"
                                  "when = {on = \"true\", n = \"0\"}\n") +
        overlay("order = 7\n") + overlay("") +
        "[[plugin]]\nfeature = \"g\"\nid = \"p\"\nnetplay = \"host_output\"\n"
        "[[plugin]]\nfeature = \"g\"\nid = \"p\"\norder = \"late\"\n";
    kv_test::ScratchDir dir("mod_manifest_", KV_TEST_OUT);
    // The payload has to be on disk, because reading a manifest with overlays opens and hashes
    // their files.
    const fs::path path = write_package(dir.path(), "pkg", text, k_abc);
    ModPackage p;
    std::string error;
    // Fatal, unlike the checks below: a refused read leaves no values worth comparing, and the
    // message says why it was refused.
    ASSERT_TRUE(ModPackageManager::read_manifest(path, p, &error)) << error;

    EXPECT_EQ(p.format_version, 9);
    EXPECT_EQ(p.source_name, "Project page");
    EXPECT_EQ(p.channel, ModChannel::experimental);
    // Not set in the manifest. The default is one of the two forms the resolver rule allows, the
    // other being "builtin:" with an id.
    EXPECT_EQ(p.resolver, "declarative");
    // Also absent from the manifest, and read as the less separate of the two allowed values.
    EXPECT_EQ(p.save_compatibility, "shared");
    // The directory is the folder that holds the manifest, not the manifest's own path.
    EXPECT_EQ(p.directory, path.parent_path());
    // Conflicts are checked for well-formed ids but not for repeats, so both entries are kept, in
    // order.
    EXPECT_EQ(p.conflicts, (std::vector<std::string>{"x", "x"}));
    // The size checks that come before an index are fatal, since reading past the end of an empty
    // vector would be undefined behaviour and could end the whole test program.
    ASSERT_EQ(p.dependencies.size(), 1u);
    // A dependency that gives only an id gets the version "*".
    EXPECT_EQ(p.dependencies[0].version, "*");

    // A feature takes the package's channel unless it names its own; a
    // default_enabled of another type is the default.
    ASSERT_EQ(p.features.size(), 2u);
    // "f" has no channel key and takes over the package's "experimental".
    EXPECT_EQ(p.features[0].channel, ModChannel::experimental);
    // The manifest says "yes", a string. It is neither refused nor taken as true; the feature
    // stays off.
    EXPECT_FALSE(p.features[0].default_enabled);
    // The feature's own key wins over the package's channel. Naming it per feature is what needs
    // version 6 or later.
    EXPECT_EQ(p.features[1].channel, ModChannel::developer);
    EXPECT_TRUE(p.features[1].default_enabled);
    // No group is given in the manifest, so this is the default one.
    EXPECT_EQ(p.features[0].group, "General");

    // A TOML boolean default is what it says; integers are canonical text.
    ASSERT_EQ(p.options.size(), 2u);
    // Defaults of all option types are stored as text. The bare TOML true becomes "true", the same
    // spelling that conditions compare with, whereas the string "TRUE" is refused.
    EXPECT_EQ(p.options[0].default_value, "true");
    // Stored as decimal text, while the bounds stay numbers. The value is valid because it lies 5
    // above the minimum of -10 and the step is 1.
    EXPECT_EQ(p.options[1].default_value, "-5");
    EXPECT_EQ(p.options[1].min, -10);
    // The first option is the boolean one: step is 1 even where it has no meaning, so it is never
    // 0 in what is read here.
    EXPECT_EQ(p.options[0].step, 1);

    ASSERT_EQ(p.resources.size(), 1u);
    // `required = 1` is an integer, not a boolean, and does not count as true.
    EXPECT_FALSE(p.resources[0].required);
    EXPECT_EQ(p.resources[0].format, "file");
    // Kept as the relative text from the manifest, unlike an overlay's file, which is joined to
    // the package folder. The test never creates art/x.png, so reading does not ask for the file
    // to exist.
    EXPECT_EQ(p.resources[0].default_path, "art/x.png");

    ASSERT_EQ(p.patches.size(), 2u);
    // With no order key an entry takes its position in its section, counted from 0.
    EXPECT_EQ(p.patches[0].order, 0);
    // The address of a main_exe patch is stored in the same member as a disc patch's offset, so
    // the target has to be known before the number can be interpreted.
    EXPECT_EQ(p.patches[0].offset, 16);
    EXPECT_EQ(p.patches[0].replace, std::vector<uint8_t>{1});
    // An order may be negative, in contrast to an address or offset. With -4 this patch sorts
    // before the first one, although it is declared after it.
    EXPECT_EQ(p.patches[1].order, -4);
    // The text was "00 _0_0". Spaces and underscores are dropped before the digits are paired,
    // even between the two digits of one byte, which leaves two zero bytes.
    EXPECT_EQ(p.patches[1].expected, (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(p.patches[1].replace_from, "n");
    // The addend is what makes this patch valid: the option runs from -10 to 10, and adding 10
    // moves that to 0 to 20, which fits a u8.
    EXPECT_EQ(p.patches[1].addend, 10);
    // The map is ordered by option id, so "n" comes before "on" although the manifest lists them
    // the other way round. Values are text, even for the integer option.
    EXPECT_EQ(p.patches[1].conditions, (std::map<std::string, std::string>{{"n", "0"}, {"on", "true"}}));
    // The single-condition members are filled from the map's first entry, so with several
    // conditions they show only one of them. Code that needs them all has to use `conditions`.
    EXPECT_EQ(p.patches[1].when_option, "n");  // the smallest id
    EXPECT_EQ(p.patches[1].when_value, "0");

    ASSERT_EQ(p.overlays.size(), 2u);
    EXPECT_EQ(p.overlays[0].order, 7);
    // This overlay has no order of its own and takes its position, 1. The first one set 7, so by
    // order the second comes ahead of it.
    EXPECT_EQ(p.overlays[1].order, 1);
    // The manifest never states a size; it is the length of the payload that was read, the three
    // bytes of "abc".
    EXPECT_EQ(p.overlays[0].size, 3u);
    // Joined to the package folder, so the path does not depend on the working directory.
    EXPECT_EQ(p.overlays[0].file, path.parent_path() / "abc.bin");
    // True is only the member's default here, as no when_feature was given. It has to be read
    // together with has_when_feature, which the next check shows to be false.
    EXPECT_TRUE(p.overlays[0].when_feature_enabled);
    EXPECT_FALSE(p.overlays[0].has_when_feature);

    ASSERT_EQ(p.plugins.size(), 2u);
    // A plugin's netplay text is turned into separate flags, and naming one role sets that flag
    // and leaves the other two off.
    EXPECT_TRUE(p.plugins[0].host_output);
    EXPECT_FALSE(p.plugins[0].input || p.plugins[0].local_view);
    EXPECT_EQ(p.plugins[1].order, 1);  // an order of another type is the position
}

// Without a `feature` key everything belongs to the one synthesized feature,
// whatever an entry's own `feature` key says.
TEST(ModManifest, LegacyPackageHasOneFeature)
{
    // Version 3 with no `feature` key makes this a legacy package. The feature "elsewhere" is
    // declared nowhere, which in a feature-style package would be refused as an unknown feature.
    // The patch puts one byte at offset 2351, the last byte of a raw sector, so it just fits; two
    // bytes there are refused.
    const std::string text = head(3, "author = \"A\"\ndescription = \"D\"\nchannel = \"developer\"\n") +
                             "[[option]]\nfeature = \"elsewhere\"\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\n"
                             "[[patch]]\nfeature = \"elsewhere\"\ntarget = \"disc\"\noffset = 2351\nexpected = \"00\"\n"
                             "replace = \"01\"\n" +
                             derived("when_option = \"on\"\nwhen_value = \"true\"\n");
    kv_test::ScratchDir dir("mod_manifest_", KV_TEST_OUT);
    // The patch file must exist, but its content "x" does not have the hash the manifest gives.
    // The package is accepted all the same, since reading checks the hash's form and the file's
    // presence.
    const fs::path path = write_package(dir.path(), "legacy", text, {{"p.vcdiff", "x"}});
    ModPackage p;
    std::string error;
    // Fatal for the same reason as above: the checks below index into lists that a refused package
    // leaves empty.
    ASSERT_TRUE(ModPackageManager::read_manifest(path, p, &error)) << error;
    ASSERT_EQ(p.features.size(), 1u);
    const ModFeature& f = p.features[0];
    EXPECT_EQ(f.id, "legacy");
    // Name, author, description and channel of the synthesized feature are taken from the package
    // keys, as there is no [[feature]] table to give them.
    EXPECT_EQ(f.name, "Pkg");
    EXPECT_EQ(f.author, "A");
    EXPECT_EQ(f.description, "D");
    EXPECT_EQ(f.channel, ModChannel::developer);
    // The mark by which later code can tell this feature from one declared in a manifest.
    EXPECT_TRUE(f.legacy);
    // The synthesized feature starts switched off but is not hidden.
    EXPECT_FALSE(f.default_enabled || f.hidden);
    ASSERT_EQ(p.options.size(), 1u);
    // The entry's own "elsewhere" is overwritten, so looking an option up by its feature works the
    // same for both styles of package. The patch below is treated alike.
    EXPECT_EQ(p.options[0].feature, "legacy");
    // The option gives no default, and a boolean then starts as "false".
    EXPECT_EQ(p.options[0].default_value, "false");
    ASSERT_EQ(p.patches.size(), 1u);
    EXPECT_EQ(p.patches[0].feature, "legacy");
    // "disc" is accepted in a patch as another word for disc_raw. An overlay refuses the same word
    // and must say which of the two it means.
    EXPECT_EQ(p.patches[0].target, ModPatchTarget::disc_raw);
    ASSERT_EQ(p.derived_discs.size(), 1u);
    // Like an overlay's file, the patch name is joined to the package folder.
    EXPECT_EQ(p.derived_discs[0].patch, path.parent_path() / "p.vcdiff");
    // The condition names an option whose entry claimed another feature. It is still found,
    // because both were assigned to the one synthesized feature first.
    EXPECT_EQ(p.derived_discs[0].when_option, "on");
    EXPECT_EQ(p.derived_discs[0].kind, "vcdiff");
}

// The library's own refusals (a missing key, a wrong type, a section or an
// element of the wrong kind, broken syntax, no file) carry the path; their
// wording is the library's.
TEST(ModManifest, LibraryRefusalsCarryThePath)
{
    // The two `target = ...` rows cut the [[target]] table out of head(), because defining the
    // same key twice would be a syntax error of its own and hide the wrong kind that is meant. The
    // last row holds the byte 0xff, which cannot occur in UTF-8 and so is not valid TOML text.
    const std::string cases[] = {
        "format_version = 1\nid = \"pkg\"\nversion = \"1.0.0\"\n",  // no name
        head(1, "author = 3\n"),                                          // optional of another type
        replaced(head(1, "target = 1\n"), "[[target]]\ngame_id = \"SCUS-00001\"\n", ""),
        replaced(head(1, "target = [1]\n"), "[[target]]\ngame_id = \"SCUS-00001\"\n", ""),
        featured(1, replaced(int_option("n", 0, 10, 0), "default = 0", "default = \"0\"")),
        featured(1, exe_patch("0", "00", "replace = \"01\"\nwhen = {a = 1}\n")),
        featured(2, k_int_n + exe_patch("0", "00", "replace_from = \"n\"\n")),
        "format_version = = 1\n",
        "name = \"\xff\"\n",
    };
    kv_test::ScratchDir dir("mod_manifest_", KV_TEST_OUT);
    int index = 0;
    // A plain list of texts, with no expected messages, since their wording may change with the
    // library.
    for (const std::string& text : cases) {
        const fs::path path = write_package(dir.path(), std::to_string(index++), text);
        ModPackage package;
        std::string error;
        EXPECT_FALSE(ModPackageManager::read_manifest(path, package, &error)) << text;
        // rfind with start position 0 can match only at the very beginning, so this asks whether
        // the error starts with the path and ": ".
        EXPECT_EQ(error.rfind(path.string() + ": ", 0), 0u) << error;
        // The 2 is the length of ": ". The error must go on after the prefix, so a refusal with no
        // explanation fails.
        EXPECT_GT(error.size(), path.string().size() + 2) << text;
    }
    std::string error;
    ModPackage package;
    // No case writes a folder called "none", as the others are numbers, so the file is sure to be
    // missing. That has to end in a false return with the usual prefix, not in an exception that
    // reaches the caller.
    EXPECT_FALSE(ModPackageManager::read_manifest(dir / "none/manifest.toml", package, &error));
    EXPECT_EQ(error.rfind((dir / "none/manifest.toml").string() + ": ", 0), 0u) << error;
    // The error text is optional. A caller that passes nullptr still gets the refusal as the
    // return value, so each failing path has to test the pointer before it writes a message.
    EXPECT_FALSE(ModPackageManager::read_manifest(dir / "none/manifest.toml", package, nullptr));
}

}  // namespace
