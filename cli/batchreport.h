#pragma once
// The --report file: one JSON object per line for each file, then a summary object, written as the
// run goes so that an interrupted run still leaves what it did.

#include <cstdio>
#include <string>

#include "engine/conversionrun.h"

namespace pixmill {

class TBatchReport {
public:
    TBatchReport() = default;
    ~TBatchReport();
    TBatchReport(const TBatchReport&) = delete;
    TBatchReport& operator=(const TBatchReport&) = delete;

    bool Open(const std::string& path, std::string& error);
    void Add(const TFileResult& result);
    // False when a line could not be written (a full disk, say).
    bool Finish(int converted, int skipped, int failed, double milliseconds);

private:
    FILE* File = nullptr;
    bool Failed = false;
};

// A string as a JSON string literal.
std::string JsonString(const std::string& s);

}  // namespace pixmill
