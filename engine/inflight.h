#pragma once
// The entries of a run between their dispatch and their delivery: finished ones wait here for their
// turn in worklist order, and the ones a worker thread still converts keep the paths they read and
// write, so that a later entry touching one of those paths waits for that file alone.

#include "conversionrun.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pixmill {

class TInFlight {
public:
    TInFlight() = default;
    ~TInFlight();
    TInFlight(const TInFlight&) = delete;
    TInFlight& operator=(const TInFlight&) = delete;

    // No result: the entry was abandoned (the run was cancelled while it was converted).
    using TOutcome = std::optional<TFileResult>;

    // An entry decided without a worker.
    void AddDone(int index, TOutcome outcome);
    // Converts an entry on a thread of its own; paths: what the work reads or writes.
    void Start(int index, std::vector<std::string> paths, std::function<TOutcome()> work);
    // Workers still converting.
    int Running() const;
    // Entries not yet taken.
    bool Empty() const;
    // Returns once no running worker reads or writes path.
    void WaitUntilFree(const std::string& path);
    // Waits until the entry is finished (true) or fewer than workerLimit workers run (false).
    bool WaitFor(int index, int workerLimit);
    // Waits until the entry is finished and takes it out; the entry must have been added or started.
    TOutcome Take(int index);

    // The key under which a path is compared: absolute and without "." or "..".
    static std::string PathKey(const std::string& path);

private:
    struct TSlot {
        bool Finished = false;
        TOutcome Outcome;
        std::vector<std::string> Paths;
        std::thread Worker;
    };

    mutable std::mutex Lock;
    std::condition_variable Changed;
    std::map<int, TSlot> Slots;
    int Workers = 0;
};

} // namespace pixmill
