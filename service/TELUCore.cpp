#include "service/TELUCore.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "system/ModulePath.h"
#include "system/Process.h"
#include "system/Security.h"
#include "foundation/Path.h"
#include "platform/CommandBound.h"
#include "platform/Diagnostics.h"
#include "platform/FileSystem.h"
#include "platform/Holders.h"
#include "platform/LocalGroup.h"
#include "platform/Processes.h"
#include "platform/Registry.h"
#include "platform/Security.h"
#include "platform/ServerFolder.h"
#include "platform/SpecialFolders.h"
#include "platform/StateRoot.h"
#include "platform/Win32Error.h"
#include "qzdba/FlatFunctions.h"
#include "qzdba/connection/CatalogueKeeper.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/DBLocation.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/qzdba_telu.h"
#include "service/CatalogueHealth.h"
#include "service/Conversion.h"
#include "service/LoginFailure.h"
#include "service/QzTELU.h"
#include "service/ServiceModule.h"

extern char** environ;

namespace telu {

int32_t g_LogLevel = -1;

using QzOSAL::QzPath;

namespace {

constexpr char16_t kServiceLog[] = u"qzdba_service.log";
constexpr char16_t kClientLog[] = u"qzdba.log";
constexpr char16_t kNotConvertedName[] = u"NotConvertedDB15.FDB";
constexpr int32_t kOlderODS = 10;
// How long a shutdown waits for the stopping service's process to end
// before it is terminated with the other instances.
constexpr std::chrono::milliseconds kServiceStopWait{20000};
// How long a typed shutdown waits quietly before it says that it waits.
constexpr std::chrono::milliseconds kShutdownPatience{2000};
// How long a process of this root has to close before it is killed.
constexpr std::chrono::milliseconds kCloseGrace{5000};
// How long a killed service may take to end, outside a command's bound.
constexpr std::chrono::milliseconds kKilledEnd{2000};

// One of the shutdown's waits. The tests' environment caps each of them
// (TELU_SHUTDOWN_WAIT_MS), so that a service that never answers is ended
// in moments instead of a minute.
std::chrono::milliseconds ShutdownWait(std::chrono::milliseconds real)
{
    const char* cap = std::getenv("TELU_SHUTDOWN_WAIT_MS");
    char* end = nullptr;
    const unsigned long value = cap != nullptr ? std::strtoul(cap, &end, 10) : 0;
    if (cap == nullptr || *cap == '\0' || *end != '\0')
        return real;
    return std::min(real, std::chrono::milliseconds(value));
}

CWideString Hex(int32_t code)
{
    CWideString text;
    text.Format(u"0x%08X", static_cast<uint32_t>(code));
    return text;
}

// A typed run says on standard error when a service that does not answer
// keeps it waiting, and when it had to end it: a silent minute reads as a
// hang. `keyword` is null for runs nobody typed (nothing is said then).
class ServiceStopNotice
{
public:
    ServiceStopNotice(const char* keyword, uint32_t pid) : m_keyword(keyword)
    {
        if (m_keyword == nullptr)
            return;
        // Named while it runs: once ended, what it ran cannot be read.
        m_service = platform::ProcessHolder(pid).Text();
        m_thread = std::thread([this] {
            std::unique_lock lock(m_mutex);
            if (m_ended.wait_for(lock, ShutdownWait(kShutdownPatience), [this] { return m_waited; }))
                return;
            // The stop's own waits, within what is left of the command's
            // bound: in whole seconds.
            const int64_t left =
                platform::CommandTimeLeft(ShutdownWait(platform::ServiceManager::Options().controlTimeout) +
                                          ShutdownWait(kServiceStopWait))
                    .count();
            std::fprintf(stderr,
                         "telu: %s: the service, %s, has not stopped yet: waiting for it, up to %lld s, before it is "
                         "ended\n",
                         m_keyword, m_service.c_str(), static_cast<long long>((left + 999) / 1000));
        });
    }
    ~ServiceStopNotice() { Waited(); }
    ServiceStopNotice(const ServiceStopNotice&) = delete;
    ServiceStopNotice& operator=(const ServiceStopNotice&) = delete;

    // The wait is over: nothing more is said of it.
    void Waited()
    {
        {
            std::lock_guard lock(m_mutex);
            m_waited = true;
        }
        m_ended.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    // Said once the service that did not stop when asked was ended, or
    // killed and not seen to end within the command's wait.
    void Ended(bool seen = true) const
    {
        if (m_keyword != nullptr)
            std::fprintf(stderr, "telu: %s: the service, %s, did not stop when asked: %s\n", m_keyword,
                         m_service.c_str(),
                         seen ? "it was ended" : "it was killed and had not ended when the command's wait ran out");
    }

private:
    const char* m_keyword;
    std::string m_service;
    std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_waited = false;
    std::thread m_thread;
};

// Runs `body` (which stops the service) with the service manager's wait for
// the stop as long as the shutdown's waits allow (see ShutdownWait), within
// what is left of a typed command's bound (never 0: a socket's time-out of 0
// waits for ever).
template <class Body>
void WithShutdownStopWait(Body body)
{
    platform::ServiceManager::Options options;
    options.controlTimeout = std::max(qzdba::CCatalogueKeeper::WaitLeft(ShutdownWait(options.controlTimeout)),
                                      std::chrono::milliseconds(1));
    platform::ServiceManager manager(options);
    const bool shortened = options.controlTimeout < platform::ServiceManager::Options().controlTimeout;
    platform::IServiceControl* const previous = shortened ? platform::SetServiceControl(&manager) : nullptr;
    body();
    if (shortened)
        platform::SetServiceControl(previous);
}

// The keyword of a run mode typed on the command line.
const char* RunModeKeyword(int32_t mode)
{
    switch (mode)
    {
    case eRunRegister:
        return "-register";
    case eRunUnregister:
        return "-unregister";
    case eRunPreUpdate:
    case eRunCloseParent:
        return "-preupdate";
    case eRunWatchDirChanged:
        return "-watchdirchanged";
    case eRunShutdown:
        return "-shutdowntelu";
    case eRunConvert:
        return "-convert";
    case eRunCommitConvert:
        return "-CommitConvert";
    case eRunRollbackConvert:
        return "-RollbackConvert";
    default:
        return nullptr;
    }
}

// Why the state root cannot hold anything of the program (a file, say), or
// nothing when it can (a root that is not there yet is made).
std::string StateRootProblem()
{
    const std::string root = platform::StateRoot();
    struct stat st {};
    if (::stat(root.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? std::string() : "the state root " + root + " is not a folder";
    if (errno == ENOENT)
        return std::string();
    return "the state root " + root + " cannot be used: " + std::strerror(errno);
}

// The text of a Win32 error met while the state is made: a full disk is
// said as such, whatever step met it.
std::string StateErrorText(uint32_t error)
{
    switch (error)
    {
    case platform::ERROR_DISK_FULL:
        return "the disk is full";
    case platform::ERROR_WRITE_PROTECT:
        return "the file system is read-only (error " + std::to_string(error) + ")";
    case platform::ERROR_PATH_NOT_FOUND:
        return "a file stands where a folder belongs (error " + std::to_string(error) + ")";
    default:
        return "error " + std::to_string(error);
    }
}

// Runs `step` with the platform's lines held back: when it fails (false)
// they are its reason, given back as one text for the command's one line;
// else, or when they refused the state root (the line that ends the
// command), they are said as they would have been.
std::string HoldingPlatformLines(const std::function<bool()>& step, bool& succeeded)
{
    std::vector<std::string> lines;
    platform::DiagnosticSink previous =
        platform::SetDiagnosticSink([&lines](const std::string& line) { lines.push_back(line); });
    succeeded = step();
    platform::SetDiagnosticSink(previous);
    const bool pass = succeeded || platform::RefusedStateRoot();
    std::string held;
    for (const std::string& line : lines)
    {
        if (!pass)
        {
            held += (held.empty() ? "" : "; ") + line;
            continue;
        }
        const size_t colon = line.find(": ");
        platform::ReportDiagnostic(line.substr(0, colon), colon == std::string::npos ? "" : line.substr(colon + 2));
    }
    return held;
}

// The state's ProgramData (the base of the catalogue's folder and of the
// configuration folder), made when missing: empty, or why it cannot be.
std::string ProgramDataProblem()
{
    uint32_t error = 0;
    bool made = false;
    const std::string held = HoldingPlatformLines(
        [&error] {
            std::string host;
            error = platform::GetSpecialFolderHostPath(platform::kFolderCommonAppData, true, host);
            return error == 0;
        },
        made);
    if (made)
        return std::string();
    if (const std::optional<std::string> refused = platform::RefusedStateRoot())
        return *refused;
    // A refusal names what stood there; any other failure its cause.
    if (!held.empty())
        return held;
    return "the folder " + platform::StatePath("ProgramData") + " cannot be made: " + StateErrorText(error);
}

// The state root reached through the walk that judges it, made when missing
// and `make`: true, or false once it was refused, the refusal said in one
// line (the walk's, unless said before).
bool OpenStateRoot(bool make)
{
    if (platform::RefusedStateRoot())
        return false;  // said when it was met
    const std::string root = platform::StateRoot();
    uint32_t error = 0;
    bool opened = false;
    const std::string held = HoldingPlatformLines(
        [&] {
            struct stat st {};
            if (make && ::lstat(root.c_str(), &st) != 0 && errno == ENOENT)
            {
                error = platform::EnsurePrivateFolder(root, 0755);
                return error == 0;
            }
            int fd = -1;
            error = platform::OpenStateFolder(root, fd);
            if (fd >= 0)
                ::close(fd);
            // A root not made yet is made by -register alone.
            return error == 0 || error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND;
        },
        opened);
    if (opened)
        return true;
    if (platform::RefusedStateRoot())
        return false;  // the walk's line is said
    std::string line = !held.empty() ? held
                                     : "the state root " + root + " could not be " + (make ? "made: " : "opened: ") +
                                           StateErrorText(error);
    line = "telu: " + line + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return false;
}

// Whether the state root was refused since the command began (a folder of
// it met a plant): the command ends there, the walk's line said.
bool StateRootRefusedSince() { return platform::RefusedStateRoot().has_value(); }

int32_t ReadLogLevel()
{
    platform::RegKey key;
    uint32_t level = 0;
    if (platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(kTeluKey), platform::KEY_READ, key) != 0 ||
        key.GetDword(u"LogLevel", level) != 0)
        return -1;
    return static_cast<int32_t>(level);
}

// The C conversion "%i" on the start of a text: 1 when a number was read,
// 0 when the text holds something else, -1 when it is empty or blank.
int ScanInteger(const char16_t* text, int32_t& value)
{
    const std::string narrow = CWideString(text).ToUtf8();
    const char* p = narrow.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
        ++p;
    if (*p == 0)
        return -1;
    char* end = nullptr;
    const long number = std::strtol(p, &end, 0);
    if (end == p)
        return 0;
    value = static_cast<int32_t>(number);
    return 1;
}

// The folder of a Windows file path with its trailing backslash.
CWideString FolderOf(const CWideString& path)
{
    const int slash = path.ReverseFind(u'\\');
    return slash < 0 ? CWideString() : path.Left(slash + 1);
}

std::string HostPathOf(const CWideString& windowsPath)
{
    platform::HostPath host;
    if (platform::ResolveWindowsPath(windowsPath, host) != 0)
        return std::string();
    return host.path;
}

bool FileExists(const CWideString& windowsPath)
{
    const uint32_t attributes = platform::GetFileAttributes(windowsPath);
    return attributes != platform::INVALID_FILE_ATTRIBUTES && (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Whether the service is registered under this root.
bool ServiceRegistered()
{
    platform::ServiceStatus status;
    return platform::ServiceControl().QueryStatus(kServiceName, status) != platform::ERROR_SERVICE_DOES_NOT_EXIST;
}

// Whether the catalogue's folder the configuration records holds a
// catalogue to convert, or the old one a conversion keeps. Looked up only:
// the library's lookup would make the folder of a root removed.
bool CatalogueToConvert()
{
    platform::RegKey config;
    CWideString location;
    if (platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(qzdba::kConfigKey), platform::KEY_READ,
                               config) != 0 ||
        config.GetString(u"DBLocation", location) != 0)
        return false;
    location = qzdba::ExpandEnvironmentText(location);
    location.TrimRight(u"\\/");
    // An older build recorded the host's path.
    const std::string folder = !location.IsEmpty() && location[0] == u'/' ? location.ToUtf8() : HostPathOf(location);
    struct stat st{};
    return !folder.empty() &&
           (::stat((folder + "/" + CWideString(qzdba::kDatabaseFileName).ToUtf8()).c_str(), &st) == 0 ||
            ::stat((folder + "/" + CWideString(qzdba::kConversionKeptOldFileName).ToUtf8()).c_str(), &st) == 0);
}

// The catalogue's keeper, held from before a command judges the catalogue
// until its last rename; none while the catalogue's place is not known.
std::unique_ptr<qzdba::CCatalogueKeeper> KeepCatalogue()
{
    QzPath path;
    if (qzdba::QZDBGetDatabaseFilePath(path) < 0)
        return nullptr;
    return std::make_unique<qzdba::CCatalogueKeeper>(path.GetPath());
}

// Each start names the catalogues kept aside under numbered names in the
// catalogue's folder and the room they take.
void ReportNumberedCopies(CServiceModule& module)
{
    QzPath path;
    if (qzdba::QZDBGetDatabaseFilePath(path) < 0)
        return;
    const CWideString text = qzdba::CCatalogueKeeper::NumberedCopies(path.GetPath());
    if (!text.IsEmpty())
        module.LogEvent(text, platform::EVENTLOG_WARNING_TYPE);
}

// Whether the refusal just met (32) is for a file the database server
// holds (one of `paths`, looked at now): only then does stopping the server
// let it go.
bool HeldByTheServer(std::initializer_list<CWideString> paths)
{
    return platform::GetLastError() == platform::ERROR_SHARING_VIOLATION &&
           qzdba::HeldByDatabaseServer(qzdba::HolderOf(paths));
}

// Why a move of one of `paths` just failed, for its event line and the
// command's own line: the error, and for a file in use who holds it.
CWideString MoveFailureText(uint32_t error, std::initializer_list<CWideString> paths)
{
    CWideString text = qzdba::Decimal(static_cast<int64_t>(error));
    if (error == platform::ERROR_SHARING_VIOLATION)
        text += u": " + qzdba::HeldOpenText(qzdba::HolderOf(paths));
    return text;
}

// Moves a database file, the one found at `from` when the move begins; a
// file the server still holds open (Linux would rename it under the
// server) is moved once the server has been stopped. Never over a file.
// `failure` gets the event line of a move that failed.
bool MoveDatabaseFile(CServiceModule& module, qzdba::CCatalogueKeeper& keeper, const CWideString& from,
                      const CWideString& to, CWideString* failure = nullptr)
{
    bool moved = keeper.MoveAsFound(from, to);
    if (!moved && HeldByTheServer({from}))
    {
        qzdba::CDBAccessMap::LogoutGlobalMap();
        qzdba::QZDBShutdownServer();
        moved = keeper.MoveAsFound(from, to);
    }
    if (!moved)
    {
        const uint32_t error = platform::GetLastError();
        const CWideString text = u"Renaming " + CWideString::FromUtf8(HostPathOf(from)) + u" to " +
                                 CWideString::FromUtf8(HostPathOf(to)) + u" failed: " + MoveFailureText(error, {from});
        module.LogEvent(text);
        if (failure != nullptr)
            *failure = text;
        // The caller reads why.
        platform::SetLastError(error);
    }
    return moved;
}

// Sets a database file aside under the name `to` in its folder. A file that
// holds that name may hold rows: it is kept under a new name of its own,
// never replaced, and both are named in one event line; when `from` cannot
// follow, it goes back under its name.
bool SetDatabaseFileAside(CServiceModule& module, qzdba::CCatalogueKeeper& keeper, const CWideString& from,
                          const CWideString& to, CWideString toContent = CWideString(),
                          CWideString* failureLine = nullptr)
{
    // A fifo, socket, device, folder or link another account put at `to`
    // holds no rows: it goes aside unopened, in one line, and the name is
    // free for the catalogue.
    CWideString planted;
    const qzdba::CCatalogueKeeper::EPlant plant = keeper.MovePlantAside(to, planted);
    if (plant == qzdba::CCatalogueKeeper::EPlant::Moved)
        module.LogEvent(planted, platform::EVENTLOG_WARNING_TYPE);
    else if (plant == qzdba::CCatalogueKeeper::EPlant::Stays)
    {
        const CWideString text = CWideString::FromUtf8(HostPathOf(from)) + u" is not set aside as " +
                                 CWideString::FromUtf8(HostPathOf(to)) + u": " + planted +
                                 u"; move it away, then run the command again";
        module.LogEvent(text);
        if (failureLine != nullptr)
            *failureLine = text;
        return false;
    }
    if (!FileExists(to))
        return MoveDatabaseFile(module, keeper, from, to, failureLine);
    // What the file at `to` holds, read before a move may have to stop the
    // server.
    if (toContent.IsEmpty())
        toContent = qzdba::CCatalogueKeeper::Content(to);
    CWideString kept, failure;
    const auto replace = [&] {
        platform::FileIdentity judgedTo, judgedFrom;
        return qzdba::CCatalogueKeeper::Judge(to, judgedTo) && qzdba::CCatalogueKeeper::Judge(from, judgedFrom) &&
               keeper.Replace(to, judgedTo, from, judgedFrom, kept, failure);
    };
    bool moved = replace();
    if (!moved && kept.IsEmpty() && failure.IsEmpty() && HeldByTheServer({to, from}) && FileExists(to))
    {
        qzdba::CDBAccessMap::LogoutGlobalMap();
        qzdba::QZDBShutdownServer();
        moved = replace();
    }
    const uint32_t error = platform::GetLastError();
    const CWideString fromText = CWideString::FromUtf8(HostPathOf(from));
    const CWideString toText = CWideString::FromUtf8(HostPathOf(to));
    if (moved)
    {
        module.LogEventFormat(u"%s is set aside as %s; the file that held that name is kept as %s %s",
                              static_cast<const char16_t*>(fromText), static_cast<const char16_t*>(toText),
                              static_cast<const char16_t*>(CWideString::FromUtf8(HostPathOf(kept))),
                              static_cast<const char16_t*>(toContent));
        return true;
    }
    const CWideString text =
        fromText + u" is not set aside as " + toText + u": " +
        (!failure.IsEmpty() ? failure
         : error == platform::ERROR_SHARING_VIOLATION
             ? MoveFailureText(error, {to, from})
             : u"the file that holds that name could not be kept under another (error " +
                   qzdba::Decimal(static_cast<int64_t>(error)) + u")");
    module.LogEvent(text);
    if (failureLine != nullptr)
        *failureLine = text;
    platform::SetLastError(error);
    return false;
}

int PidfdOpen(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

namespace {

// Text written so that the command-line tokenizer reads all of it as plain
// text: as it is when it holds nothing the tokenizer acts on, else in
// double quotes with every quote and backslash escaped.
std::u16string PlainText(std::u16string_view text)
{
    if (text.find_first_of(u" -/\"\\") == std::u16string_view::npos)
        return std::u16string(text);
    std::u16string out = u"\"";
    for (char16_t c : text)
    {
        if (c == u'"' || c == u'\\')
            out += u'\\';
        out += c;
    }
    return out + u'"';
}

}  // namespace

CWideString JoinArguments(int argc, char** argv)
{
    // Each argument stays one: an argument that starts with a dash or a
    // slash is one option (what the tokenizer reads after the character
    // that ends the option, it reads as plain text), any other is plain
    // text. No quote, dash or slash inside an argument starts an option.
    std::u16string line;
    for (int i = 1; i < argc; ++i)
    {
        const std::u16string argument = CWideString::FromUtf8(argv[i]).ToU16String();
        if (i > 1)
            line += u' ';
        if (argument.empty() || (argument[0] != u'-' && argument[0] != u'/'))
        {
            line += PlainText(argument);
            continue;
        }
        const size_t end = argument.find_first_of(u" -/\"", 1);
        if (end == std::u16string::npos)
        {
            line += argument;
            continue;
        }
        line.append(argument, 0, end + 1);
        const std::u16string_view rest = std::u16string_view(argument).substr(end + 1);
        if (argument[end] != u'"')
        {
            line += PlainText(rest);
            continue;
        }
        // The quote that ended the option opened quoted text: the rest goes
        // inside it, and a closing quote ends it.
        for (char16_t c : rest)
        {
            if (c == u'"' || c == u'\\')
                line += u'\\';
            line += c;
        }
        line += u'"';
    }
    return CWideString(std::u16string_view(line));
}

// ---- the statistics tool

std::string StatToolPath()
{
    std::string beside = std::filesystem::path(platform::ProgramHostPath()).parent_path().string() + "/gstat";
    if (::access(beside.c_str(), X_OK) == 0)
        return beside;
    return "/usr/bin/fbstat";
}

namespace
{

// Root runs the tool: only a file no other account could have put there or
// changed, and then that very file, through the descriptor it was judged by
// (a script's interpreter reads it there too). -1 when refused or missing.
// A refusal is also the event log's, as the other files root refuses to
// load are: whoever reads it learns why the catalogue's generation is
// unknown.
int OpenStatTool(const std::string& statTool)
{
    std::string refusal;
    const int fd = platform::OpenTrustedFile(statTool, "tool", refusal);
    if (!refusal.empty())
    {
        platform::ReportDiagnostic("security", refusal);
        platform::ReportEvent(kEventSource, platform::EVENTLOG_WARNING_TYPE, CWideString::FromUtf8(refusal));
    }
    return fd;
}

}  // namespace

bool GetOdsVersion(const std::string& databaseHostPath, int32_t& ods, const std::string& statTool,
                   std::chrono::milliseconds limit)
{
    const int tool = OpenStatTool(statTool);
    if (tool < 0)
        return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
    {
        ::close(tool);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Kept open across the exec (a dup2 onto itself clears close-on-exec).
    posix_spawn_file_actions_adddup2(&actions, tool, tool);
    std::string toolArg = statTool, flag = "-h", file = databaseHostPath;
    char* argv[] = {toolArg.data(), flag.data(), file.data(), nullptr};
    // A process group of its own: what the tool starts is ended with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    const std::string judged = "/proc/self/fd/" + std::to_string(tool);
    const int spawned = ::posix_spawn(&pid, judged.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(tool);
    ::close(fds[1]);
    if (spawned != 0)
    {
        ::close(fds[0]);
        return false;
    }
    const int pidfd = PidfdOpen(pid);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto remaining = [&] {
        // Rounded up: a wait cut to whole milliseconds would end before the limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<int64_t>(0, left.count()));
    };
    // At most 50000 bytes of the output count; the rest is read and dropped.
    std::string output;
    bool timedOut = false;
    for (;;)
    {
        pollfd wait{fds[0], POLLIN, 0};
        const int ready = ::poll(&wait, 1, remaining());
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
        {
            timedOut = true;
            break;
        }
        char buffer[4096];
        const ssize_t got = ::read(fds[0], buffer, sizeof(buffer));
        if (got > 0)
            output.append(buffer, std::min<size_t>(static_cast<size_t>(got), 50000 - std::min<size_t>(output.size(), 50000)));
        else if (got == 0 || errno != EINTR)
            break;
    }
    ::close(fds[0]);
    if (!timedOut && pidfd >= 0)
    {
        pollfd wait{pidfd, POLLIN, 0};
        int ready = 0;
        while ((ready = ::poll(&wait, 1, remaining())) < 0 && errno == EINTR)
        {
        }
        timedOut = ready <= 0;
    }
    // A tool that does not end in time is killed with all it started, and
    // reaped: no process is left behind.
    if (timedOut)
        ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (pidfd >= 0)
        ::close(pidfd);
    if (timedOut)
        return false;
    const size_t at = output.find("ODS version");
    if (at == std::string::npos)
        return false;
    const char* p = output.c_str() + at + std::strlen("ODS version");
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p < '0' || *p > '9')
        return false;
    const long number = std::strtol(p, nullptr, 10);
    ods = static_cast<int32_t>(number);
    return number >= 1 && number <= 99;
}

// ---- construction

CTELUCore::CTELUCore(CServiceModule& module) : m_module(module)
{
    m_module.SetCore(this);
    CCatalogueHealth::Instance().SetReporter(
        [this](uint16_t type, const CWideString& text) { m_module.LogEvent(text, type); });
}

CTELUCore::~CTELUCore()
{
    CCatalogueHealth::Instance().SetReporter(nullptr);
    m_watcherRetry.Stop();
    m_watcher.reset();
    // A login the run did not end yet ends here: a release alone leaves the
    // connection map holding itself.
    if (m_access != nullptr)
    {
        m_access->Logout();
        m_access->Release();
    }
    m_access = nullptr;
    // The command's one bound ends with it: a process that runs more after
    // it (a test) waits with bounds of its own again.
    qzdba::CCatalogueKeeper::EndCommandWaits();
}

void CTELUCore::Report(const CWideString& text)
{
    m_module.LogEventFormat(u"RegistryProtection: %s", static_cast<const char16_t*>(text));
}

// ---- the command line

bool CTELUCore::MatchKeyword(const char16_t* option, const char16_t* keyword)
{
    const size_t keyLength = std::char_traits<char16_t>::length(keyword);
    const size_t optionLength = std::char_traits<char16_t>::length(option);
    if (optionLength < keyLength)
        return false;
    if (CWideString(option, static_cast<int>(keyLength)).CompareNoCase(keyword) != 0)
        return false;
    return option[keyLength] == 0 || option[keyLength] == u' ';
}

namespace {

enum class EKeyword
{
    eUnregister,
    eRegister,
    eWatchDirChanged,
    ePreUpdate,
    eShutdown,
    eDisableUI,
    eEnableUI,
    eLogLevel,
    eRemove,
    eConvert,
    eCommitConvert,
    eRollbackConvert,
};

struct KeywordEntry
{
    const char16_t* name;
    EKeyword keyword;
    const char* value;  // what may follow it as its own argument, for the keywords' text
};

// The keywords in the order they are tried: the parser, the judgement of
// the arguments and the keywords' text all read this one table.
constexpr KeywordEntry kKeywords[] = {
    {u"unregister", EKeyword::eUnregister, nullptr},
    {u"register", EKeyword::eRegister, nullptr},
    {u"watchdirchanged", EKeyword::eWatchDirChanged, nullptr},
    {u"preupdate", EKeyword::ePreUpdate, "[number|text]"},
    {u"shutdowntelu", EKeyword::eShutdown, nullptr},
    {u"DisableUI", EKeyword::eDisableUI, nullptr},
    {u"EnableUI", EKeyword::eEnableUI, nullptr},
    {u"loglevel", EKeyword::eLogLevel, "number"},
    {u"remove", EKeyword::eRemove, nullptr},
    {u"convert", EKeyword::eConvert, nullptr},
    {u"CommitConvert", EKeyword::eCommitConvert, nullptr},
    {u"RollbackConvert", EKeyword::eRollbackConvert, nullptr},
};

const KeywordEntry* FindKeyword(const char16_t* option)
{
    for (const KeywordEntry& entry : kKeywords)
        if (CTELUCore::MatchKeyword(option, entry.name))
            return &entry;
    return nullptr;
}

}  // namespace

void CTELUCore::HandleKeyword(const char16_t* option, const char16_t* rest)
{
    const KeywordEntry* entry = FindKeyword(option);
    if (entry == nullptr)
        return;
    int32_t number = 0;
    switch (entry->keyword)
    {
    case EKeyword::eUnregister:
        m_runMode = eRunUnregister;
        break;
    case EKeyword::eRegister:
        m_runMode = eRunRegister;
        break;
    case EKeyword::eWatchDirChanged:
        m_runMode = eRunWatchDirChanged;
        break;
    case EKeyword::ePreUpdate:
        m_runMode = ScanInteger(rest, number) != 0 ? eRunPreUpdate : eRunCloseParent;
        break;
    case EKeyword::eShutdown:
        m_runMode = eRunShutdown;
        break;
    case EKeyword::eDisableUI:
    case EKeyword::eEnableUI:
        break;
    case EKeyword::eLogLevel:
        if (ScanInteger(rest, number) == 1)
            g_LogLevel = number;
        break;
    case EKeyword::eRemove:
        m_remove = 1;
        break;
    case EKeyword::eConvert:
        m_runMode = eRunConvert;
        break;
    case EKeyword::eCommitConvert:
        m_runMode = eRunCommitConvert;
        break;
    case EKeyword::eRollbackConvert:
        m_runMode = eRunRollbackConvert;
        break;
    }
}

ArgumentsVerdict JudgeArguments(int argc, char** argv)
{
    // Each argument is one keyword with its dash or slash, the value right
    // after a keyword that takes one, or the option COM's start adds.
    bool valueMayFollow = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::u16string argument = CWideString::FromUtf8(argv[i]).ToU16String();
        const bool afterValueKeyword = valueMayFollow;
        valueMayFollow = false;
        const bool option = !argument.empty() && (argument[0] == u'-' || argument[0] == u'/');
        const std::u16string name = option ? argument.substr(1) : std::u16string();
        if (option && (CWideString(name.c_str()).CompareNoCase(u"help") == 0 ||
                       CWideString(name.c_str()).CompareNoCase(u"h") == 0 ||
                       CWideString(argument.c_str()).CompareNoCase(u"--help") == 0))
            return {ArgumentsVerdict::eHelp, {}};
        if (option && name.find_first_of(u" -/\"") == std::u16string::npos)
        {
            if (const KeywordEntry* entry = FindKeyword(name.c_str()))
            {
                valueMayFollow = entry->value != nullptr;
                continue;
            }
            if (argument == platform::kComEmbeddingArgument)
                continue;
        }
        if (afterValueKeyword && !option)
            continue;
        // "telu help", as other programs take it; after -preupdate it is
        // that keyword's word.
        if (!option && CWideString(argument.c_str()).CompareNoCase(u"help") == 0)
            return {ArgumentsVerdict::eHelp, {}};
        return {ArgumentsVerdict::eUnknown, argv[i]};
    }
    return {ArgumentsVerdict::eRun, {}};
}

std::string KeywordsText()
{
    std::string text = "usage: telu [keyword ...]\nkeywords:";
    int onLine = 0;
    for (const KeywordEntry& entry : kKeywords)
    {
        std::string shown = " -" + CWideString(entry.name).ToUtf8();
        if (entry.value != nullptr)
            shown += std::string(" ") + entry.value;
        if (onLine == 6)
        {
            text += "\n         ";
            onLine = 0;
        }
        text += shown;
        ++onLine;
    }
    return text + "\nwithout a keyword: the service Telu when the service manager starts it, else its local server\n";
}

void CTELUCore::ParseCommandLine(const char16_t* commandLine)
{
    if (commandLine == nullptr || *commandLine == 0)
        return;
    // The token grows with its text: a long option or text run is kept whole.
    std::u16string token;
    enum { ePlain = 0, eQuoted = 1, eOption = 2 } state = ePlain;
    auto endOption = [&](const char16_t* here) {
        HandleKeyword(token.c_str(), here);
        token.clear();
    };
    for (const char16_t* p = commandLine; *p != 0; ++p)
    {
        const char16_t c = *p;
        switch (state)
        {
        case ePlain:
        case eQuoted:
            if (c == u'"')
            {
                state = state == ePlain ? eQuoted : ePlain;
                token.clear();
            }
            else if (c == u'\\')
            {
                if (p[1] == 0)
                    return;  // a closing backslash ends the scan
                token.push_back(*++p);
            }
            else if (state == ePlain && (c == u'-' || c == u'/'))
            {
                state = eOption;
                token.clear();
            }
            else
                token.push_back(c);
            break;
        case eOption:
            if (c == u' ' || c == u'-' || c == u'/')
            {
                endOption(p);
                state = ePlain;
            }
            else if (c == u'"')
            {
                endOption(p);
                state = eQuoted;
            }
            else
                token.push_back(c);
            break;
        }
    }
    if (state == eOption)
        HandleKeyword(token.c_str(), u"");
}

void CTELUCore::SetLogLevel()
{
    switch (m_runMode)
    {
    case eRunRegister:
    case eRunUnregister:
    case eRunPreUpdate:
    case eRunShutdown:
    case eRunConvert:
    case eRunCommitConvert:
    case eRunRollbackConvert:
    case eRunCloseParent:
        g_LogLevel = 4;
        break;
    default:
        break;
    }
}

// ---- run modes

void CTELUCore::Run(const char16_t* commandLine)
{
    // Read here, not while the global objects are built: the registry's own
    // globals may not be built yet then.
    g_LogLevel = ReadLogLevel();
    const bool apartment = platform::Succeeded(platform::CoInitialize());
    ParseCommandLine(commandLine);
    SetLogLevel();
    m_runFailure.Empty();
    // A typed run under a state root that cannot be used does nothing: each
    // of its steps would fail without a word.
    const std::string rootProblem = m_runMode != eRunService ? StateRootProblem() : std::string();
    if (!rootProblem.empty())
        m_runFailure = CWideString::FromUtf8(rootProblem);
    // Everything below the state root is reached from the root's own
    // descriptor: a root the walk refuses (a plant at its name since it was
    // judged) ends the command with the walk's line, having made nothing.
    const bool rootOpened = rootProblem.empty() && OpenStateRoot(m_runMode == eRunRegister);
    const int32_t mode = rootOpened ? m_runMode : -1;
    // A typed command that meets held locks at several steps ends within
    // one bound, not one for each.
    if (RunModeKeyword(m_runMode) != nullptr)
        qzdba::CCatalogueKeeper::BoundCommandWaits();
    // A login that takes the catalogue back into use is named in its line
    // by what logged in: the command typed, or the service.
    if (const char* keyword = RunModeKeyword(m_runMode))
        qzdba::CCatalogueKeeper::SetLoginsName(u"telu " + CWideString::FromUtf8(keyword));
    else if (m_runMode == eRunService)
        qzdba::CCatalogueKeeper::SetLoginsName(u"The service's login");
    switch (mode)
    {
    case eRunService:
        ReportNumberedCopies(m_module);
        StartRegistryProtection();
        // A plant at the root met as the start made its first folders ends
        // the start there: nothing is served from a refused root.
        if (!StateRootRefusedSince())
            m_module.Start();
        m_watcherRetry.Stop();
        if (m_watcher)
        {
            m_watcher->StopCompletionPort();
            m_watcher->Stop();
        }
        StopGuard();
        break;
    case eRunRegister:
        // The folders, hives and events opened to Local belong to this group.
        if (const uint32_t error = platform::EnsureLocalGroup())
        {
            m_module.LogEventFormat(u"The group %s of the local accounts could not be made: %u",
                                    static_cast<const char16_t*>(CWideString::FromUtf8(platform::LocalGroupName())),
                                    error);
            RunStepFailed(u"the group of the local accounts could not be made (error " + qzdba::Decimal(error) + u")");
        }
        if (const uint32_t error = platform::EnsureDatabaseServerAccount())
        {
            m_module.LogEventFormat(u"The account %s of the database server could not be made: %u",
                                    static_cast<const char16_t*>(
                                        CWideString::FromUtf8(platform::DatabaseServerAccountName())),
                                    error);
            RunStepFailed(u"the account of the database server could not be made (error " + qzdba::Decimal(error) +
                          u")");
        }
        // The state's folders an older build made get what a fresh root
        // gives them.
        {
            std::vector<std::string> changed;
            if (const uint32_t error = platform::SecureStateTree(platform::StateRoot(), &changed))
            {
                m_module.LogEventFormat(u"The state folder could not be closed to other accounts: %u", error);
                RunStepFailed(u"the state folder could not be closed to other accounts (error " +
                              qzdba::Decimal(error) + u")");
            }
            for (const std::string& folder : changed)
                m_module.LogEvent(CWideString::FromUtf8(
                                      "The state's folder is set as a fresh state root has it: " + folder),
                                  platform::EVENTLOG_WARNING_TYPE);
        }
        // The catalogue's and the configuration folder's base is the
        // state's ProgramData: one that cannot be made ends the
        // registration, as nothing of them lies anywhere else.
        if (const std::string problem = ProgramDataProblem(); !problem.empty())
        {
            m_module.LogEvent(CWideString::FromUtf8(problem));
            RunStepFailed(CWideString::FromUtf8(problem));
            break;
        }
        if (StateRootRefusedSince())
            break;
        if (const int32_t hr = m_module.RegisterServer(true, true))
        {
            m_module.LogEventFormat(u"Registration failed: %s", static_cast<const char16_t*>(Hex(hr)));
            RunStepFailed(u"the registration failed (" + Hex(hr) + u")");
        }
        if (StateRootRefusedSince())
            break;
        // A catalogue that could not come back has its line said: a login
        // would only be refused beside it.
        {
            const bool inPlace = FixDatabaseOnInstall();
            // The catalogue registered again is in use: a delete of it left
            // for the next start (an uninstall's) is cancelled.
            if (QzPath database; qzdba::QZDBGetDatabaseFilePath(database) >= 0 && FileExists(database.GetPath()))
                qzdba::CCatalogueKeeper::TakenBackIntoUse(database.GetPath(), u"telu -register");
            if (inPlace || m_runFailure.IsEmpty())
                EnsureLogin();
        }
        SetWatchRegistry(true);
        break;
    case eRunUnregister:
        RunUnregister();
        break;
    case eRunPreUpdate:
        qzdba::QZDBStartTrace(4, GetLogFilePath(kServiceLog), 1);
        SetWatchRegistry(false);
        m_module.UnregisterServer();
        AutoBackup(1, 1);
        {
            // From the judgement of the catalogue until its rename.
            std::unique_ptr<qzdba::CCatalogueKeeper> keeper = KeepCatalogue();
            const int32_t generation = CatalogueGeneration();
            const CWideString setAsideContent = SetAsideContent();
            UninstallCleanup();
            RenameDatabaseOnUninstall(generation, setAsideContent);
        }
        break;
    case eRunWatchDirChanged:
        if (const int32_t hr = CallServiceNotifyWatchDirChanged(); hr == platform::E_PENDING)
        {
            // The service cannot log in yet and keeps trying: it watches the
            // folders once it can, with no further call. The cause is the one
            // this run's own login meets.
            qzdba::IQZDBAccess* access = nullptr;
            CWideString error;
            qzdba::QZDBCreateAccess(&access, g_LogLevel, GetLogFilePath(kClientLog), &error, qzdba::eNoFlags, nullptr);
            const CWideString cause = access != nullptr ? CWideString() : LoginFailureCause(error);
            if (access != nullptr)
            {
                access->Logout();
                access->Release();
            }
            const std::string line = "telu: -watchdirchanged: the service cannot log in to the catalogue yet" +
                                     (cause.IsEmpty() ? std::string() : ": " + cause.ToUtf8()) +
                                     "; it keeps trying and watches the folders as soon as it can, with no further "
                                     "call\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        }
        else if (hr != S_OK)
        {
            m_module.LogEventFormat(u"NotifyWatchDirChanged of the service failed: %s", static_cast<const char16_t*>(Hex(hr)));
            // No class to call: the program is not registered under this root.
            if (hr == platform::REGDB_E_CLASSNOTREG)
                RunStepFailed(CWideString::FromUtf8(NotRegisteredText(platform::StateRoot())));
            else
                RunStepFailed(u"the service could not be told of the watched folders (" + Hex(hr) + u")");
        }
        break;
    case eRunShutdown:
        RunShutdown();
        break;
    case eRunConvert:
        // Unregistered, the catalogue is set aside (or, after -remove, gone):
        // there is nothing to convert, and nothing is registered for it.
        if (!ServiceRegistered() && !CatalogueToConvert())
        {
            RunStepFailed(CWideString::FromUtf8(NotRegisteredText(platform::StateRoot())));
            break;
        }
        SecureRegistryKeys();
        SecureConfigFolder();
        if (const int32_t hr = m_module.RegisterServer(true, true))
        {
            m_module.LogEventFormat(u"Registration failed: %s", static_cast<const char16_t*>(Hex(hr)));
            RunStepFailed(u"the registration failed (" + Hex(hr) + u")");
        }
        // The keyword converts as the COM method would, without progress.
        // A conversion that converts nothing (S_FALSE) said why itself.
        if (const int32_t hr = Convert15to21(nullptr, 0); hr != S_OK && hr != platform::S_FALSE)
        {
            m_module.LogEventFormat(u"Convert15to21: %s", static_cast<const char16_t*>(Hex(hr)));
            if (hr < 0)
                RunStepFailed(u"the conversion failed (" + Hex(hr) + u")");
        }
        break;
    case eRunCommitConvert:
        if (!CConvertFB15toFB21().CommitConversion())
            m_module.LogEvent(u"CommitConvert: no conversion to commit");
        break;
    case eRunRollbackConvert:
        if (CConvertFB15toFB21 converter; !converter.RollbackConversion())
        {
            if (converter.RollbackFailure().IsEmpty())
                m_module.LogEvent(u"RollbackConvert: no conversion to roll back");
            else
                RunStepFailed(u"the conversion was not rolled back: " + converter.RollbackFailure());
        }
        m_remove = 0;
        RunUnregister();
        break;
    case eRunCloseParent:
        if (!CloseParentProcess())
        {
            m_module.LogEvent(u"The parent process could not be closed");
            RunStepFailed(u"the parent process could not be closed");
        }
        break;
    default:
        break;
    }
    // A command whose catalogue keeper was refused moved nothing there: its
    // line names who holds the keeper's lock, the cause of whatever step
    // failed for it.
    if (const CWideString refusal = qzdba::CCatalogueKeeper::LastRefusal(); !refusal.IsEmpty())
    {
        m_runFailure.Empty();
        RunStepFailed(refusal);
    }
    ReportRunFailure();
    qzdba::CDBAccessMap::LogoutGlobalMap();
    if (m_access != nullptr)
    {
        m_access->Logout();
        m_access->Release();
        m_access = nullptr;
    }
    if (apartment)
        platform::CoUninitialize();
}

void CTELUCore::RunStepFailed(const CWideString& what)
{
    if (!m_runFailure.IsEmpty())
        return;
    // A step that ran out of room may name what it then missed (a key it
    // could not keep reads as not found): a full disk is said first.
    m_runFailure = FullDiskSaidFirst(what);
}

void CTELUCore::ReportRunFailure()
{
    const char* keyword = RunModeKeyword(m_runMode);
    // A refused state root ended the command with the walk's one line.
    if (m_runFailure.IsEmpty() || keyword == nullptr || platform::RefusedStateRoot())
        return;
    std::string line = std::string("telu: ") + keyword + " failed: " + m_runFailure.ToUtf8();
    // Under a root that cannot be used nothing was logged; an account that
    // may not log there (not of the Local group) has no file to point to.
    if (StateRootProblem().empty())
    {
        struct stat log {};
        const std::string logPath = platform::EventLogPath(kEventSource);
        if (!m_module.IsService())
            line += "; see the lines above";
        else if (::stat(logPath.c_str(), &log) == 0)
            line += "; see " + logPath;
    }
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void CTELUCore::RunUnregister()
{
    // A removal traces into the catalogue's folder only while it is there:
    // one removed already is not made again for the trace.
    qzdba::QZDBStartTrace(4, GetLogFilePath(kServiceLog, m_remove == 0), 1);
    SetWatchRegistry(false);
    platform::ProcessHandle service = ServiceProcess();
    ServiceStopNotice notice(service.IsValid() ? RunModeKeyword(m_runMode) : nullptr, service.Pid());
    WithShutdownStopWait([this] { m_module.UnregisterServer(); });
    WaitForServiceEnd(service);
    const bool stillRunning = service.IsValid() && !service.WaitForExit(std::chrono::milliseconds(0));
    notice.Waited();
    // One that did not end within the command's bound is ended now, before
    // the keeper is taken: it would be ended below all the same, and a login
    // of its own (a put-back behind a held copy) may hold the keeper's lock
    // until its own bound runs out.
    const bool ended = stillRunning && EndStoppedService(service);
    // Asked while the server still runs: the clean-up stops it. From the
    // judgement of the catalogue until its rename (a removal takes the
    // whole folder, the lock's file too).
    std::unique_ptr<qzdba::CCatalogueKeeper> keeper = m_remove != 0 ? nullptr : KeepCatalogue();
    const int32_t generation = m_remove != 0 ? 0 : CatalogueGeneration();
    const CWideString setAsideContent = m_remove != 0 ? CWideString() : SetAsideContent();
    // The stored passwords go with the configuration: the server's accounts
    // go back to a fresh server's first, or no later registration could log
    // in. When that fails, the configuration (the passwords' only copy) stays.
    const int32_t reset = m_remove != 0 ? qzdba::QZDBResetServerAccounts() : 0;
    if (reset < 0)
    {
        m_module.LogErrorFormat(u"Resetting the database server's accounts failed, the configuration is kept: %s",
                                static_cast<const char16_t*>(Hex(reset)));
        RunStepFailed(u"resetting the database server's accounts failed (" + Hex(reset) + u")");
    }
    UninstallCleanup();
    if (m_remove != 0)
    {
        const int32_t removed = qzdba::QZDBRemoveAllDBFiles();
        if (removed >= 0 && reset >= 0)
        {
            if (const int32_t code = qzdba::QZDBRemoveRegistry(); code < 0)
            {
                m_module.LogEventFormat(u"Removing the configuration failed: %s", static_cast<const char16_t*>(Hex(code)));
                RunStepFailed(u"removing the configuration failed (" + Hex(code) + u")");
            }
        }
        else
        {
            m_module.LogEventFormat(u"Removing the database files failed: %s", static_cast<const char16_t*>(Hex(removed)));
            if (removed < 0)
                RunStepFailed(u"removing the database files failed (" + Hex(removed) + u")");
        }
    }
    else
        RenameDatabaseOnUninstall(generation, setAsideContent);
    keeper.reset();
    RunShutdown();
    if (stillRunning)
        notice.Ended(ended);
}

void CTELUCore::RunShutdown()
{
    platform::ProcessHandle service = ServiceProcess();
    ServiceStopNotice notice(service.IsValid() ? RunModeKeyword(m_runMode) : nullptr, service.Pid());
    WithShutdownStopWait([this] {
        if (!m_module.StopService())
            m_module.LogEvent(u"The service could not be stopped");
    });
    // The service's end is waited for, not a pause: without a service
    // process nothing is waited for.
    WaitForServiceEnd(service);
    const bool stillRunning = service.IsValid() && !service.WaitForExit(std::chrono::milliseconds(0));
    notice.Waited();
    TerminateOtherInstances();
    if (stillRunning)
        notice.Ended();
}

platform::ProcessHandle CTELUCore::ServiceProcess()
{
    // Opened before the service is asked to stop, so that a wait never
    // follows a newcomer with its id.
    platform::ServiceStatus status;
    if (platform::ServiceControl().QueryStatus(kServiceName, status) != 0 || status.processId == 0 ||
        status.processId == static_cast<uint32_t>(::getpid()))
        return platform::ProcessHandle();
    return platform::ProcessHandle::Open(status.processId);
}

void CTELUCore::WaitForServiceEnd(const platform::ProcessHandle& service)
{
    // A service still stopping (a call it serves finishes first) is not cut
    // short by the termination of the other instances: its own stop writes
    // "Dienst angehalten" and ends its watcher, its guard and its logins.
    // A typed command waits for it within its one bound.
    const std::chrono::milliseconds wait = qzdba::CCatalogueKeeper::WaitLeft(ShutdownWait(kServiceStopWait));
    if (service.IsValid() && !service.WaitForExit(wait))
    {
        m_module.LogEvent(u"The service did not end within " + platform::Seconds(wait) + u" of its stop");
    }
}

bool CTELUCore::EndStoppedService(const platform::ProcessHandle& service)
{
    // The handle was opened before the stop: the kill reaches the service
    // asked to stop, never a newcomer with its id. A killed process ends at
    // once unless the kernel holds it (a call on a file system that does not
    // answer): its end is waited for within what is left of the command's
    // bound, a moment at least.
    // Named before it is ended: what an ended process ran cannot be read.
    const CWideString named = CWideString::FromUtf8(platform::ProcessHolder(service.Pid()).Text());
    service.SendSignal(SIGKILL);
    if (service.WaitForExit(platform::KilledProcessWait(ShutdownWait(kKilledEnd))))
    {
        m_module.LogEvent(u"The service, " + named + u", was ended: it did not end within the command's wait",
                          platform::EVENTLOG_WARNING_TYPE);
        return true;
    }
    m_module.LogEvent(u"The service, " + named + u", was killed and had not ended when the command's wait ran out");
    return false;
}

// ---- the database

void CTELUCore::Login()
{
    const bool maintenance = m_runMode >= eRunRegister && m_runMode <= eRunPreUpdate;
    const CWideString trace = GetLogFilePath(maintenance ? kServiceLog : kClientLog);
    CWideString error;
    const int32_t code = qzdba::QZDBCreateAccess(&m_access, g_LogLevel, trace, &error,
                                                 maintenance ? qzdba::eAppendTrace : qzdba::eNoFlags, nullptr);
    if (m_access == nullptr)
    {
        if (!m_loginRetrying)
            m_module.LogErrorFormat(u"Login failed: %s %s", static_cast<const char16_t*>(Hex(code)),
                                    static_cast<const char16_t*>(error));
        const CWideString cause = LoginFailureCause(error);
        RunStepFailed(u"the login to the database failed" + (cause.IsEmpty() ? CWideString() : u": " + cause) + u" (" +
                      Hex(code) + u")");
        return;
    }
    if (qzdba::IQZDBAccess_TELU* telu = qzdba::GetTELUInterface(m_access))
    {
        if (const int32_t check = telu->QZDBCheckDBDesign(); check < 0)
        {
            m_module.LogErrorFormat(u"Checking the database failed: %s", static_cast<const char16_t*>(Hex(check)));
            RunStepFailed(u"checking the database failed (" + Hex(check) + u")");
        }
    }
    SecureDatabaseFolder();
}

bool CTELUCore::EnsureLogin()
{
    if (m_access == nullptr)
        Login();
    return m_access != nullptr;
}

// ---- COM bodies

void CTELUCore::AutoBackup(int32_t dated, int32_t allUsers)
{
    if (!EnsureLogin())
        return;
    if (qzdba::IQZDBAccess_TELU* telu = qzdba::GetTELUInterface(m_access))
    {
        if (const int32_t code = telu->QZDBAutoBackup(dated, allUsers); code < 0)
            m_module.LogEventFormat(u"Automatic backup failed: %s", static_cast<const char16_t*>(Hex(code)));
    }
}

void CTELUCore::StartWatchingFileChanges()
{
    if (m_watcher)
        return;
    if (!EnsureLogin())
    {
        // The catalogue's server cannot be reached: the watcher starts as
        // soon as it can, with no further call.
        m_watcherRetry.Start(m_callLock, [this] {
            m_loginRetrying = true;
            if (!m_watcher)
                StartWatchingFileChanges();
            m_loginRetrying = false;
            return m_watcher != nullptr;
        });
        return;
    }
    m_watcher = std::make_shared<CWatchDirsUnit>(m_access);
    m_watcher->StartWatching();
}

int32_t CTELUCore::NotifyWatchDirChanged()
{
    if (!m_watcher)
        StartWatchingFileChanges();
    // Still a failure to the caller, but one that mends itself: the watcher
    // starts as soon as the catalogue's server can be reached.
    if (!m_watcher)
        return m_watcherRetry.Running() ? platform::E_PENDING : E_FAIL;
    m_watcher->RestartWatching();
    return S_OK;
}

int32_t CTELUCore::StartRegistryProtection()
{
    platform::RegKey key;
    if (platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(kTeluKey), platform::KEY_READ, key) != 0)
        return E_FAIL;
    uint32_t watch = 0;
    if (key.GetDword(u"WatchRegistry", watch) != 0 || watch != 1)
        return E_FAIL;
    return StartGuard() ? S_OK : E_FAIL;
}

int32_t CTELUCore::Convert15to21(IConvertProgressSink* sink, uint32_t testRun)
{
    ConversionEnvironment environment;
    // Nothing of this process may hold the database when the files swap.
    bool watcherStopped = false;
    environment.beforeSwap = [this, &watcherStopped] {
        if (m_watcher)
        {
            m_watcher->StopCompletionPort();
            m_watcher->Stop();
            m_watcher.reset();
            watcherStopped = true;
        }
        qzdba::CDBAccessMap::LogoutGlobalMap();
        if (m_access != nullptr)
        {
            m_access->Logout();
            m_access->Release();
            m_access = nullptr;
        }
    };
    if (m_conversionSetup)
        m_conversionSetup(environment);
    CConvertFB15toFB21 converter(std::move(environment));
    const auto start = std::chrono::steady_clock::now();
    const int32_t result = converter.Convert(GetLogFilePath(u"QZDBA_FB15conv_src.log"),
                                             GetLogFilePath(u"QzDBA_FB15conv_dst.log"), sink, testRun != 0, g_LogLevel);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!converter.LibraryRefusal().empty())
        m_module.LogEvent(CWideString::FromUtf8(converter.LibraryRefusal()), platform::EVENTLOG_ERROR_TYPE);
    if (testRun != 0)
    {
        const CWideString summary = ConversionSummary(result, converter, static_cast<uint64_t>(elapsed.count()));
        const std::string folder = std::filesystem::path(platform::ProgramHostPath()).parent_path().parent_path().string();
        if (!AppendConversionReport(folder, summary))
            m_module.LogEventFormat(u"The conversion report could not be written to %s",
                                    static_cast<const char16_t*>(CWideString::FromUtf8(folder)));
    }
    // The watcher lives as long as the core: stopped for the swap, it
    // watches again, now the catalogue under the database's name.
    if (watcherStopped)
        StartWatchingFileChanges();
    return result;
}

// ---- housekeeping

void CTELUCore::SetWatchRegistry(bool on)
{
    platform::RegKey key;
    if (const uint32_t error =
            platform::RegKey::Create(platform::RegRoot::LocalMachine, CWideString(kTeluKey), platform::KEY_ALL_ACCESS, key))
    {
        m_module.LogEventFormat(u"WatchRegistry could not be written: %u", error);
        return;
    }
    if (const uint32_t error = key.SetDword(u"WatchRegistry", on ? 1 : 0))
    {
        m_module.LogEventFormat(u"WatchRegistry could not be written: %u", error);
        return;
    }
    key.Close();
    if (on)
    {
        if (const int32_t hr = CallServiceStartRegistryProtection(); hr != S_OK)
        {
            m_module.LogEventFormat(u"StartRegistryProtection of the service failed: %s",
                                    static_cast<const char16_t*>(Hex(hr)));
            RunStepFailed(u"the service could not start its registry guard (" + Hex(hr) + u")");
        }
    }
}

void CTELUCore::SecureRegistryKeys()
{
    for (const char16_t* path : {u"Software\\Brenvo\\Common\\Database", u"Software\\Brenvo\\Common\\Database\\Config",
                                 u"Software\\Brenvo\\Common\\Database\\TELU"})
    {
        platform::RegKey key;
        if (platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(path), platform::KEY_ALL_ACCESS, key) != 0)
            continue;
        CSecurityAttributes attributes(key, platform::SE_REGISTRY_KEY);
        CSID system(sidLocalSystem);
        uint32_t rights = 0;
        if (attributes.GetEffectiveRights(system, rights) == 0 && (rights & platform::READ_CONTROL) != 0)
            continue;
        if (!attributes.AddAccess(system, platform::GENERIC_ALL, platform::GRANT_ACCESS, 3) ||
            !attributes.ApplyToHandle(&key, platform::SE_REGISTRY_KEY, 0))
            m_module.LogEventFormat(u"The access list of %s could not be set", path);
    }
}

bool CTELUCore::GrantFolderAccess(const CWideString& folder, int sidKind)
{
    CSecurityAttributes attributes(folder, platform::SE_FILE_OBJECT);
    if (attributes.IsEmpty())
        return false;
    CSID sid(sidKind);
    uint32_t rights = 0;
    if (attributes.GetEffectiveRights(sid, rights) != 0)
        return false;
    if ((rights & platform::READ_CONTROL) != 0)
        return true;
    return attributes.AddAccess(sid, platform::GENERIC_ALL, platform::GRANT_ACCESS, 3) &&
           attributes.ApplyToNamedObject(folder, platform::SE_FILE_OBJECT, 0);
}

void CTELUCore::SecureDatabaseFolder()
{
    if (m_access == nullptr)
        return;
    QzPath path;
    if (m_access->GetDatabaseFilePath(path) < 0)
        return;
    const CWideString folder = path.GetFolder();
    if (!GrantFolderAccess(folder, sidLocalSystem) || !GrantFolderAccess(folder, sidLocal))
        m_module.LogEventFormat(u"The access list of %s could not be set", static_cast<const char16_t*>(folder));
    // The catalogue is the database server's alone; Local reaches it through
    // the server.
    qzdba::HandDatabaseFolderToServer(path.GetPath());
}

void CTELUCore::SecureConfigFolder()
{
    const CWideString& folder = GetConfigFolder();
    if (!folder.IsEmpty() && !GrantFolderAccess(folder, sidLocalSystem))
        m_module.LogEventFormat(u"The access list of %s could not be set", static_cast<const char16_t*>(folder));
}

const CWideString& CTELUCore::GetConfigFolder(bool make)
{
    if (m_configFolderTried)
        return m_configFolder;
    m_configFolderTried = true;
    // It lies in the catalogue's folder, spelt as the catalogue's is, below
    // the state's ProgramData and nowhere else: without that folder there
    // is no configuration folder and no trace.
    CWideString base;
    if (const std::string problem = ProgramDataProblem(); !problem.empty())
    {
        m_module.LogEvent(CWideString::FromUtf8("The configuration folder is not used, no trace is written: " + problem),
                          platform::EVENTLOG_WARNING_TYPE);
        return m_configFolder;
    }
    if (const uint32_t error = platform::GetSpecialFolderPath(platform::kFolderCommonAppData, false, base))
    {
        m_module.LogEvent(CWideString::FromUtf8("The configuration folder is not used, no trace is written: the folder " +
                                                platform::StatePath("ProgramData") + " has no Windows path (error " +
                                                std::to_string(error) + ")"),
                          platform::EVENTLOG_WARNING_TYPE);
        return m_configFolder;
    }
    // The folder that holds it is the catalogue's, where the server's
    // account makes its files too: the folder is made and secured through
    // descriptors of that folder, never by a path the account could swap.
    const CWideString shared = base + u"\\" + qzdba::kCatalogueFolder;
    const CWideString folder = shared + u"\\TELU\\";
    if (!make && platform::GetFileAttributes(shared) == platform::INVALID_FILE_ATTRIBUTES)
        return m_configFolder;
    CSecurityAttributes attributes(sidLocal, platform::GENERIC_ALL, platform::GRANT_ACCESS, 3, 0);
    attributes.AddAccess(sidLocalSystem, platform::GENERIC_ALL, platform::GRANT_ACCESS, 3);
    std::string reason;
    std::string cleared;
    std::string reset;
    uint32_t error = 0;
    const std::string host = HostPathOf(shared);
    if (!CreateFolderTree(shared, nullptr, false) || host.empty())
        error = host.empty() ? platform::ERROR_PATH_NOT_FOUND : platform::GetLastError();
    else
        error = platform::EnsureRootsFolderIn(host, "TELU", *attributes.GetDescriptor(), reason, &cleared, &reset);
    const std::string shown = host.empty() ? folder.ToUtf8() : host + "/TELU";
    if (error == 0)
    {
        m_configFolder = folder;
        if (!cleared.empty())
            m_module.LogEvent(CWideString::FromUtf8("The configuration folder " + shown + " is root's again: " +
                                                    cleared),
                              platform::EVENTLOG_WARNING_TYPE);
        if (!reset.empty())
            m_module.LogEvent(CWideString::FromUtf8("The configuration folder " + shown +
                                                    " is set as a fresh state root has it: " + reset),
                              platform::EVENTLOG_WARNING_TYPE);
        return m_configFolder;
    }
    // Nothing of root's goes into a folder it refused: without the folder
    // no trace is written.
    std::string line = "The configuration folder " + shown + " is not used, no trace is written: ";
    if (error == platform::ERROR_ACCESS_DENIED && !reason.empty())
        line += reason;
    else
        line += "error " + std::to_string(error) + (reason.empty() ? std::string() : " (" + reason + ")");
    m_module.LogEvent(CWideString::FromUtf8(line), platform::EVENTLOG_WARNING_TYPE);
    return m_configFolder;
}

bool CTELUCore::CreateFolderTree(const CWideString& folderText, void* securityAttributes, bool attributesForParents)
{
    CWideString folder = folderText;
    folder.TrimRight(u'\\');
    folder.TrimRight(u' ');
    if (folder.IsEmpty() || QzPath(folder + u"\\").IsRoot() || (folder.GetLength() == 2 && folder[1] == u':'))
        return true;
    const uint32_t attributes = platform::GetFileAttributes(folder);
    if (attributes != platform::INVALID_FILE_ATTRIBUTES && (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0)
        return true;
    if (attributes == platform::INVALID_FILE_ATTRIBUTES && platform::GetLastError() == platform::ERROR_ACCESS_DENIED)
        return false;
    bool created = platform::CreateDirectory(folder);
    if (!created)
    {
        const int slash = folder.ReverseFind(u'\\');
        if (slash <= 0 || !CreateFolderTree(folder.Left(slash), attributesForParents ? securityAttributes : nullptr,
                                            attributesForParents))
            return false;
        created = platform::CreateDirectory(folder);
    }
    if (!created)
        return false;
    if (securityAttributes != nullptr)
        static_cast<CSecurityAttributes*>(securityAttributes)->ApplyToNamedObject(folder, platform::SE_FILE_OBJECT, 0);
    return true;
}

CWideString CTELUCore::GetLogFilePath(const char16_t* fileName, bool make)
{
    // The library opens its trace by host path; a folder that cannot be
    // found gives no trace (its Windows form would name a file in the
    // current folder).
    const CWideString& folder = GetConfigFolder(make);
    if (folder.IsEmpty())
        return CWideString();
    const std::string host = HostPathOf(folder + fileName);
    return host.empty() ? CWideString() : CWideString::FromUtf8(host);
}

bool CTELUCore::TerminateOtherInstances()
{
    // The walk and its reads share the typed command's bound, and a second
    // past it, as the walks of who holds a file do: any account can run
    // this program many times with an empty environment, each read again
    // for a second, and start thousands of processes to be looked at. A
    // read the kernel holds (the process is held with its memory map
    // locked) is given up at that bound, and the rest are not read. Before
    // the command's clock has started a read has the bound alone.
    constexpr std::chrono::milliseconds kReadGrace{1000};
    const auto readLeft = [&] { return platform::CommandTimeLeft(platform::WaitBound(), kReadGrace); };
    // With nothing of it left, no process is looked at: said once, as a walk
    // cut short says it.
    if (readLeft().count() == 0)
    {
        if (!m_othersLeftSaid)
            m_module.LogEvent(u"Instances of this program that may still run are left running: the command's wait ran "
                              u"out before they were looked for");
        m_othersLeftSaid = true;
        return false;
    }
    CQzProcessIteratorByModulePath processes{QzPath(GetModuleFilePath()),
                                             std::chrono::steady_clock::now() + readLeft()};
    bool all = true;
    CQzProcess process;
    const std::string ownRoot = platform::StateRoot();
    // The iterator hands out the processes that run this very program.
    platform::ProcessEntry ownProgram;
    platform::ReadProcessEntry(static_cast<uint32_t>(::getpid()), ownProgram);
    platform::ProcReader reader;
    uint32_t unread = 0;
    for (; processes.GetCurrent(process); processes.Next())
    {
        if (readLeft().count() == 0 || reader.GaveUp())
        {
            ++unread;
            continue;
        }
        // The iterator never hands out the calling process. Each state root
        // is a machine of its own: the same program serving another root is
        // not an instance of this one.
        std::optional<std::string> root = platform::StateRootOfProcess(process.GetProcessId(), reader, readLeft());
        if (!root)
        {
            // Ended since the snapshot (a zombie reads no environment
            // either), ending (its memory, which holds the environment and
            // names the program, is let go before it becomes a zombie), or
            // in the middle of an exec into another program: for a moment
            // none of them reads an environment. Only a process that still
            // runs this program and still reads none is left running; it is
            // read again for a second at most before it is said so.
            bool ours = false;
            for (int look = 0; look < 20 && !root && !reader.GaveUp(); ++look)
            {
                if (look > 0)
                {
                    const std::chrono::milliseconds pause = platform::CommandWaitLeft(std::chrono::milliseconds(50));
                    if (pause.count() == 0)
                        break;
                    std::this_thread::sleep_for(pause);
                }
                const uint64_t started = platform::LiveProcessStartTime(process.GetProcessId());
                platform::ProcessEntry now;
                ours = started != 0 && started == process.GetEntry().startTime &&
                       platform::ReadProcessEntry(process.GetProcessId(), now) && !now.exePath.empty() &&
                       now.exePath == ownProgram.exePath;
                if (!ours)
                    break;
                root = platform::StateRootOfProcess(process.GetProcessId(), reader, readLeft());
            }
            if (reader.GaveUp())
            {
                ++unread;
                continue;
            }
            if (!ours)
                continue;
        }
        if (!root)
        {
            m_module.LogEventFormat(u"%s is left running: its state root cannot be read",
                                    static_cast<const char16_t*>(
                                        CWideString::FromUtf8(platform::ProcessHolder(process.GetProcessId()).Text())));
            continue;
        }
        if (!platform::SameStateRoot(*root, ownRoot))
            continue;
        // Named before it is ended: what an ended process ran cannot be read.
        const CWideString named = CWideString::FromUtf8(platform::ProcessHolder(process.GetProcessId()).Text());
        if (!process.CloseOrTerminate(
                static_cast<uint32_t>(qzdba::CCatalogueKeeper::WaitLeft(ShutdownWait(kCloseGrace)).count()), 3))
        {
            all = false;
            m_module.LogEventFormat(u"%s could not be ended", static_cast<const char16_t*>(named));
        }
    }
    if (unread != 0)
    {
        all = false;
        m_othersLeftSaid = true;
        m_module.LogEventFormat(u"%u processes of this program are left running: the command's wait ran out before "
                                u"their state roots were read",
                                unread);
    }
    if (processes.Unread() != 0)
    {
        all = false;
        m_othersLeftSaid = true;
        m_module.LogEventFormat(u"Instances of this program among %u processes are left running: the command's wait "
                                u"ran out before those processes were looked at",
                                static_cast<uint32_t>(processes.Unread()));
    }
    return all;
}

bool CTELUCore::CloseParentProcess()
{
    CQzProcess self(static_cast<uint32_t>(::getpid()));
    CQzProcess parent;
    if (!self.GetParent(parent))
        return false;
    // Never the init process nor a service manager's process: a process
    // started by the service manager has no parent of its own.
    if (parent.GetProcessId() <= 1 || std::getenv(platform::kServiceNameVariable) != nullptr)
        return false;
    return parent.CloseOrTerminate(5000, 3);
}

bool CTELUCore::UninstallCleanup()
{
    TerminateOtherInstances();
    qzdba::CDBAccessMap::LogoutGlobalMap();
    CWideString leftStopping;
    if (const int32_t code = qzdba::QZDBShutdownServer(&leftStopping); code == qzdba::QZDB_E_SERVER_TIMEOUT)
    {
        // The command's bound ran out while the server was stopping: said in
        // one line, as what the command waited for.
        m_module.LogEvent(leftStopping, platform::EVENTLOG_WARNING_TYPE);
        if (const char* keyword = RunModeKeyword(m_runMode))
            std::fprintf(stderr, "telu: %s: %s\n", keyword, leftStopping.ToUtf8().c_str());
    }
    else if (code < 0)
        m_module.LogEventFormat(u"Stopping the database server failed: %s", static_cast<const char16_t*>(Hex(code)));
    if (const int32_t code = qzdba::QZDBRemoveDBService(); code < 0)
        m_module.LogEventFormat(u"Removing the database server's service failed: %s",
                                static_cast<const char16_t*>(Hex(code)));
    return true;
}

int32_t CTELUCore::CatalogueGeneration()
{
    QzPath path;
    if (qzdba::QZDBGetDatabaseFilePath(path) < 0 || !FileExists(path.GetPath()))
        return 0;
    return DatabaseGeneration(path.GetPath());
}

CWideString CTELUCore::SetAsideContent()
{
    QzPath path;
    if (qzdba::QZDBGetDatabaseFilePath(path) < 0 || FolderOf(path.GetPath()).IsEmpty())
        return CWideString();
    return qzdba::CCatalogueKeeper::Content(FolderOf(path.GetPath()) + qzdba::kSetAsideFileName);
}

bool CTELUCore::RenameDatabaseOnUninstall(int32_t generation, const CWideString& setAsideContent)
{
    QzPath path;
    if (qzdba::QZDBGetDatabaseFilePath(path) < 0)
    {
        m_module.LogEvent(u"The database file is not known");
        return false;
    }
    // A catalogue that cannot be read while a restore's copy waits beside it
    // to go back (a login puts it back): both stay, and the command says so.
    const CWideString copy = FolderOf(path.GetPath()) + qzdba::kTempRestoreName;
    if (generation == 0 && FileExists(path.GetPath()) && FileExists(copy) && !FolderOf(path.GetPath()).IsEmpty())
    {
        const CWideString text = u"The catalogue " + CWideString::FromUtf8(HostPathOf(path.GetPath())) +
                                 u" cannot be read and the database a restore kept as " +
                                 CWideString::FromUtf8(HostPathOf(copy)) +
                                 u" waits to go back: neither is set aside, both stay as they are; the first login "
                                 u"after telu -register puts the kept one back";
        m_module.LogEvent(text, platform::EVENTLOG_WARNING_TYPE);
        RunStepFailed(text);
        return false;
    }
    // A catalogue of the older generation (a conversion rolled back) keeps
    // its name.
    if (!FileExists(path.GetPath()) || generation <= kOlderODS ||
        platform::IsRelativeToCurrentFolder(path.GetPath()) || FolderOf(path.GetPath()).IsEmpty())
        return false;
    qzdba::CCatalogueKeeper keeper(path.GetPath());
    CWideString failure;
    if (SetDatabaseFileAside(m_module, keeper, path.GetPath(), FolderOf(path.GetPath()) + qzdba::kSetAsideFileName,
                             setAsideContent, &failure))
        return true;
    // The catalogue stays under its name (a two-step move that failed puts
    // its first step back): the command says so, and how to finish it.
    const bool held = platform::GetLastError() == platform::ERROR_SHARING_VIOLATION;
    const char* again = m_runMode == eRunPreUpdate || m_runMode == eRunCloseParent ? "-preupdate" : "-unregister";
    RunStepFailed(failure + u"; the catalogue stays in use under its name" +
                  (held ? u"; end that process or let it finish, then run telu " + CWideString::FromUtf8(again) +
                              u" again"
                        : CWideString()));
    return false;
}

int32_t CTELUCore::DatabaseGeneration(const CWideString& databasePath)
{
    int32_t ods = 0;
    if (!GetOdsVersion(HostPathOf(databasePath), ods, StatToolPath()))
        return 0;
    if (ods <= kOlderODS)
        return ods;
    // The current engine writes one structure only: the older generation is
    // a file whose login is refused for its schema.
    qzdba::IQZDBAccess* probe = nullptr;
    CWideString error;
    const int32_t code = qzdba::QZDBCreateAccess(&probe, g_LogLevel, GetLogFilePath(kServiceLog), &error,
                                                 qzdba::eAppendTrace | qzdba::eOpenExisting, databasePath);
    if (probe != nullptr)
    {
        probe->Logout();
        probe->Release();
    }
    return code == qzdba::QZDB_E_WRONG_ODS ? kOlderODS : ods;
}

bool CTELUCore::FixDatabaseOnInstall()
{
    QzPath path;
    if (qzdba::QZDBGetDatabaseFilePath(path) < 0)
    {
        m_module.LogEvent(u"The database file is not known");
        return false;
    }
    const CWideString folder = FolderOf(path.GetPath());
    // The files beside the catalogue are named from its folder: a path
    // without a drive and a folder would put them in the current folder of
    // whoever runs the program.
    if (platform::IsRelativeToCurrentFolder(path.GetPath()) || folder.IsEmpty())
    {
        m_module.LogEventFormat(u"The database path %s has no folder: nothing is moved",
                                static_cast<const char16_t*>(path.GetPath()));
        return false;
    }
    // From the judgement of the catalogue until the last rename.
    qzdba::CCatalogueKeeper keeper(path.GetPath());
    if (FileExists(path.GetPath()))
    {
        if (DatabaseGeneration(path.GetPath()) != kOlderODS)
            return true;
        qzdba::CDBAccessMap::LogoutGlobalMap();
        if (!SetDatabaseFileAside(m_module, keeper, path.GetPath(), folder + kNotConvertedName))
            return false;
    }
    // The catalogue set aside at the unregistration comes back, never over
    // a file (the move does not replace). One the library finds beside a
    // catalogue made since is judged by the login that follows.
    const CWideString uninstalled = folder + qzdba::kSetAsideFileName;
    // A fifo, socket, device, folder or link at its name holds no rows to
    // bring back: it goes aside unopened, in one line.
    CWideString planted;
    if (keeper.MovePlantAside(uninstalled, planted) != qzdba::CCatalogueKeeper::EPlant::None)
        m_module.LogEvent(u"No catalogue is set aside as " + CWideString::FromUtf8(HostPathOf(uninstalled)) + u": " +
                              planted,
                          platform::EVENTLOG_WARNING_TYPE);
    CWideString failure;
    if (!FileExists(uninstalled) || MoveDatabaseFile(m_module, keeper, uninstalled, path.GetPath(), &failure))
    {
        // Back under its name it is in use again, under the same keeper: a
        // login meanwhile (the service's, started by this registration)
        // finds a delete of it left for the next start cancelled by this
        // command.
        if (FileExists(path.GetPath()))
            qzdba::CCatalogueKeeper::TakenBackIntoUse(path.GetPath(), u"telu -register");
        return true;
    }
    const bool held = platform::GetLastError() == platform::ERROR_SHARING_VIOLATION;
    RunStepFailed(failure + u"; the catalogue stays set aside" +
                  (held ? CWideString(u"; end that process or let it finish, then run telu -register again")
                        : CWideString()));
    return false;
}

}  // namespace telu
