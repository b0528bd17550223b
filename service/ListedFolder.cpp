#include "service/ListedFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/FileSystem.h"
#include "platform/LocalGroup.h"
#include "platform/Time.h"
#include "service/BoundedReads.h"
#include "service/ScanningUnit.h"

namespace telu {

namespace {

// An id no account has: the owner's class of a folder never lets the judge
// in, nor a group of the folder's other than the Local group.
constexpr uint32_t kNoAccount = 0xFFFFFFFEu;

// Takes the credentials of a member of the Local group alone on the
// calling thread: the raw calls change the calling thread's alone (the C
// library's wrappers change every thread's). 0, or the errno of the refusal.
int TakeGroupCredentials(const std::optional<gid_t>& group)
{
    if (::geteuid() != 0)
        return 0;
    const gid_t gid = group.value_or(kNoAccount);
    const gid_t groups[1] = {gid};
    if (::syscall(SYS_setgroups, group ? 1 : 0, groups) != 0)
        return errno;
    ::syscall(SYS_setfsgid, gid);
    ::syscall(SYS_setfsuid, kNoAccount);
    // The calls answer the previous id: asked again with an invalid one,
    // they say whether the change took.
    if (static_cast<uint32_t>(::syscall(SYS_setfsuid, -1)) != kNoAccount ||
        static_cast<uint32_t>(::syscall(SYS_setfsgid, -1)) != gid)
        return EPERM;
    return 0;
}

// A thread that holds the group's credentials and opens folders for one
// calling thread (each caller has its own, made at its first open and
// ended with it): a thread made for every open cost more than the open
// (a folder scan opens once, a copy that keeps modes three times), and an
// open that blocks (a hung mount) still holds its caller alone.
class GroupOpener
{
public:
    GroupOpener() : m_thread([this] { Serve(); }) {}
    ~GroupOpener()
    {
        // A forked child has no copy of the thread.
        if (m_process != ::getpid())
        {
            m_thread.detach();
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    // The descriptor, or -1 with the errno; `refused` when the credentials
    // could not be taken.
    int Open(const std::string& host, const std::optional<gid_t>& group, int& error, bool& refused)
    {
        if (m_process != ::getpid())
        {
            GroupOpener own;
            return own.Open(host, group, error, refused);
        }
        std::unique_lock<std::mutex> lock(m_lock);
        m_host = &host;
        m_group = group;
        m_asked = true;
        m_wake.notify_all();
        m_wake.wait(lock, [this] { return !m_asked; });
        error = m_error;
        refused = m_refused;
        return m_fd;
    }

private:
    void Serve()
    {
        // The credentials taken, and for which group.
        bool holding = false;
        std::optional<gid_t> held;
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;)
        {
            m_wake.wait(lock, [this] { return m_stop || m_asked; });
            if (m_stop)
                return;
            m_refused = false;
            m_fd = -1;
            m_error = 0;
            if (!holding || held != m_group)
            {
                // Taken again when the group's id changed (made or
                // replaced meanwhile).
                m_error = TakeGroupCredentials(m_group);
                m_refused = m_error != 0;
                holding = !m_refused;
                held = m_group;
            }
            if (!m_refused)
            {
                m_fd = ::open(m_host->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                m_error = m_fd < 0 ? errno : 0;
                // Listing is reading the names and looking at each: a
                // folder the group may read but not search (r without x)
                // shows names whose entries the group cannot stat, so it
                // counts as closed. A lookup of "." through it needs that
                // search right.
                struct stat st;
                if (m_fd >= 0 && ::fstatat(m_fd, ".", &st, 0) != 0)
                {
                    m_error = errno;
                    ::close(m_fd);
                    m_fd = -1;
                }
            }
            m_asked = false;
            m_wake.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_asked = false;
    bool m_stop = false;
    const std::string* m_host = nullptr;
    std::optional<gid_t> m_group;
    int m_fd = -1;
    int m_error = 0;
    bool m_refused = false;
    const pid_t m_process = ::getpid();
    std::thread m_thread;  // last: starts once the rest is made
};

// Opens a host folder to list it as a member of the Local group alone would:
// the descriptor, or -1 with the errno. A process that is not root opens it
// as itself (it lists no more than its own account may).
std::mutex g_openHookLock;
std::function<void(const std::string&)>& OpenHook()
{
    static auto* hook = new std::function<void(const std::string&)>;
    return *hook;
}

int OpenAsLocalGroup(const std::string& host, int& error)
{
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(g_openHookLock);
        hook = OpenHook();
    }
    if (hook)
        hook(host);
    const std::optional<gid_t> group = platform::LocalGroupId();
    thread_local GroupOpener opener;
    bool refused = false;
    const int fd = opener.Open(host, group, error, refused);
    if (fd < 0 && error == 0)
        error = EPERM;
    // Nothing is judged open then (a user namespace that maps root alone,
    // say): said once.
    static std::once_flag said;
    if (refused)
        std::call_once(said, [&] {
            ReportWatcherEvent("no folder is catalogued: the service cannot take the credentials of an account of the "
                               "group " + platform::LocalGroupName() + " (error " + std::to_string(error) +
                               "), with which it judges what a member may list");
        });
    return fd;
}

}  // namespace

void SetGroupOpenHook(std::function<void(const std::string& hostFolder)> hook)
{
    std::lock_guard<std::mutex> lock(g_openHookLock);
    OpenHook() = std::move(hook);
}

CListedFolder::CListedFolder(const CWideString& folder)
{
    platform::HostPath host;
    if (platform::ResolveWindowsPath(folder, host) != 0)
        return;
    m_host = host.path;
    while (m_host.size() > 1 && m_host.back() == '/')
        m_host.pop_back();
    int error = 0;
    m_fd = OpenAsLocalGroup(m_host, error);
    if (m_fd >= 0)
        m_state = EListing::eListed;
    else if (error == EACCES || error == EPERM)
        m_state = EListing::eClosed;
}

CListedFolder::~CListedFolder()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

CListedFolder::Entry CListedFolder::LookExactly(const std::string& hostName) const
{
    Entry entry;
    struct stat st;
    if (m_fd < 0 || ::fstatat(m_fd, hostName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return entry;
    entry.found = true;
    entry.folder = S_ISDIR(st.st_mode);
    entry.link = S_ISLNK(st.st_mode);
    entry.time = platform::FileTimeFromTimespec(st.st_mtim);
    return entry;
}

CListedFolder::Entry CListedFolder::Look(std::string_view hostName) const
{
    const Entry exact = LookExactly(std::string(hostName));
    if (exact.found || m_fd < 0)
        return exact;
    const CWideString wanted = CWideString::FromUtf8(std::string(hostName));
    if (!m_names)
        m_names = Names();
    for (const std::string& name : *m_names)
    {
        // A name that is no UTF-8 has no text to compare.
        const CWideString text = CWideString::FromUtf8(name);
        if (text.CompareNoCase(wanted) == 0 && text.ToUtf8() == name)
            return LookExactly(name);
    }
    return exact;
}

std::vector<std::string> CListedFolder::Names() const
{
    std::vector<std::string> names;
    const int fd = m_fd >= 0 ? ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0) : -1;
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr)
    {
        if (fd >= 0)
            ::close(fd);
        return names;
    }
    // The copy shares the read position: from the start on every call.
    ::rewinddir(dir);
    while (const struct dirent* entry = ::readdir(dir))
    {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

std::vector<std::pair<std::string, CListedFolder::Entry>> CListedFolder::Entries() const
{
    std::vector<std::pair<std::string, Entry>> entries;
    const int fd = m_fd >= 0 ? ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0) : -1;
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr)
    {
        if (fd >= 0)
            ::close(fd);
        return entries;
    }
    ::rewinddir(dir);
    std::vector<size_t> others;
    while (const struct dirent* entry = ::readdir(dir))
    {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        Entry folder;
        if (entry->d_type == DT_DIR)
        {
            folder.found = true;
            folder.folder = true;
        }
        else
            others.push_back(entries.size());
        entries.emplace_back(std::string(name), folder);
        if (entries.size() % 256 == 0)
            CBoundedReads::Progress();
    }
    ::closedir(dir);
    for (size_t at : others)
    {
        entries[at].second = LookExactly(entries[at].first);
        CBoundedReads::Progress();
    }
    return entries;
}

bool ScanReaches(const CWideString& outer, const CWideString& inner)
{
    if (CListedFolder(outer).State() == EListing::eClosed)
        return false;
    for (int at = inner.Find(u'\\', outer.GetLength()); at >= 0 && at + 1 < inner.GetLength();
         at = inner.Find(u'\\', at + 1))
        if (CListedFolder(inner.Left(at + 1)).State() == EListing::eClosed)
            return false;
    return true;
}

CWideString HoldingFolder(const CWideString& path)
{
    CWideString text(path);
    while (text.GetLength() > 0 && text.EndsWith(u"\\"))
        text = text.Left(text.GetLength() - 1);
    const int slash = text.ReverseFind(u'\\');
    return slash < 0 ? CWideString() : text.Left(slash + 1);
}

}  // namespace telu
