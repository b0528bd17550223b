#include "qzdba/connection/Generation.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "fbl/Statement.h"
#include "fbl/Transaction.h"

extern char** environ;

namespace qzdba {

namespace {

// The standard output of a program, or nothing when it cannot run.
bool RunAndRead(const std::vector<std::string>& argv, std::string& output)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned != 0)
    {
        close(pipeFds[0]);
        return false;
    }
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(pipeFds[0], buffer, sizeof(buffer))) > 0)
        output.append(buffer, static_cast<size_t>(got));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return true;
}

bool Exists(FBL::IDatabase* database, FBL::ITransaction* transaction, const CWideString& sql)
{
    FBL::Statement statement(FBL::StatementFactory(database, transaction));
    statement->Execute(sql);
    int32_t count = 0;
    return statement->Fetch() && !statement->Get(1, count) && count > 0;
}

bool RelationExists(FBL::IDatabase* database, FBL::ITransaction* transaction, const char16_t* name)
{
    return Exists(database, transaction,
                  CWideString(u"SELECT COUNT(*) FROM RDB$RELATIONS WHERE UPPER(RDB$RELATION_NAME) = UPPER('") + name +
                      u"')");
}

}  // namespace

int ReadODSMajor(const std::string& statTool, const std::string& databaseHostPath)
{
    std::string output;
    if (!RunAndRead({statTool, "-h", databaseHostPath}, output))
        return 0;
    const std::string marker = "ODS version";
    const size_t at = output.find(marker);
    if (at == std::string::npos)
        return 0;
    return std::atoi(output.c_str() + at + marker.size());
}

EDBGeneration ProbeGeneration(FBL::IDatabase* database)
{
    FBL::Transaction transaction(FBL::TransactionFactory(database, FBL::amRead, FBL::ilConcurrency, FBL::lrNoWait, 0));
    transaction->Start();
    // The older schema's catalogue creates its code-page collations before
    // anything else; the current schema never has them, and only the
    // current one has the database info table.
    const bool olderCollations = Exists(database, transaction.intf(),
                                        u"SELECT COUNT(*) FROM RDB$COLLATIONS WHERE RDB$COLLATION_NAME STARTING WITH "
                                        u"'QZ_WIN'");
    const bool currentTable = RelationExists(database, transaction.intf(), u"T_DatabaseInfo");
    transaction->Commit();
    return olderCollations && !currentTable ? EDBGeneration::Older : EDBGeneration::Current;
}

bool CarriesCurrentSchema(FBL::IDatabase* database)
{
    if (ProbeGeneration(database) != EDBGeneration::Current)
        return false;
    FBL::Transaction transaction(FBL::TransactionFactory(database, FBL::amRead, FBL::ilConcurrency, FBL::lrNoWait, 0));
    transaction->Start();
    const bool schema = RelationExists(database, transaction.intf(), u"T_DatabaseInfo") &&
                        RelationExists(database, transaction.intf(), u"T_Files");
    transaction->Commit();
    return schema;
}

bool HoldsNoCatalogueRows(FBL::IDatabase* database)
{
    if (!CarriesCurrentSchema(database))
        return false;
    FBL::Transaction transaction(FBL::TransactionFactory(database, FBL::amRead, FBL::ilConcurrency, FBL::lrNoWait, 0));
    transaction->Start();
    std::vector<CWideString> tables;
    {
        FBL::Statement statement(FBL::StatementFactory(database, transaction.intf()));
        statement->Execute(u"SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 "
                           u"AND RDB$VIEW_BLR IS NULL");
        while (statement->Fetch())
        {
            CWideString name;
            statement->Get(1, name);
            tables.push_back(name);
        }
    }
    // What a catalogue writes of itself as it is made.
    static const char16_t* const kOwnTables[] = {u"T_DATABASEINFO", u"T_TIMEZONELOG"};
    bool empty = true;
    for (const CWideString& table : tables)
    {
        if (std::any_of(std::begin(kOwnTables), std::end(kOwnTables),
                        [&](const char16_t* own) { return table.CompareNoCase(own) == 0; }))
            continue;
        CWideString quoted = table;
        quoted.Replace(u"\"", u"\"\"");
        if (Exists(database, transaction.intf(),
                   u"SELECT COUNT(*) FROM RDB$DATABASE WHERE EXISTS (SELECT 1 FROM \"" + quoted + u"\")"))
        {
            empty = false;
            break;
        }
    }
    transaction->Commit();
    return empty;
}

bool CountMediaFiles(FBL::IDatabase* database, int64_t& files)
{
    FBL::Transaction transaction(FBL::TransactionFactory(database, FBL::amRead, FBL::ilConcurrency, FBL::lrNoWait, 0));
    transaction->Start();
    const bool table = RelationExists(database, transaction.intf(), u"T_Files");
    files = 0;
    if (table)
    {
        FBL::Statement statement(FBL::StatementFactory(database, transaction.intf()));
        statement->Execute(u"SELECT COUNT(*) FROM T_Files");
        if (statement->Fetch())
            statement->Get(1, files);
    }
    transaction->Commit();
    return table;
}

bool MayBeOlderGenerationBackup(const std::string& backupHostPath, const platform::FileIdentity& judged)
{
    const int fd = ::open(backupHostPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != judged.device || st.st_ino != judged.inode)
    {
        ::close(fd);
        return false;
    }
    // A table's name is written as its length and its name in capitals.
    const std::string mark = std::string(1, '\x0e') + "T_DATABASEINFO";
    std::string window;
    std::vector<char> buffer(1 << 20);
    // A backup that cannot be read to its end is not judged older.
    bool found = false;
    for (;;)
    {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            found = true;
        if (got <= 0)
            break;
        // The tail of the last read goes before this one: a mark cut by the
        // read's end is still found.
        window.erase(0, window.size() > mark.size() ? window.size() - mark.size() : 0);
        window.append(buffer.data(), static_cast<size_t>(got));
        if (window.find(mark) != std::string::npos)
        {
            found = true;
            break;
        }
    }
    ::close(fd);
    return !found;
}

EDBGeneration ProbeFileGeneration(const std::string& statTool, const std::string& databaseHostPath, int currentODS,
                                  FBL::IDatabase* attachment)
{
    const int ods = ReadODSMajor(statTool, databaseHostPath);
    if (ods == 0)
        return EDBGeneration::Unknown;
    if (ods < currentODS)
        return EDBGeneration::Older;
    if (attachment == nullptr)
        return EDBGeneration::Unknown;
    return ProbeGeneration(attachment);
}

}  // namespace qzdba
