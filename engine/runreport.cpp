/*
 * Writes the run report as JSON Lines, with one object per TFileResult and then a summary object
 * written by Finish, which also closes the file. Open must succeed first; until then, and after
 * Finish, Add writes nothing and Finish returns true. Write failures collect in Failed across
 * calls and surface only through Finish. WriteRunReport runs that whole sequence for a finished
 * list of results.
 */
#include "runreport.h"

#include <cerrno>
#include <cstring>

namespace pixmill {

namespace {

// A value outside the three listed outcomes gets an empty name.
const char* OutcomeName(TFileResult::Outcome o)
{
    switch (o) {
    case TFileResult::Outcome::Converted: return "converted";
    case TFileResult::Outcome::Skipped: return "skipped";
    case TFileResult::Outcome::Failed: return "failed";
    }
    return "";
}

// Length of the well-formed UTF-8 sequence at s[at] (lead byte 0x80 or above); 0 when there is none.
size_t Utf8SequenceLength(const std::string& s, size_t at)
{
    // Bytes past the end read as 0, which fails every range check, so a sequence cut short by the
    // string's end gives 0.
    const auto byte = [&](size_t k) { return at + k < s.size() ? static_cast<unsigned char>(s[at + k]) : 0u; };
    const unsigned lead = byte(0);
    size_t n = 0;
    unsigned low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF)
        n = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        // For example, E0 80 80 gives 0, while E0 A0 80 gives 3.
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    } else
        return 0;
    if (byte(1) < low || byte(1) > high)
        return 0;
    for (size_t k = 2; k < n; ++k)
        if (byte(k) < 0x80 || byte(k) > 0xBF)
            return 0;
    return n;
}

}  // namespace

std::string JsonString(const std::string& s)
{
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else if (c >= 0x80) {
                // A file name may hold any bytes; one that is not UTF-8 would make the whole line
                // unreadable to JSON readers, so it shows as U+FFFD.
                const size_t n = Utf8SequenceLength(s, i);
                out += n ? s.substr(i, n) : "\\ufffd";
                i += n ? n : 1;
                // This skips the shared ++i, because i has already moved past the copied or
                // replaced bytes.
                continue;
            } else
                out.push_back(char(c));
        }
        ++i;
    }
    return out + "\"";
}

TRunReport::~TRunReport()
{
    if (File)
        std::fclose(File);
}

bool TRunReport::Open(const std::string& path, std::string& error)
{
    File = std::fopen(path.c_str(), "w");
    if (!File)
        error = "cannot write the report " + path + ": " + std::strerror(errno);
    return File != nullptr;
}

void TRunReport::Add(const TFileResult& r)
{
    if (!File)
        return;
    // Quality is written as JSON null when it is empty, while the other string fields always
    // appear, even as empty strings.
    const int n = std::fprintf(File,
        "{\"source\":%s,\"target\":%s,\"outcome\":\"%s\",\"reason\":%s,\"reason_code\":%s,"
        "\"input_bytes\":%lld,"
        "\"output_bytes\":%lld,\"width\":%d,\"height\":%d,\"quality\":%s,\"milliseconds\":%.1f}\n",
        JsonString(r.Source).c_str(), JsonString(r.Target).c_str(), OutcomeName(r.Result), JsonString(r.Reason).c_str(),
        JsonString(r.ReasonCode).c_str(), static_cast<long long>(r.InputBytes), static_cast<long long>(r.OutputBytes),
        r.Width, r.Height, r.Quality.empty() ? "null" : JsonString(r.Quality).c_str(), r.Milliseconds);
    // Flushing every line leaves only complete lines on disk if the run stops early. A failure
    // stays recorded until Finish.
    Failed |= n < 0 || std::fflush(File) != 0;
}

bool TRunReport::Finish(int converted, int skipped, int failed, double milliseconds)
{
    if (!File)
        return true;
    const int n = std::fprintf(File,
                               "{\"summary\":true,\"converted\":%d,\"skipped\":%d,\"failed\":%d,\"files\":%d,"
                               "\"milliseconds\":%.1f}\n",
                               converted, skipped, failed, converted + skipped + failed, milliseconds);
    Failed |= n < 0;
    // The summary line is not flushed on its own, so the result of fclose also covers whether it
    // reached the file.
    Failed |= std::fclose(File) != 0;
    // From here on, Add does nothing and a second Finish returns true.
    File = nullptr;
    return !Failed;
}

bool WriteRunReport(const std::string& path, const std::vector<TFileResult>& results, double milliseconds,
                    std::string& error)
{
    TRunReport report;
    if (!report.Open(path, error))
        return false;
    int counts[3] = {0, 0, 0};
    for (const TFileResult& r : results) {
        report.Add(r);
        // Finish reads counts[0], counts[1] and counts[2] as converted, skipped and failed. This
        // indexing is right only while those outcomes have the underlying values 0, 1 and 2.
        ++counts[static_cast<int>(r.Result)];
    }
    if (!report.Finish(counts[0], counts[1], counts[2], milliseconds)) {
        error = "the report " + path + " could not be written completely";
        return false;
    }
    return true;
}

}  // namespace pixmill
