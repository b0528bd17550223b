#include "service/BoundedReads.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "platform/Diagnostics.h"

namespace telu {

namespace {

using Clock = std::chrono::steady_clock;

// The step of the read running on this reader thread.
thread_local std::atomic<Clock::rep>* t_step = nullptr;

// A folder's key: its path without case, with one trailing backslash.
CWideString FolderKey(const CWideString& folder)
{
    CWideString key(folder);
    key.MakeUpper();
    while (key.EndsWith(u"\\"))
        key = key.Left(key.GetLength() - 1);
    return key + u"\\";
}

}  // namespace

struct CBoundedReads::Shared : std::enable_shared_from_this<CBoundedReads::Shared>
{
    struct Job
    {
        std::function<void()> read;
        CWideString key;
        CWideString folder;
        Clock::time_point started{};  // zero: still queued
        // The read's last step (Progress), in clock ticks.
        std::atomic<Clock::rep> step{0};
        bool done = false;
        bool setAside = false;
    };

    std::mutex lock;
    std::condition_variable work;      // readers wait for jobs
    std::condition_variable finished;  // callers wait for their job
    std::deque<std::shared_ptr<Job>> jobs;
    size_t counted = 0;  // readers not set aside
    size_t idle = 0;
    // Folders whose reads are set aside, by how many.
    std::map<CWideString, int> unanswered;
    std::function<bool()> stopping;
    // Told under its own lock, which Forget takes: never called after it.
    std::mutex tellLock;
    std::function<void(const CWideString&)> answered;

    bool UnansweredAround(const CWideString& key) const
    {
        for (int slash = key.Find(u'\\'); slash >= 0; slash = key.Find(u'\\', slash + 1))
            if (unanswered.count(key.Left(slash + 1)) != 0)
                return true;
        return false;
    }

    void StartReader()
    {
        if (idle > 0)
        {
            work.notify_one();
            return;
        }
        if (counted >= kReaders || jobs.empty())
            return;
        ++counted;
        // The thread holds this state alone: nothing waits for it to end.
        std::thread([keep = shared_from_this()] { keep->Serve(); }).detach();
    }

    void Serve()
    {
        std::unique_lock<std::mutex> guard(lock);
        for (;;)
        {
            if (jobs.empty())
            {
                ++idle;
                const bool woken = work.wait_for(guard, kIdleEnd, [this] { return !jobs.empty(); });
                --idle;
                if (!woken)
                    break;
            }
            if (counted > kReaders)
                break;
            const std::shared_ptr<Job> job = std::move(jobs.front());
            jobs.pop_front();
            // The jobs queued with it go to other readers meanwhile.
            if (!jobs.empty())
                StartReader();
            job->started = Clock::now();
            guard.unlock();
            t_step = &job->step;
            job->read();
            t_step = nullptr;
            guard.lock();
            job->done = true;
            finished.notify_all();
            if (!job->setAside)
                continue;
            // Set aside, it no longer counted: it counts again, and the
            // folder answers again.
            ++counted;
            auto found = unanswered.find(job->key);
            if (found != unanswered.end() && --found->second == 0)
                unanswered.erase(found);
            guard.unlock();
            platform::ReportDiagnostic("Telu watcher", job->folder.ToUtf8() + ": answers again");
            {
                std::lock_guard<std::mutex> tell(tellLock);
                if (answered)
                    answered(job->folder);
            }
            guard.lock();
        }
        --counted;
    }
};

void CBoundedReads::Progress()
{
    if (t_step != nullptr)
        t_step->store(Clock::now().time_since_epoch().count());
}

CBoundedReads::CBoundedReads() : m_shared(std::make_shared<Shared>()) {}

CBoundedReads::~CBoundedReads()
{
    Forget();
    SetStopping(nullptr);
}

void CBoundedReads::SetAnswered(std::function<void(const CWideString& folder)> answered)
{
    std::lock_guard<std::mutex> tell(m_shared->tellLock);
    m_shared->answered = std::move(answered);
}

void CBoundedReads::Forget()
{
    {
        std::lock_guard<std::mutex> tell(m_shared->tellLock);
        m_shared->answered = nullptr;
    }
}

void CBoundedReads::SetStopping(std::function<bool()> stopping)
{
    std::lock_guard<std::mutex> guard(m_shared->lock);
    m_shared->stopping = std::move(stopping);
}

std::vector<CWideString> CBoundedReads::Unanswered() const
{
    std::lock_guard<std::mutex> guard(m_shared->lock);
    std::vector<CWideString> out;
    for (const auto& [key, count] : m_shared->unanswered)
        out.push_back(key);
    return out;
}

bool CBoundedReads::RunErased(const CWideString& folder, std::function<void()> read)
{
    std::vector<FolderRead> reads;
    reads.emplace_back(folder, std::move(read));
    return RunEach(std::move(reads)).front();
}

std::vector<bool> CBoundedReads::RunEach(std::vector<FolderRead> reads)
{
    if (reads.empty())
        return {};
    Shared& shared = *m_shared;
    std::vector<bool> returned(reads.size(), false);
    // The jobs still waited for (null once judged).
    std::vector<std::shared_ptr<Shared::Job>> waiting(reads.size());
    std::unique_lock<std::mutex> guard(shared.lock);
    for (size_t at = 0; at < reads.size(); ++at)
    {
        auto job = std::make_shared<Shared::Job>();
        job->read = std::move(reads[at].second);
        job->key = FolderKey(reads[at].first);
        job->folder = reads[at].first;
        if (shared.UnansweredAround(job->key))
            continue;
        shared.jobs.push_back(job);
        waiting[at] = std::move(job);
    }
    shared.StartReader();
    auto pending = [&] {
        return std::any_of(waiting.begin(), waiting.end(), [](const auto& job) { return job && !job->done; });
    };
    // The bound counts from each read's start: a job queued behind readers
    // that are set aside meanwhile is started by the thread made for it.
    // The owner's stop is looked at a few times a second.
    for (;;)
    {
        shared.finished.wait_for(guard, std::chrono::milliseconds(100), [&] { return !pending(); });
        const bool stopping = shared.stopping && shared.stopping();
        std::vector<CWideString> setAside;
        bool left = false;
        for (size_t at = 0; at < waiting.size(); ++at)
        {
            const std::shared_ptr<Shared::Job> job = waiting[at];
            if (!job)
                continue;
            if (job->done)
            {
                returned[at] = true;
                waiting[at] = nullptr;
                continue;
            }
            if (job->started == Clock::time_point{})
            {
                if (stopping)
                {
                    // Not begun: taken back, and nothing to tell.
                    shared.jobs.erase(std::remove(shared.jobs.begin(), shared.jobs.end(), job), shared.jobs.end());
                    waiting[at] = nullptr;
                }
                else
                    left = true;
                continue;
            }
            const Clock::time_point moved =
                std::max(job->started, Clock::time_point(Clock::duration(job->step.load())));
            if (!stopping && Clock::now() - moved < kHangAfter)
            {
                left = true;
                continue;
            }
            job->setAside = true;
            --shared.counted;
            ++shared.unanswered[job->key];
            // Another reader takes the work queued meanwhile.
            shared.StartReader();
            setAside.push_back(job->folder);
            waiting[at] = nullptr;
        }
        if (!setAside.empty())
        {
            guard.unlock();
            for (const CWideString& folder : setAside)
                platform::ReportDiagnostic("Telu watcher",
                                           folder.ToUtf8() + ": does not answer; set aside, the rest goes on");
            guard.lock();
        }
        if (!left)
            return returned;
    }
}

}  // namespace telu
