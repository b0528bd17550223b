#include "tests/support/HangingFs.h"

#include <linux/fuse.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace telu::test {

namespace {

// Big enough for any request the kernel sends with the write size we ask
// for below.
constexpr std::size_t kRequestBuffer = 64 * 1024 + 4096;
constexpr std::uint32_t kMaxWrite = 64 * 1024;

std::runtime_error Failure(const std::string& what, int error)
{
    return std::runtime_error(what + ": " + std::strerror(error));
}

std::vector<std::string> Split(const std::string& rel)
{
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= rel.size())
    {
        std::size_t end = rel.find('/', start);
        if (end == std::string::npos)
            end = rel.size();
        if (end > start)
            names.push_back(rel.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// Where the kernel shows each connection's waiting calls and its switch to
// end them all.
constexpr const char* kControl = "/sys/fs/fuse/connections";

bool ControlMounted()
{
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line))
        if (line.find(std::string(" ") + kControl + " fusectl ") != std::string::npos)
            return true;
    return ::mount("fusectl", kControl, "fusectl", 0, nullptr) == 0 || errno == EBUSY;
}

}  // namespace

std::string HangingFs::Unavailable()
{
    if (::geteuid() != 0)
        return "mounting a FUSE file system needs root";
    std::ifstream filesystems("/proc/filesystems");
    std::string line;
    bool known = false;
    while (std::getline(filesystems, line))
        if (line.size() >= 5 && line.compare(line.size() - 5, 5, "\tfuse") == 0)
            known = true;
    if (!known)
        return "the kernel has no FUSE file system (/proc/filesystems)";
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    ::close(fd);
    if (!ControlMounted())
        return std::string("the FUSE control file system cannot be mounted at ") + kControl + ": " +
               std::strerror(errno);
    return {};
}

HangingFs::HangingFs(std::string mountPoint) : m_path(std::move(mountPoint))
{
    Node root;
    root.id = FUSE_ROOT_ID;
    root.folder = true;
    m_nodes[FUSE_ROOT_ID] = root;

    if (!ControlMounted())
        throw Failure(std::string("mount the FUSE control file system at ") + kControl, errno);
    ::mkdir(m_path.c_str(), 0755);
    m_device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (m_device < 0)
        throw Failure("open /dev/fuse", errno);
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        const int error = errno;
        ::close(m_device);
        throw Failure("pipe", error);
    }
    const std::string options = "fd=" + std::to_string(m_device) +
                                ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (::mount("hangingfs", m_path.c_str(), "fuse.hangingfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    {
        const int error = errno;
        ::close(m_device);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
        throw Failure("mount at " + m_path, error);
    }
    m_mounted = true;
    m_server = std::thread([this] { Serve(); });

    // The kernel's first request: until it is answered every call waits, so
    // a Stall() right after this would also hold the hand-shake.
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_initialised; }))
    {
        lock.unlock();
        Teardown();
        throw std::runtime_error("the kernel never opened the FUSE connection at " + m_path);
    }
    lock.unlock();
    struct stat st {};
    if (::stat(m_path.c_str(), &st) != 0)
    {
        const int error = errno;
        Teardown();
        throw Failure("stat " + m_path, error);
    }
    // The connection is named by the kernel's number of the mount's device.
    m_control = std::string(kControl) + "/" +
                std::to_string((static_cast<unsigned long>(major(st.st_dev)) << 20) | minor(st.st_dev));
}

HangingFs::~HangingFs()
{
    Teardown();
}

void HangingFs::Teardown()
{
    // Ending the connection through its control file ends every call still
    // waiting on it with an error, whoever else keeps a copy of the
    // connection's descriptor; closing the descriptor does so only when it is
    // the last one.
    if (!m_control.empty())
        std::ofstream(m_control + "/abort") << "1";
    std::vector<pid_t> holders;
    {
        std::lock_guard lock(m_mutex);
        holders.swap(m_holders);
    }
    for (pid_t holder : holders)
        ::kill(holder, SIGKILL);
    if (m_server.joinable())
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        const char byte = 0;
        (void)!::write(m_wake[1], &byte, 1);
        m_server.join();
    }
    if (m_device >= 0)
        ::close(m_device);
    m_device = -1;
    if (m_mounted)
        ::umount2(m_path.c_str(), MNT_DETACH);
    m_mounted = false;
    // A holder's exit closes its file, which asks the file system; only now
    // that the connection is gone does that end.
    for (pid_t holder : holders)
        ::waitpid(holder, nullptr, 0);
    for (int& fd : m_wake)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

std::uint64_t HangingFs::MakePath(const std::string& rel, bool lastIsFolder)
{
    const std::vector<std::string> names = Split(rel);
    if (names.empty())
        throw std::invalid_argument("an empty path in the hanging file system");
    std::lock_guard lock(m_mutex);
    std::uint64_t parent = FUSE_ROOT_ID;
    for (std::size_t i = 0; i < names.size(); ++i)
    {
        const bool folder = i + 1 < names.size() || lastIsFolder;
        auto& children = m_nodes[parent].children;
        auto found = children.find(names[i]);
        if (found == children.end())
        {
            Node node;
            node.id = m_nextId++;
            node.folder = folder;
            children[names[i]] = node.id;
            m_nodes[node.id] = node;
            parent = node.id;
        }
        else
        {
            if (m_nodes[found->second].folder != folder)
                throw std::invalid_argument(rel + ": a file and a folder at one name");
            parent = found->second;
        }
    }
    return parent;
}

void HangingFs::AddFolder(const std::string& rel)
{
    MakePath(rel, true);
}

void HangingFs::AddFile(const std::string& rel, std::string content)
{
    const std::uint64_t id = MakePath(rel, false);
    std::lock_guard lock(m_mutex);
    m_nodes[id].content = std::move(content);
}

void HangingFs::Stall()
{
    {
        std::lock_guard lock(m_mutex);
        m_stalled = true;
    }
    const char byte = 0;
    (void)!::write(m_wake[1], &byte, 1);
}

void HangingFs::Resume()
{
    {
        std::lock_guard lock(m_mutex);
        m_stalled = false;
    }
    const char byte = 0;
    (void)!::write(m_wake[1], &byte, 1);
}

std::size_t HangingFs::Waiting() const
{
    std::ifstream waiting(m_control + "/waiting");
    std::size_t count = 0;
    waiting >> count;
    return count;
}

pid_t HangingFs::HoldOpen(const std::string& rel)
{
    const std::string path = m_path + "/" + rel;
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        throw Failure("pipe", errno);
    const pid_t child = ::fork();
    if (child < 0)
    {
        const int error = errno;
        ::close(ready[0]);
        ::close(ready[1]);
        throw Failure("fork", error);
    }
    if (child == 0)
    {
        // Only what is safe after a fork of a threaded process. The
        // connection's descriptor is closed so that this child never keeps
        // the file system alive past the destructor.
        ::close(m_device);
        ::close(ready[0]);
        const int fd = ::open(path.c_str(), O_RDONLY);
        const char answer = fd >= 0 ? 1 : 0;
        (void)!::write(ready[1], &answer, 1);
        if (fd < 0)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    pollfd wait{ready[0], POLLIN, 0};
    const bool answered = ::poll(&wait, 1, 30000) == 1 && ::read(ready[0], &answer, 1) == 1;
    ::close(ready[0]);
    if (!answered || answer != 1)
    {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        throw std::runtime_error("a child could not hold " + path + " open");
    }
    std::lock_guard lock(m_mutex);
    m_holders.push_back(child);
    return child;
}

void HangingFs::Release(pid_t holder)
{
    {
        std::lock_guard lock(m_mutex);
        auto found = std::find(m_holders.begin(), m_holders.end(), holder);
        if (found == m_holders.end())
            return;
        m_holders.erase(found);
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
}

void HangingFs::Serve()
{
    std::vector<char> buffer(kRequestBuffer);
    for (;;)
    {
        bool stalled = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            stalled = m_stalled;
        }
        // A stalled file system reads nothing: a request the kernel has not
        // handed over yet can still be given up by a caller that is killed,
        // while one read by a server that never answers holds its caller
        // (and, were it this process, its exit) until the connection ends.
        pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {stalled ? -1 : m_device, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents != 0)
        {
            char drain[64];
            while (::read(m_wake[0], drain, sizeof drain) > 0)
            {
            }
            continue;
        }
        if (fds[1].revents == 0)
            continue;
        const ssize_t got = ::read(m_device, buffer.data(), buffer.size());
        if (got < 0)
        {
            // EAGAIN: another request's turn; ENOENT: the request was
            // interrupted before it was read; ENODEV: the file system is gone.
            if (errno == ENODEV)
                return;
            continue;
        }
        if (static_cast<std::size_t>(got) < sizeof(fuse_in_header))
            continue;
        const std::vector<char> request(buffer.begin(), buffer.begin() + got);
        const auto* header = reinterpret_cast<const fuse_in_header*>(request.data());
        // Neither is answered: the kernel expects no reply.
        if (header->opcode == FUSE_FORGET || header->opcode == FUSE_BATCH_FORGET ||
            header->opcode == FUSE_INTERRUPT)
            continue;
        Answer(request);
    }
}

void HangingFs::Reply(std::uint64_t unique, int error, const void* body, std::size_t size)
{
    std::vector<char> out(sizeof(fuse_out_header) + (error == 0 ? size : 0));
    auto* header = reinterpret_cast<fuse_out_header*>(out.data());
    header->len = static_cast<std::uint32_t>(out.size());
    header->error = -error;
    header->unique = unique;
    if (error == 0 && size > 0)
        std::memcpy(out.data() + sizeof(fuse_out_header), body, size);
    // A caller interrupted meanwhile makes the kernel refuse the reply: it
    // has nobody to give it to.
    (void)!::write(m_device, out.data(), out.size());
}

void HangingFs::Attributes(const Node& node, void* fuseAttr) const
{
    auto* attr = static_cast<fuse_attr*>(fuseAttr);
    std::memset(attr, 0, sizeof *attr);
    attr->ino = node.id;
    attr->mode = node.folder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    attr->nlink = node.folder ? 2 : 1;
    attr->size = node.content.size();
    attr->blocks = (node.content.size() + 511) / 512;
    attr->blksize = 4096;
    attr->atime = attr->mtime = attr->ctime = 1700000000;
}

void HangingFs::Answer(const std::vector<char>& request)
{
    const auto* header = reinterpret_cast<const fuse_in_header*>(request.data());
    const char* in = request.data() + sizeof(fuse_in_header);
    const std::size_t inSize = request.size() - sizeof(fuse_in_header);
    const std::uint64_t unique = header->unique;

    switch (header->opcode)
    {
    case FUSE_INIT: {
        fuse_init_in init{};
        std::memcpy(&init, in, std::min(inSize, sizeof init));
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
        out.max_readahead = init.max_readahead;
        out.max_write = kMaxWrite;
        out.max_background = 16;
        out.congestion_threshold = 12;
        out.time_gran = 1;
        Reply(unique, 0, &out, out.minor >= 23 ? sizeof out : FUSE_COMPAT_22_INIT_OUT_SIZE);
        std::lock_guard lock(m_mutex);
        m_initialised = true;
        m_changed.notify_all();
        return;
    }
    case FUSE_LOOKUP: {
        const std::string name(in, strnlen(in, inSize));
        fuse_entry_out out{};
        {
            std::lock_guard lock(m_mutex);
            auto parent = m_nodes.find(header->nodeid);
            if (parent == m_nodes.end() || !parent->second.folder)
                return Reply(unique, ENOTDIR, nullptr, 0);
            auto child = parent->second.children.find(name);
            if (child == parent->second.children.end())
                return Reply(unique, ENOENT, nullptr, 0);
            const Node& node = m_nodes.at(child->second);
            out.nodeid = node.id;
            out.generation = 1;
            Attributes(node, &out.attr);
        }
        return Reply(unique, 0, &out, sizeof out);
    }
    case FUSE_GETATTR: {
        fuse_attr_out out{};
        {
            std::lock_guard lock(m_mutex);
            auto node = m_nodes.find(header->nodeid);
            if (node == m_nodes.end())
                return Reply(unique, ENOENT, nullptr, 0);
            Attributes(node->second, &out.attr);
        }
        return Reply(unique, 0, &out, sizeof out);
    }
    case FUSE_OPEN:
    case FUSE_OPENDIR: {
        fuse_open_in open{};
        std::memcpy(&open, in, std::min(inSize, sizeof open));
        if ((open.flags & O_ACCMODE) != O_RDONLY)
            return Reply(unique, EROFS, nullptr, 0);
        fuse_open_out out{};
        out.fh = header->nodeid;
        return Reply(unique, 0, &out, sizeof out);
    }
    case FUSE_READ: {
        fuse_read_in read{};
        std::memcpy(&read, in, std::min(inSize, sizeof read));
        std::string data;
        {
            std::lock_guard lock(m_mutex);
            auto node = m_nodes.find(header->nodeid);
            if (node == m_nodes.end())
                return Reply(unique, ENOENT, nullptr, 0);
            const std::string& content = node->second.content;
            if (read.offset < content.size())
                data = content.substr(read.offset, read.size);
        }
        return Reply(unique, 0, data.data(), data.size());
    }
    case FUSE_READDIR: {
        fuse_read_in read{};
        std::memcpy(&read, in, std::min(inSize, sizeof read));
        std::vector<char> out;
        {
            std::lock_guard lock(m_mutex);
            auto node = m_nodes.find(header->nodeid);
            if (node == m_nodes.end() || !node->second.folder)
                return Reply(unique, ENOTDIR, nullptr, 0);
            std::uint64_t index = 0;
            for (const auto& [name, id] : node->second.children)
            {
                ++index;
                if (index <= read.offset)
                    continue;
                const std::size_t size = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size());
                if (out.size() + size > read.size)
                    break;
                const std::size_t at = out.size();
                out.resize(at + size, 0);
                auto* entry = reinterpret_cast<fuse_dirent*>(out.data() + at);
                entry->ino = id;
                entry->off = index;
                entry->namelen = static_cast<std::uint32_t>(name.size());
                entry->type = m_nodes.at(id).folder ? DT_DIR : DT_REG;
                std::memcpy(out.data() + at + FUSE_NAME_OFFSET, name.data(), name.size());
            }
        }
        return Reply(unique, 0, out.data(), out.size());
    }
    case FUSE_STATFS: {
        fuse_statfs_out out{};
        out.st.bsize = 4096;
        out.st.frsize = 4096;
        out.st.namelen = 255;
        return Reply(unique, 0, &out, sizeof out);
    }
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
    case FUSE_FLUSH:
    case FUSE_FSYNC:
    case FUSE_FSYNCDIR:
        return Reply(unique, 0, nullptr, 0);
    case FUSE_DESTROY:
        return Reply(unique, 0, nullptr, 0);
    case FUSE_WRITE:
    case FUSE_SETATTR:
    case FUSE_MKNOD:
    case FUSE_MKDIR:
    case FUSE_CREATE:
    case FUSE_UNLINK:
    case FUSE_RMDIR:
    case FUSE_RENAME:
    case FUSE_RENAME2:
    case FUSE_LINK:
    case FUSE_SYMLINK:
    case FUSE_SETXATTR:
    case FUSE_REMOVEXATTR:
        return Reply(unique, EROFS, nullptr, 0);
    default:
        // GETXATTR, ACCESS and the rest: the kernel then stops asking.
        return Reply(unique, ENOSYS, nullptr, 0);
    }
}

}  // namespace telu::test
