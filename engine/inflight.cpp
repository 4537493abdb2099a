/*
 * Keeps one slot per entry in a map guarded by a single mutex: workers fill their slot and notify
 * the condition variable, and the dispatching thread waits on it. Start runs the work on a thread
 * of its own and records the normalized paths it touches. WaitUntilFree blocks until no slot lists
 * a path, WaitFor tells the dispatcher when it may start another worker, and Take removes a
 * finished slot and joins its thread. Each slot is meant to be taken once, after AddDone or Start.
 */
#include "inflight.h"

#include <algorithm>
#include <filesystem>

namespace pixmill {

TInFlight::~TInFlight()
{
    // The run has asked its workers to stop; wait for them so none outlives what it uses.
    for (auto& [index, slot] : Slots)
        if (slot.Worker.joinable())
            slot.Worker.join();
}

void TInFlight::AddDone(int index, TOutcome outcome)
{
    std::lock_guard<std::mutex> guard(Lock);
    TSlot& slot = Slots[index];
    slot.Finished = true;
    slot.Outcome = std::move(outcome);
}

void TInFlight::Start(int index, std::vector<std::string> paths, std::function<TOutcome()> work)
{
    std::lock_guard<std::mutex> guard(Lock);
    TSlot& slot = Slots[index];
    for (std::string& p : paths)
        p = PathKey(p);
    slot.Paths = std::move(paths);
    ++Workers;
    slot.Worker = std::thread([this, index, work = std::move(work)] {
        TOutcome outcome = work();
        std::lock_guard<std::mutex> done(Lock);
        TSlot& s = Slots[index];
        s.Outcome = std::move(outcome);
        s.Finished = true;
        // Clearing Paths releases them for WaitUntilFree, and lowering Workers wakes WaitFor; both
        // happen under the lock before the notify.
        s.Paths.clear();
        --Workers;
        Changed.notify_all();
    });
}

int TInFlight::Running() const
{
    std::lock_guard<std::mutex> guard(Lock);
    return Workers;
}

bool TInFlight::Empty() const
{
    std::lock_guard<std::mutex> guard(Lock);
    return Slots.empty();
}

void TInFlight::WaitUntilFree(const std::string& path)
{
    const std::string key = PathKey(path);
    std::unique_lock<std::mutex> guard(Lock);
    Changed.wait(guard, [&] {
        return std::none_of(Slots.begin(), Slots.end(), [&](const auto& entry) {
            const std::vector<std::string>& busy = entry.second.Paths;
            return std::find(busy.begin(), busy.end(), key) != busy.end();
        });
    });
}

bool TInFlight::WaitFor(int index, int workerLimit)
{
    std::unique_lock<std::mutex> guard(Lock);
    // Slots[index] makes an empty, unfinished slot for an index never added, so then only the
    // worker count can end the wait.
    Changed.wait(guard, [&] { return Slots[index].Finished || Workers < workerLimit; });
    return Slots[index].Finished;
}

TInFlight::TOutcome TInFlight::Take(int index)
{
    std::unique_lock<std::mutex> guard(Lock);
    Changed.wait(guard, [&] { return Slots[index].Finished; });
    // The slot leaves the map and the lock is dropped before the join, so a worker still leaving
    // its locked section is never blocked by this thread.
    auto node = Slots.extract(index);
    guard.unlock();
    if (node.mapped().Worker.joinable())
        node.mapped().Worker.join();
    return std::move(node.mapped().Outcome);
}

std::string TInFlight::PathKey(const std::string& path)
{
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    // When absolute fails, the path is normalized as given, so it then matches only the same
    // relative spelling.
    return (ec ? std::filesystem::path(path) : absolute).lexically_normal().string();
}

} // namespace pixmill
