#pragma once
// The run report: one JSON object per line for each file, then a summary object. pixmill-batch
// writes it as the run goes (--report), so that an interrupted run still leaves what it did; the run
// window saves it on demand.

#include <cstdio>
#include <string>
#include <vector>

#include "conversionrun.h"

namespace pixmill {

class TRunReport {
public:
    TRunReport() = default;
    ~TRunReport();
    TRunReport(const TRunReport&) = delete;
    TRunReport& operator=(const TRunReport&) = delete;

    bool Open(const std::string& path, std::string& error);
    void Add(const TFileResult& result);
    // False when a line could not be written (a full disk, say).
    bool Finish(int converted, int skipped, int failed, double milliseconds);

private:
    FILE* File = nullptr;
    bool Failed = false;
};

// A whole run at once: every result, then the summary counted from them. False with error set when
// the file could not be written completely.
bool WriteRunReport(const std::string& path, const std::vector<TFileResult>& results, double milliseconds,
                    std::string& error);

// A string as a JSON string literal.
std::string JsonString(const std::string& s);

}  // namespace pixmill
