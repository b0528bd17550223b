#pragma once
// The watcher's worker reads folders on disk through a few threads of its
// own, so that a folder that does not answer (a hung network or FUSE
// mount) holds back only itself: the worker waits a few seconds for a
// read, then sets it aside and goes on with the rest of its queue. The
// read set aside ends on its own once its folder answers (its thread holds
// nothing but the read's own copies), and the folder's owner is told then,
// so that it reads the folder anew. No thread is ever joined.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/WideString.h"

namespace telu {

class CBoundedReads
{
public:
    // The reader threads working at once (those set aside not counted), how
    // long one read may take before it is set aside, and how long an idle
    // thread waits for work before it ends (as the folder watches' own
    // threads do).
    static constexpr size_t kReaders = 4;
    static constexpr std::chrono::milliseconds kHangAfter{3000};
    static constexpr std::chrono::milliseconds kIdleEnd{2000};

    CBoundedReads();
    // Ends nothing and waits for nothing: a read set aside still running
    // ends on its own, and tells no one.
    ~CBoundedReads();
    CBoundedReads(const CBoundedReads&) = delete;
    CBoundedReads& operator=(const CBoundedReads&) = delete;

    // Called on a reader thread with the folder of a read set aside once
    // that read returned (the folder answers again); no call after Forget.
    void SetAnswered(std::function<void(const CWideString& folder)> answered);
    // From now on nothing is told (the owner stops or goes).
    void Forget();
    // A read waited for is set aside at once once this answers true (the
    // owner stops): looked at while the caller waits. Null: never.
    void SetStopping(std::function<bool()> stopping);

    // Runs `read` on a reader thread and answers what it returned; nothing
    // when the folder (a Windows folder path: it and everything below it)
    // does not answer: a read of it, or of a folder around it, is set aside
    // already, or this one did not return within kHangAfter (or the owner
    // stops meanwhile) and is set aside now. `read` must hold only copies:
    // it may run on after the call returned.
    template <class Result>
    std::optional<Result> Run(const CWideString& folder, std::function<Result()> read)
    {
        auto result = std::make_shared<std::optional<Result>>();
        if (!RunErased(folder, [result, read = std::move(read)] { *result = read(); }))
            return std::nullopt;
        return std::move(*result);
    }

    // Runs each read (a folder, and a read that holds only copies) as Run
    // runs one, all at once on the reader threads: whether each returned.
    // Reads of different folders go on side by side, so the wait is that of
    // the slowest, not the sum.
    using FolderRead = std::pair<CWideString, std::function<void()>>;
    std::vector<bool> RunEach(std::vector<FolderRead> reads);

    // Called by a read as it goes (a large folder's listing, entry by
    // entry): its bound counts from its last step, so only a read that
    // stopped moving is set aside. Nothing off a reader thread.
    static void Progress();

    // The folders whose reads are set aside now (upper case, with a
    // trailing backslash).
    std::vector<CWideString> Unanswered() const;

private:
    struct Shared;
    bool RunErased(const CWideString& folder, std::function<void()> read);
    std::shared_ptr<Shared> m_shared;
};

}  // namespace telu
