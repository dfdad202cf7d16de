// Derived disc images: a legacy mod ships a VCDIFF delta against the stock
// image, and plan installation builds the patched image once with the
// xdelta3 decoder into <mods>/cache/<plan fingerprint>.bin, which start-up
// then mounts in place of the chosen disc. The image is decoded into a
// temporary name carrying our process id, checked for its size and SHA-256,
// and only then renamed into place, so no failure leaves a partial image
// under the final name. A cached image is used again only when its SHA-256
// is still the plan's: a file of the right size may have been truncated and
// extended or changed since it was built.
//
// The decoder is an outside program run with an argument vector (no shell:
// paths from manifests mean nothing but paths to it), our environment and
// working directory, and is waited for without a time limit.
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "mods/mod_runtime_state.h"
#include "platform/process.h"
#include "runtime/cdrom/cdrom.h"

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_decoder_name = "xdelta3";

// The file's SHA-256 as lower-case hex; empty when it cannot be read.
std::string file_sha256(const fs::path& path)
{
    uint8_t digest[32];
    if (psx_sha256_file(path, digest) != PSX_SHA256_FILE_OK)
        return {};
    return hex_bytes(std::vector<uint8_t>(digest, digest + sizeof digest));
}

bool regular_file_of_size(const fs::path& path, int64_t size)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return false;
    const uintmax_t n = fs::file_size(path, ec);
    return !ec && size >= 0 && n == uintmax_t(size);
}

void remove_quietly(const fs::path& path)
{
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

fs::path xdelta3_decoder_path(const fs::path& mods_root)
{
    const char* set = std::getenv("KESTRAVIN_XDELTA3");
    if (set && set[0])
        return set;
    const fs::path beside = mods_root.parent_path() / k_decoder_name;
    std::error_code ec;
    if (fs::is_regular_file(beside, ec))
        return beside;
    const std::string on_path = host_program_on_path(k_decoder_name);
    return on_path.empty() ? beside : fs::path(on_path);
}

bool valid_cached_disc(const fs::path& path, const ModResolution::DerivedDisc& disc)
{
    return regular_file_of_size(path, disc.output_size) && file_sha256(path) == disc.output_sha256;
}

bool run_xdelta_decode(const fs::path& decoder, const fs::path& source, const fs::path& patch,
                       const fs::path& output, std::string* error)
{
    // Force overwrite, no checksum check by the decoder (we check the
    // output's SHA-256 ourselves), decode against the source image.
    const std::vector<std::string> argv = {decoder.string(), "-f", "-n", "-d", "-s", source.string(),
                                           patch.string(), output.string()};
    int start_error = 0;
    const int status = host_child_run_waited(argv, &start_error);
    if (status < 0) {
        if (error)
            *error = "cannot start trusted xdelta3 decoder (" + std::system_category().message(start_error) + ")";
        return false;
    }
    if (status != 0) {
        if (error)
            *error = "trusted xdelta3 decoder failed with exit code " + std::to_string(status);
        return false;
    }
    return true;
}

std::wstring quote_windows_argument(const std::wstring& text)
{
    if (text.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return text;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (const wchar_t ch : text) {
        if (ch == L'\\') {
            backslashes++;
            continue;
        }
        if (ch == L'"')
            out.append(backslashes * 2 + 1, L'\\');
        else
            out.append(backslashes, L'\\');
        backslashes = 0;
        out.push_back(ch);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

bool build_derived_disc(RuntimeMods& s, const ModResolution& plan, fs::path& out)
{
    out.clear();
    if (plan.derived_discs.empty())
        return true;
    const ModResolution::DerivedDisc& d = plan.derived_discs.front();
    auto fail = [&](std::string why) {
        s.last_error = std::move(why);
        return false;
    };
    if (d.patch_sha256.empty() || file_sha256(d.patch) != d.patch_sha256)
        return fail(d.package + ": derived-disc patch checksum failed");

    const fs::path cache = s.manager.root / "cache";
    const fs::path cached = cache / (plan.fingerprint + ".bin");
    if (valid_cached_disc(cached, d)) {
        out = cached;
        return true;
    }
    std::error_code ec;
    fs::create_directories(cache, ec);
    if (ec)
        return fail("cannot create derived-disc cache: " + ec.message());
    const fs::path decoder = xdelta3_decoder_path(s.manager.root);
    if (!fs::is_regular_file(decoder, ec))
        return fail("this mod needs the trusted xdelta3 decoder, but it is missing: " + decoder.string());
    std::string why;
    const fs::path source = raw_image_path(s.disc_path, &why);
    if (source.empty())
        return fail(why);

    const fs::path temp = cache / (plan.fingerprint + ".tmp." + std::to_string(host_process_id()));
    remove_quietly(temp);
    std::printf("kestravin: building derived disc for %s...\n", d.package.c_str());
    std::fflush(stdout);  // before the decoder's own output, which shares the stream
    if (!run_xdelta_decode(decoder, source, d.patch, temp, &why)) {
        remove_quietly(temp);
        return fail(why);
    }
    if (!regular_file_of_size(temp, d.output_size)) {
        remove_quietly(temp);
        return fail(d.package + ": derived disc has the wrong output size");
    }
    if (file_sha256(temp) != d.output_sha256) {
        remove_quietly(temp);
        return fail(d.package + ": derived disc checksum failed");
    }
    fs::rename(temp, cached, ec);
    if (ec) {
        // Where a rename does not replace what is there: out of the way first.
        remove_quietly(cached);
        ec.clear();
        fs::rename(temp, cached, ec);
    }
    if (ec) {
        remove_quietly(temp);
        return fail("cannot publish derived-disc cache: " + ec.message());
    }
    std::printf("kestravin: cached derived disc %s\n", cached.string().c_str());
    out = cached;
    return true;
}

}  // namespace KestravinV4
