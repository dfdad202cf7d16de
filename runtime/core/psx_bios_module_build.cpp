// Building a user BIOS module: the toolchain beside the executable, the
// builder's command, and its output turned into progress.
//
// The builder runs as a child process with an argument vector: the BIOS
// path and every folder reach it exactly as they are, whatever quotes,
// dollar signs or spaces they hold. The command line printed to the log is
// only a rendering of that vector and has no length limit of its own; the
// cache path's is the one limit the runtime sets. The emulation thread
// waits for the builder: its output, echoed as it arrives, and the progress
// reports are the only signs of life meanwhile.
#include "runtime/core/psx_bios_module_build.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "overlay/overlay_loader.h"
#include "platform/process.h"
#include "runtime/core/psx_bios_module.h"

namespace fs = std::filesystem;

namespace KestravinV4 {

namespace {

// The builder's output is read this much at a time and cut into lines of at
// most k_line_max characters; a progress text shows at most k_text_max.
constexpr std::size_t k_read_chunk = 511;
constexpr std::size_t k_line_max = 1023;
constexpr std::size_t k_text_max = 199;

bool regular_file(const std::string& p)
{
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The first line of compiler.txt without its trailing newlines, carriage
// returns and blanks, when it names a regular file.
std::string named_compiler(const std::string& dir)
{
    std::ifstream f(dir + "/compiler.txt", std::ios::binary);
    std::string line;
    if (!f || !std::getline(f, line))
        return {};
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    return !line.empty() && regular_file(line) ? line : std::string();
}

// One builder line's fraction, by how it starts.
struct Stage {
    const char* prefix;
    float fraction;
    const char* text;  // shown in place of the line; null: the line itself
};
const Stage k_stages[] = {
    {"dump:", 0.05f, nullptr},
    {"emit:", 0.15f, "Recompiling your BIOS image\u2026"},
    {"compile:", 0.3f, "Compiling the BIOS backend (this is the long step)\u2026"},
    {"self-check:", 0.9f, "Checking the built backend\u2026"},
    {"PSX_BIOS_MODULE_PUBLISHED", 1.0f, "BIOS backend ready."},
};

// The builder's output stream cut into lines: at each newline, and every
// k_line_max characters of a line that has none.
struct LineSplitter {
    char line[k_line_max + 1];
    std::size_t n = 0;

    void flush()
    {
        if (n > 0)
            bios_module_progress_line(line, n);
        n = 0;
    }
    void feed(const char* bytes, std::size_t len)
    {
        for (std::size_t i = 0; i < len; i++) {
            line[n++] = bytes[i];
            if (bytes[i] == '\n' || n == k_line_max)
                flush();
        }
    }
};

void on_builder_output(void* ctx, const char* bytes, std::size_t n)
{
    std::fwrite(bytes, 1, n, stdout);
    std::fflush(stdout);
    static_cast<LineSplitter*>(ctx)->feed(bytes, n);
}

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

BiosToolchain bios_toolchain_find(const std::string& exe_dir)
{
    BiosToolchain t;
    t.dir = exe_dir + "/overlay_toolchain";
    t.python = t.dir + "/python/python3";
    t.script = t.dir + "/bios_module_build.py";
    t.translator = t.dir + "/kestravin-bios";
    const std::string tcc = t.dir + "/tcc/tcc";
    const std::string gcc = named_compiler(t.dir);
    const bool autocompile = autocompile_toolchain_available() != 0;
    const bool required = regular_file(t.python) && regular_file(t.script) && regular_file(t.translator);
    t.usable = required && (!gcc.empty() || autocompile || regular_file(tcc));
    if (!gcc.empty() || autocompile) {
        t.compiler = "gcc";
        t.compiler_path = gcc;
    } else {
        t.compiler = "tcc";
        t.compiler_path = tcc;
    }
    return t;
}

void bios_module_progress_line(const char* line, std::size_t n)
{
    while (n > 0 && *line == ' ') {
        line++;
        n--;
    }
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        n--;
    const std::string text(line, n);
    if (text.empty() || text.find("opcode 0x2F") != std::string::npos)
        return;
    const Stage* stage = nullptr;
    for (const Stage& s : k_stages)
        if (text.compare(0, std::strlen(s.prefix), s.prefix) == 0)
            stage = &s;
    if (stage && stage->text) {
        bios_module_report(stage->fraction, stage->text);
        return;
    }
    const float fraction = stage ? stage->fraction : -1.0f;
    // Cut whole characters: a cut never ends inside a UTF-8 sequence.
    std::size_t keep = text.size() < k_text_max ? text.size() : k_text_max;
    while (keep < text.size() && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0u) == 0x80u)
        keep--;
    bios_module_report(fraction, text.substr(0, keep).c_str());
}

bool bios_module_build(const BiosToolchain& tc, const std::string& bios_path, const char* stem,
                       const std::string& out, std::string* error)
{
    const bool tcc = std::strcmp(tc.compiler, "tcc") == 0;
    std::vector<std::string> argv = {tc.python,  tc.script, "--dump",     bios_path,
                                     "--toolchain", tc.dir, "--stem",     stem,
                                     "--out",    out,       "--flavor",   std::to_string(PSX_BIOS_MODULE_FLAVOR),
                                     "--arch-abi", overlay_loader_arch_abi(), "--compiler", tc.compiler};
    if (tcc || !tc.compiler_path.empty()) {
        argv.push_back(tcc ? "--tcc" : "--gcc");
        argv.push_back(tc.compiler_path);
    }
    // The log's rendering: the paths quoted, as a reader would type them.
    std::string shown;
    for (std::size_t i = 0; i < argv.size(); i++) {
        const bool path = i < 2 || (i % 2 == 1 && (argv[i - 1] == "--dump" || argv[i - 1] == "--toolchain" ||
                                                    argv[i - 1] == "--out" || argv[i - 1] == "--tcc" ||
                                                    argv[i - 1] == "--gcc"));
        shown += (i ? " " : "") + (path ? in_quotes(argv[i]) : argv[i]);
    }

    bios_module_note("building %s backend from %s with %s (one-time; this can take a while)", stem, bios_path.c_str(),
                     tc.compiler);
    bios_module_report(0.02f, "Starting the BIOS build\u2026");
    std::printf("psx_bios_module: %s\n", shown.c_str());
    std::fflush(stdout);

    LineSplitter lines;
    const int code = host_child_run(argv, true, k_read_chunk, on_builder_output, &lines);
    lines.flush();
    if (code != 0) {
        *error = "bios_module_build.py exited " + std::to_string(code) + " (see log above)";
        return false;
    }
    if (!regular_file(out)) {
        *error = "builder reported success but wrote no module";
        return false;
    }
    return true;
}

}  // namespace KestravinV4
