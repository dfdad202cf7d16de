// Cue sheet parser: reads the FILE, TRACK, INDEX, PREGAP and POSTGAP lines of
// a sheet into a plain record and ignores every other line. Each keyword
// counts only as the first word of its line. Sheets in the
// wild are hand-edited and written by many tools, so the reader is lenient:
// a line it cannot use is skipped rather than failing the sheet.
#include "runtime/cdrom/cdrom.h"

#include "platform/host_path.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <system_error>

namespace KestravinV4 {
namespace fs = std::filesystem;

namespace {

// Frames per second and seconds per minute of a CD time mm:ss:ff.
constexpr int64_t k_frames_per_second = 75;
constexpr int64_t k_seconds_per_minute = 60;

struct Pending {
    int32_t number = -1;
    int32_t index0 = 0;
    bool has_index0 = false;
    int32_t pregap = 0;
    bool audio = false;
    uint8_t mode = 0;
    uint32_t sector_size = 0;
};

std::string upper_ascii(const std::string& s)
{
    std::string u(s);
    for (char& ch : u)
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return u;
}

bool is_space(char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; }

// A small matcher with the scanf rules the sheet's keywords need: a blank in
// the pattern skips any run of white space, "%d" skips white space and reads
// a signed decimal number, every other character must match itself. Numbers
// saturate at the int32 range instead of overflowing. Returns the number of
// values read; `rest` receives the position after the pattern.
int scan(const std::string& line, const char* pattern, int64_t* values, size_t* rest = nullptr)
{
    size_t i = 0;
    int count = 0;
    for (const char* p = pattern; *p; ++p) {
        if (*p == ' ') {
            while (i < line.size() && is_space(line[i]))
                ++i;
        } else if (p[0] == '%' && p[1] == 'd') {
            ++p;
            while (i < line.size() && is_space(line[i]))
                ++i;
            bool negative = false;
            if (i < line.size() && (line[i] == '+' || line[i] == '-'))
                negative = line[i++] == '-';
            if (i >= line.size() || !std::isdigit(static_cast<unsigned char>(line[i])))
                return count;
            int64_t v = 0;
            while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) {
                if (v <= INT32_MAX)
                    v = v * 10 + (line[i] - '0');
                ++i;
            }
            if (negative)
                v = -v;
            values[count++] = v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v;
        } else {
            if (i >= line.size() || line[i] != *p)
                return count;
            ++i;
        }
    }
    if (rest)
        *rest = i;
    return count;
}

// mm:ss:ff in frames. The fields are not range-checked (sheets write 00:90:00
// and mean it), but a negative total or one past the int32 range is not a
// position on any disc: such a line is dropped like any other malformed one.
bool frames_of(const int64_t* msf, int32_t* frames)
{
    const int64_t f = (msf[0] * k_seconds_per_minute + msf[1]) * k_frames_per_second + msf[2];
    if (f < 0 || f > INT32_MAX)
        return false;
    *frames = int32_t(f);
    return true;
}

std::string first_token(const std::string& s)
{
    std::istringstream in(s);
    std::string tok;
    in >> tok;
    return tok;
}

// Where a FILE keyword opens the line (after any indentation); npos when the
// line's first word is something else, such as CDTEXTFILE or a TITLE whose
// text holds the word.
size_t file_keyword_at(const std::string& up)
{
    size_t i = 0;
    while (i < up.size() && is_space(up[i]))
        ++i;
    if (up.compare(i, 4, "FILE") != 0)
        return std::string::npos;
    const size_t after = i + 4;
    if (after < up.size() && !is_space(up[after]) && up[after] != '"')
        return std::string::npos;
    return i;
}

bool regular_file(const fs::path& p)
{
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

void parse_file_line(const std::string& line, size_t at, const fs::path& cue_dir, CueSheet& sheet)
{
    const std::string rest = line.substr(at + 4);
    std::string name;
    std::string type_source;
    const size_t q = rest.find('"');
    if (q != std::string::npos) {
        const size_t close = rest.find('"', q + 1);
        if (close == std::string::npos || close == q + 1)
            return;
        name = rest.substr(q + 1, close - q - 1);
        type_source = rest.substr(close + 1);
    } else {
        name = first_token(rest);
        if (name.empty())
            return;
        type_source = rest.substr(rest.find(name) + name.size());
    }
    const std::string type = first_token(type_source);
    CueFileRef f;
    f.name = name;
    f.binary = type.size() == 6 && upper_ascii(type) == "BINARY";
    f.path = resolve_cue_relative_file(cue_dir, name);
    f.exists = regular_file(f.path);
    sheet.files.push_back(std::move(f));
}

uint32_t declared_sector_size(const std::string& type)
{
    if (type.find("AUDIO") != std::string::npos)
        return 2352;
    const size_t slash = type.find('/');
    if (slash == std::string::npos)
        return 0;
    const unsigned long v = std::strtoul(type.c_str() + slash + 1, nullptr, 10);
    return (v == 2048 || v == 2336 || v == 2352) ? uint32_t(v) : 0;
}

}  // namespace

bool CueSheet::usable() const
{
    if (!opened || files.empty())
        return false;
    for (const CueFileRef& f : files)
        if (!f.binary || !f.exists)
            return false;
    return true;
}

bool CueSheet::has_non_binary_file() const
{
    for (const CueFileRef& f : files)
        if (!f.binary)
            return true;
    return false;
}

size_t CueSheet::data_file_index() const
{
    for (const CueTrackRef& t : tracks)
        if (!t.audio && t.file_index < files.size())
            return size_t(t.file_index);
    return 0;
}

bool path_has_extension_ci(const fs::path& p, const char* ext)
{
    const std::string e = p.extension().string();
    const std::string want(ext ? ext : "");
    return e.size() == want.size() && upper_ascii(e) == upper_ascii(want);
}

fs::path resolve_cue_relative_file(const fs::path& cue_directory, const std::string& name)
{
    std::string n(name);
    for (char& ch : n)
        if (ch == '\\')
            ch = '/';
    const fs::path rel(n);
    const fs::path candidate = host_path_is_absolute(rel) ? rel : cue_directory / rel;

    std::error_code ec;
    if (fs::exists(candidate, ec))
        return candidate;

    // A bare name of a sheet in the working directory has an empty parent;
    // it is searched there too.
    const fs::path parent = candidate.parent_path();
    const fs::path dir = parent.empty() ? fs::path(".") : parent;
    if (!fs::is_directory(dir, ec))
        return candidate;
    const std::string want = upper_ascii(candidate.filename().string());
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string have = it->path().filename().string();
        if (have.size() == want.size() && upper_ascii(have) == want)
            return parent.empty() ? fs::path(have) : it->path();
    }
    return candidate;
}

CueSheet parse_cue_sheet(const fs::path& cue)
{
    CueSheet sheet;
    // A directory opens as a stream on this host and reads as empty; only a
    // regular file is a sheet.
    if (!regular_file(cue))
        return sheet;
    std::ifstream in(cue);
    if (!in)
        return sheet;
    sheet.opened = true;
    const fs::path cue_dir = cue.parent_path();

    Pending pend;
    int32_t last_committed = -1;
    auto reset = [&] {
        pend.number = -1;
        pend.index0 = 0;
        pend.has_index0 = false;
        pend.pregap = 0;
        last_committed = -1;
    };

    std::string line;
    uint32_t line_number = 0;
    while (std::getline(in, line)) {
        ++line_number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string up = upper_ascii(line);
        int64_t v[4];
        size_t rest = 0;

        if (const size_t at = file_keyword_at(up); at != std::string::npos) {
            parse_file_line(line, at, cue_dir, sheet);
            reset();
            continue;
        }
        if (scan(up, " TRACK %d", v, &rest) == 1) {
            size_t i = rest;
            while (i < up.size() && is_space(up[i]))
                ++i;
            size_t j = i;
            while (j < up.size() && !is_space(up[j]) && j - i < 31)
                ++j;
            if (j > i) {
                const std::string type = up.substr(i, j - i);
                pend.number = int32_t(v[0]);
                pend.audio = type.find("AUDIO") != std::string::npos;
                pend.mode = type.rfind("MODE1", 0) == 0 ? 1 : type.rfind("MODE2", 0) == 0 ? 2 : 0;
                pend.sector_size = declared_sector_size(type);
                pend.index0 = 0;
                pend.has_index0 = false;
                pend.pregap = 0;
                last_committed = -1;
                continue;
            }
        }
        if (scan(up, " PREGAP %d:%d:%d", v) == 3) {
            int32_t frames;
            if (pend.number > 0 && frames_of(v, &frames))
                pend.pregap = frames;
            continue;
        }
        if (scan(up, " POSTGAP %d:%d:%d", v) == 3) {
            int32_t frames;
            if (last_committed >= 0 && !sheet.tracks.empty() &&
                sheet.tracks.back().number == last_committed && frames_of(v, &frames))
                sheet.tracks.back().postgap = frames;
            continue;
        }
        if (scan(up, " INDEX %d %d:%d:%d", v) == 4 && pend.number > 0 && !sheet.files.empty()) {
            int32_t frames;
            if (!frames_of(v + 1, &frames))
                continue;
            if (v[0] == 0) {
                pend.index0 = frames;
                pend.has_index0 = true;
            } else if (v[0] == 1) {
                CueTrackRef t;
                t.number = pend.number;
                t.audio = pend.audio;
                t.file_index = sheet.files.size() - 1;
                t.index1 = frames;
                t.index0 = pend.index0;
                t.has_index0 = pend.has_index0;
                t.pregap = pend.pregap;
                t.sector_size = pend.sector_size;
                t.mode = pend.mode;
                t.index1_line = line_number;
                sheet.tracks.push_back(t);
                last_committed = pend.number;
                pend.number = -1;
            }
            continue;
        }
    }
    return sheet;
}

}  // namespace KestravinV4
