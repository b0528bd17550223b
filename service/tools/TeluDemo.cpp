// A small helper of the quickstart, standing in for the setup program and a
// media application: it names the database server's instance, flags a
// folder as watched through the access library, lists the catalogue rows of
// the files in a folder (with the rows whose file is missing marked), and
// shows the service's state. Folders are absolute host paths.
//
//   telu-demo instance <instance folder>
//   telu-demo watch <host folder> [extension ...]
//   telu-demo list <host folder>
//   telu-demo status
#include <sys/stat.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/WideString.h"
#include "platform/FileSystem.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "platform/StateRoot.h"
#include "qzdba/schema/ColumnIDs.h"
#include "qzdba/query/Conditions.h"
#include "qzdba/library/DBDirectory.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/query/DataSet.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/library/Extension.h"
#include "qzdba/FlatFunctions.h"
#include "qzdba/query/Read.h"
#include "service/LoginFailure.h"

namespace {

constexpr int32_t kWatched = 0x10000;
constexpr int32_t kExtensionWatched = 0x1;
// Set by the watcher on a row whose file it no longer finds.
constexpr int32_t kFileMissing = 0x8;

template <class T>
struct Held
{
    T* p = nullptr;
    ~Held()
    {
        if (p != nullptr)
            p->Release();
    }
};

int Fail(const char* what, int32_t code)
{
    CWideString error;
    qzdba::QZDBGetLastErrorText(error);
    // One line: the library's text runs on over several.
    std::string text = error.ToUtf8();
    text = text.substr(0, text.find('\n'));
    std::fprintf(stderr, "%s failed: 0x%08X %s\n", what, static_cast<uint32_t>(code), text.c_str());
    return 1;
}

// Files of these extensions are taken into the catalogue by the watcher.
int WatchExtensions(const std::vector<std::string>& extensions)
{
    qzdba::CDBAccessMap* map = nullptr;
    if (qzdba::CDBAccessMap::GetGlobalDBAccessMap(map) == 0 || map == nullptr)
        return Fail("reaching the access map", qzdba::QZDB_E_FAIL);
    int result = 0;
    for (const std::string& name : extensions)
    {
        Held<qzdba::IQZDBExtension> extension;
        int32_t flags = 0;
        int32_t code = map->GetExtension(&extension.p, CWideString::FromUtf8(name));
        if (code >= 0)
        {
            extension.p->GetExtensionFlags(&flags);
            code = extension.p->SetExtensionFlags(flags | kExtensionWatched);
        }
        if (code >= 0)
            code = extension.p->Commit();
        if (code < 0)
            result = Fail(("watching the extension " + name).c_str(), code);
        else
            std::printf("files ending in %s are taken into the catalogue\n", name.c_str());
    }
    map->Release();
    return result;
}

int Watch(const CWideString& folder)
{
    Held<qzdba::IQZDBDirectory> directory;
    if (const int32_t code = qzdba::IQZDBDirectory::ConstructLocalDir(&directory.p, folder); code < 0)
        return Fail("looking up the folder", code);
    if (const int32_t code = directory.p->SetFlags(kWatched); code < 0)
        return Fail("flagging the folder", code);
    if (const int32_t code = directory.p->Commit(); code < 0)
        return Fail("storing the folder", code);
    int32_t id = 0;
    directory.p->GetDirectoryID(&id);
    std::printf("flagged %s as watched (directory id %d)\n", folder.ToUtf8().c_str(), id);
    return 0;
}

int List(const CWideString& folder)
{
    Held<qzdba::IQZDBCondition> condition;
    if (const int32_t code = qzdba::QZDBCreateDirCondition(&condition.p, folder); code < 0)
        return Fail("making the condition", code);
    Held<qzdba::IQZDBRead> read;
    if (const int32_t code = qzdba::QZDBCreateRead(condition.p, &read.p); code < 0)
        return Fail("making the read", code);
    qzdba::TColumnSet columns(qzdba::qzdbcolFileID);
    for (qzdba::TInternColumnID id : {qzdba::qzdbcolFilename, qzdba::qzdbcolDirectory, qzdba::qzdbcolDrive,
                                      qzdba::qzdbcolExtension, qzdba::qzdbcolFileFlags})
        columns.Add(id);
    if (const int32_t code = read.p->AddColumnOfInterest(columns, false); code < 0)
        return Fail("choosing the columns", code);
    if (const int32_t code = read.p->Execute(-1); code < 0)
        return Fail("reading", code);
    int rows = 0;
    for (;;)
    {
        Held<qzdba::IQZDBDataSet> row;
        if (read.p->Fetch(&row.p) < 0 || row.p == nullptr)
            break;
        int32_t id = 0;
        int32_t flags = 0;
        CWideString path;
        row.p->GetFileID(&id);
        row.p->GetFullPath(path);
        row.p->GetFileFlags(&flags);
        std::printf("  row %d: %s%s\n", id, path.ToUtf8().c_str(),
                    (flags & kFileMissing) != 0 ? "  (missing: the file was not found on disk)" : "");
        ++rows;
    }
    std::printf("%d row(s) in the catalogue for %s\n", rows, folder.ToUtf8().c_str());
    return 0;
}

int Instance(const char* folder)
{
    platform::RegKey key;
    uint32_t error = platform::RegKey::Create(platform::RegRoot::LocalMachine, qzdba::kDatabaseKey,
                                              platform::KEY_ALL_ACCESS, key);
    if (error == 0)
        error = key.SetString(qzdba::kDefaultInstanceName, CWideString::FromUtf8(folder));
    if (error != 0)
    {
        std::fprintf(stderr, "naming the instance failed: error %u\n", error);
        return 1;
    }
    std::printf("database server instance: %s\n", folder);
    return 0;
}

// What the state root lacks for the command, in one line naming the root;
// empty when nothing is missing. Every command needs the registration: on a
// root that is not registered (never, or no longer after -unregister) a
// login would make a catalogue and start the database server for nobody.
// status asks about the service, so a missing one is its first answer; list
// and watch name a missing instance first, whose line says all the set-up.
std::string MissingInStateRoot(const std::string& command)
{
    const std::string root = platform::StateRoot();
    const std::string prefix = "telu-demo " + command + ": the state root " + root;
    struct stat st{};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return prefix + " is no folder: name the root telu -register used (TELU_ROOT=<folder>)";
    platform::ServiceStatus status;
    const bool registered =
        platform::ServiceControl().QueryStatus(qzdba::kTeluServiceName, status) != platform::ERROR_SERVICE_DOES_NOT_EXIST;
    if (!registered && command == "status")
        return "telu-demo " + command + ": " + telu::NotRegisteredText(root);
    platform::RegKey key;
    CWideString instance;
    if (platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(qzdba::kDatabaseKey), platform::KEY_READ,
                               key) != 0 ||
        key.GetString(qzdba::kDefaultInstanceName, instance) != 0 || instance.IsEmpty())
        return "telu-demo " + command + ": " + telu::NoInstanceText(root);
    if (!registered)
        return "telu-demo " + command + ": " + telu::NotRegisteredText(root);
    return std::string();
}

int Status()
{
    if (const std::string missing = MissingInStateRoot("status"); !missing.empty())
    {
        std::printf("%s\n", missing.c_str());
        return 1;
    }
    platform::ServiceStatus status;
    const uint32_t error = platform::ServiceControl().QueryStatus(qzdba::kTeluServiceName, status);
    const char* const states[] = {"?", "stopped", "start pending", "stop pending", "running"};
    if (error != 0)
        std::printf("service Telu: not installed (error %u)\n", error);
    else
        std::printf("service Telu: %s (pid %u)\n", status.currentState <= 4 ? states[status.currentState] : "other",
                    status.processId);
    return error == 0 && status.currentState == platform::SERVICE_RUNNING ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    const std::string command = argc >= 2 ? argv[1] : "";
    const char* const usage =
        "usage: telu-demo instance|list <folder> | telu-demo watch <folder> [extension ...] | telu-demo status\n";
    if (argc == 2 && (command == "--help" || command == "-h"))
    {
        std::printf("%s", usage);
        std::printf("The quickstart's helper, with the state root $TELU_ROOT (else /var/lib/telu):\n"
                    "  instance <folder>           name the database server's instance the library uses\n"
                    "  watch <folder> [.ext ...]   flag a folder as watched, catalogue these extensions\n"
                    "  list <folder>               the catalogue's rows of the files in a folder\n"
                    "  status                      the service's state (exit 0 when running)\n"
                    "Folders are absolute paths.\n");
        return 0;
    }
    if (command == "status" && argc == 2)
        return Status();
    if (argc < 3 || (argc > 3 && command != "watch") || (command != "watch" && command != "list" && command != "instance"))
    {
        std::fprintf(stderr, "%s", usage);
        return 2;
    }
    if (command == "instance")
        return Instance(argv[2]);
    const std::string host = argv[2];
    if (host.empty() || host[0] != '/')
    {
        std::fprintf(stderr, "telu-demo %s: %s is not an absolute path: give the folder from / on (e.g. \"$PWD/%s\")\n",
                     command.c_str(), host.c_str(), host.c_str());
        return 1;
    }
    struct stat st{};
    const bool found = ::stat(host.c_str(), &st) == 0;
    if (!found || !S_ISDIR(st.st_mode))
    {
        std::fprintf(stderr, "telu-demo %s: no folder %s: %s\n", command.c_str(), host.c_str(),
                     found ? "not a directory" : std::strerror(errno));
        return 1;
    }
    CWideString folder;
    if (const uint32_t error = platform::HostToWindowsPath(argv[2], folder))
    {
        std::fprintf(stderr, "%s has no Windows path: error %u\n", argv[2], error);
        return 1;
    }
    if (const std::string missing = MissingInStateRoot(command); !missing.empty())
    {
        std::fprintf(stderr, "%s\n", missing.c_str());
        return 1;
    }
    if (const int32_t code = qzdba::QZDBLogin(0, nullptr, 0); code < 0)
    {
        // The cause, as telu names it, not the first line of the library's
        // report.
        CWideString error;
        qzdba::QZDBGetLastErrorText(error);
        const CWideString cause = telu::LoginFailureCause(error);
        if (cause.IsEmpty())
            return Fail(("logging in under the state root " + platform::StateRoot()).c_str(), code);
        std::fprintf(stderr, "telu-demo %s: the login under the state root %s failed: %s (0x%08X)\n", command.c_str(),
                     platform::StateRoot().c_str(), cause.ToUtf8().c_str(), static_cast<uint32_t>(code));
        return 1;
    }
    int result = 0;
    if (command == "watch")
        result = WatchExtensions(std::vector<std::string>(argv + 3, argv + argc)) | Watch(folder);
    else
        result = List(folder);
    qzdba::CDBAccessMap::LogoutGlobalMap();
    return result;
}
