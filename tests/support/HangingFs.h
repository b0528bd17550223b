#pragma once
// A small read-only file system a test serves itself through /dev/fuse, whose
// answers it can stop: what a network or FUSE mount whose server went away
// does to every call that reaches it (a stat, a listing, an open), which then
// waits until the mount answers again or is torn down. Attributes and names
// are never cached, so every such call asks the file system.
//
// Mounting needs root and a kernel with FUSE; where either is missing,
// Unavailable() says why and the test skips with that reason.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace telu::test {

class HangingFs
{
public:
    // Why no such file system can be mounted here; empty when one can.
    static std::string Unavailable();

    // Mounts an empty file system at `mountPoint` (made when missing), open
    // to every account. Throws std::runtime_error when it cannot.
    explicit HangingFs(std::string mountPoint);
    // Ends the processes HoldOpen() started, ends every call still waiting
    // on the file system (each gets an error) and unmounts.
    ~HangingFs();
    HangingFs(const HangingFs&) = delete;
    HangingFs& operator=(const HangingFs&) = delete;

    // "a/b": the folders on the way are made too.
    void AddFolder(const std::string& rel);
    void AddFile(const std::string& rel, std::string content = {});

    // From now on no call is answered; each waits until Resume() or the
    // destructor. The waiting calls are still the kernel's, never handed to
    // this process: a caller that is killed meanwhile gives its call up.
    void Stall();
    // Answers the calls held meanwhile, and the rest as they come.
    void Resume();
    // The calls waiting for an answer now.
    std::size_t Waiting() const;

    // A child process that holds `rel` open (read-only) until the destructor
    // or Release() ends it; it holds nothing else of this process. Throws
    // when the file cannot be opened.
    pid_t HoldOpen(const std::string& rel);
    void Release(pid_t holder);

    const std::string& Path() const { return m_path; }

private:
    struct Node
    {
        std::uint64_t id = 0;
        bool folder = false;
        std::string content;
        std::map<std::string, std::uint64_t> children;
    };

    void Teardown();
    std::uint64_t MakePath(const std::string& rel, bool lastIsFolder);
    void Serve();
    void Answer(const std::vector<char>& request);
    void Reply(std::uint64_t unique, int error, const void* body, std::size_t size);
    void Attributes(const Node& node, void* fuseAttr) const;

    std::string m_path;
    std::string m_control;  // the connection's folder under fusectl
    int m_device = -1;
    int m_wake[2] = {-1, -1};
    bool m_mounted = false;
    std::thread m_server;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::uint64_t, Node> m_nodes;
    std::uint64_t m_nextId = 2;
    bool m_stalled = false;
    bool m_stopping = false;
    bool m_initialised = false;
    std::vector<pid_t> m_holders;
};

// Resumes a stalled file system once `limit` has passed, so that a look or
// a command that waits for it fails its test instead of holding it for good.
class ResumeWatchdog
{
public:
    ResumeWatchdog(HangingFs& fs, std::chrono::seconds limit)
        : m_thread([this, &fs, limit] {
              const auto until = std::chrono::steady_clock::now() + limit;
              while (!m_done && std::chrono::steady_clock::now() < until)
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              if (!m_done)
                  fs.Resume();
          })
    {
    }
    ~ResumeWatchdog()
    {
        m_done = true;
        m_thread.join();
    }
    ResumeWatchdog(const ResumeWatchdog&) = delete;
    ResumeWatchdog& operator=(const ResumeWatchdog&) = delete;

private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

}  // namespace telu::test
