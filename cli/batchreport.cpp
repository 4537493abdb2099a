/*
 * Writes the --report file as JSON Lines. Open creates the file, Add appends one object per file
 * and flushes it so that the line survives if the run is cut off, and Finish appends the summary
 * object and closes the file. Any failure to print, flush or close sets a sticky Failed flag, and
 * only Finish returns it. When Open was never called or failed, Add and Finish do nothing, and
 * Finish returns true.
 */
#include "batchreport.h"

#include <cerrno>
#include <cstring>

namespace pixmill {

namespace {

// Gives an empty string for a value outside the three outcomes.
const char* OutcomeName(TFileResult::Outcome o)
{
    switch (o) {
    case TFileResult::Outcome::Converted: return "converted";
    case TFileResult::Outcome::Skipped: return "skipped";
    case TFileResult::Outcome::Failed: return "failed";
    }
    return "";
}

}  // namespace

std::string JsonString(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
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
            } else
                out.push_back(char(c));  // UTF-8 passes through; other bytes of file names as they are
        }
    }
    return out + "\"";
}

TBatchReport::~TBatchReport()
{
    if (File)
        std::fclose(File);
}

bool TBatchReport::Open(const std::string& path, std::string& error)
{
    // Mode "w" truncates an existing report rather than appending to it.
    File = std::fopen(path.c_str(), "w");
    if (!File)
        error = "cannot write the report " + path + ": " + std::strerror(errno);
    return File != nullptr;
}

void TBatchReport::Add(const TFileResult& r)
{
    if (!File)
        return;
    // JsonString adds its own quotes, so the string fields take bare %s. Outcome names hold no
    // characters that need escaping, so they are quoted here.
    const int n = std::fprintf(File,
                               "{\"source\":%s,\"target\":%s,\"outcome\":\"%s\",\"reason\":%s,\"input_bytes\":%lld,"
                               "\"output_bytes\":%lld,\"width\":%d,\"height\":%d,\"milliseconds\":%.1f}\n",
                               JsonString(r.Source).c_str(), JsonString(r.Target).c_str(), OutcomeName(r.Result),
                               JsonString(r.Reason).c_str(), static_cast<long long>(r.InputBytes),
                               static_cast<long long>(r.OutputBytes), r.Width, r.Height, r.Milliseconds);
    // Flushing after each line costs a write per file. It keeps every finished line on disk if the
    // process is killed later.
    Failed |= n < 0 || std::fflush(File) != 0;
}

bool TBatchReport::Finish(int converted, int skipped, int failed, double milliseconds)
{
    if (!File)
        return true;
    // Files is the sum of the three counts: 3 converted, 1 skipped and 2 failed give 6.
    const int n = std::fprintf(File,
                               "{\"summary\":true,\"converted\":%d,\"skipped\":%d,\"failed\":%d,\"files\":%d,"
                               "\"milliseconds\":%.1f}\n",
                               converted, skipped, failed, converted + skipped + failed, milliseconds);
    Failed |= n < 0;
    Failed |= std::fclose(File) != 0;
    // Clearing the pointer stops the destructor from closing the file a second time and makes
    // later Add calls do nothing.
    File = nullptr;
    return !Failed;
}

}  // namespace pixmill
