#pragma once
// Conversion of a catalogue of the older generation: the conversion library
// Drusk reads the old database, its content is copied object by object into
// a new database file, and the files are swapped with a rollback record in
// the registry until the installer commits or rolls back.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/WideString.h"
#include "legacy/DruskInterface.h"
#include "qzdba/Interfaces.h"
#include "platform/FileSystem.h"
#include "platform/Holders.h"
#include "platform/Registry.h"
#include "qzdba/connection/DBLocation.h"
#include "service/TELUCore.h"

namespace qzdba {
class CCatalogueKeeper;
class IQZDBCategory;
class IQZDBWrite;
}  // namespace qzdba

namespace telu {

using platform::E_ABORT;
using platform::E_PENDING;
using platform::HRESULT;
using platform::S_FALSE;
using platform::STG_E_MEDIUMFULL;

// The rollback record below HKEY_LOCAL_MACHINE.
inline constexpr char16_t kConvRollbackKey[] = u"SOFTWARE\\BRENVO\\Common\\Database\\ConvRollback";
// The database file and the conversion's files beside it.
inline constexpr const char16_t* kDatabaseFileName = qzdba::kDatabaseFileName;
inline constexpr const char16_t* kWorkingFileName = qzdba::kConversionWorkingFileName;
inline constexpr const char16_t* kKeptOldFileName = qzdba::kConversionKeptOldFileName;

// The steps of the swap that `ConversionEnvironment::swapStep` reports.
enum SwapStep : int
{
    eSwapRecordWritten = 1,  // the rollback record names both files
    eSwapOldKept = 2,        // the old database has its kept name
    eSwapDone = 3,           // the new database has the database's name
};

// Drusk's soft "no value" counts as success.
inline bool DruskSucceeded(int32_t status)
{
    return status >= 0 || status == QZDB15_NOT_FOUND;
}

// What the conversion reaches outside itself; tests replace single parts.
struct ConversionEnvironment
{
    // The folder Drusk is loaded from (host path with its trailing '/');
    // empty: the program's folder.
    std::string libraryFolder;
    // Bytes available to the caller on the volume of a folder (Windows
    // path); false when they cannot be had.
    std::function<bool(const CWideString& folder, uint64_t& available)> freeSpace;
    // The pause between attempts of a login that answered "busy".
    std::function<void(std::chrono::milliseconds)> pause;
    // The generation of a database file: 10 older, 11 and above current,
    // 0 unknown.
    std::function<int32_t(const CWideString& databasePath)> generation;
    // Called once both sessions are closed, before the files are swapped:
    // whoever else holds the database lets go of it.
    std::function<void()> beforeSwap;
    // Writes the rollback record's two values into the open key and checks
    // them; false when either is not there as written.
    std::function<bool(const CWideString& keptOld, const CWideString& database)> writeRollbackValues;
    // Called at each step of the swap, once the step is done (tests stop the
    // process there).
    std::function<void(int step)> swapStep;
    // How long the swap waits for the server to close both files.
    std::chrono::milliseconds fileReleaseLimit{std::chrono::seconds(20)};
    // The service name of the older server; when the new side's server has
    // the same name, the old side only logs out.
    CWideString legacyServerServiceName{u"FirebirdServerBRENVOInstance"};
};

class CConvertFB15toFB21
{
public:
    explicit CConvertFB15toFB21(ConversionEnvironment environment = {});
    virtual ~CConvertFB15toFB21();
    CConvertFB15toFB21(const CConvertFB15toFB21&) = delete;
    CConvertFB15toFB21& operator=(const CConvertFB15toFB21&) = delete;

    HRESULT Convert(const CWideString& legacyTrace, const CWideString& newTrace, IConvertProgressSink* sink,
                    bool testRun, int32_t traceLevel);
    bool CommitConversion();
    // False when nothing was rolled back: with RollbackFailure() empty there
    // was no conversion to roll back, else it says why the one found stays.
    bool RollbackConversion();
    const CWideString& RollbackFailure() const { return m_rollbackFailure; }

    bool ReportProgress(uint32_t promille, const char16_t* label);
    bool CheckResult(int32_t status);

    // The counters the test-run report gives.
    int32_t FilesProcessed() const { return m_filesProcessed; }
    int32_t FilesSucceeded() const { return m_filesSucceeded; }
    int32_t MalformedFiles() const { return m_malformedFiles; }
    int32_t BackupsProcessed() const { return m_backupsProcessed; }
    int32_t BackupsSucceeded() const { return m_backupsSucceeded; }

    // The copy steps (ConversionCopy.cpp).
    bool CopyAll();
    bool CopyExtensions();
    bool CopyCategories();
    bool ConvertCategory(IQZDB15Category* legacy, qzdba::IQZDBCategory** out);
    bool CopyFiles();
    bool ConvertFile(IQZDB15DataSet* row, qzdba::IQZDBWrite* writer);
    bool CopyFileProperties(IQZDB15DataSet* row, qzdba::IQZDBWrite* writer);
    bool CopyDirectories();
    bool CopyBackupInfos();
    bool FindConvertedFile(int32_t oldId, int32_t& newId) const;
    bool FindConvertedDirectory(int32_t oldId, int32_t& newId) const;

    // The library's entry as it was bound (tests of the binding).
    bool LibraryLoaded() const { return m_library != nullptr; }
    // The line that refused the conversion library (empty when none was).
    const std::string& LibraryRefusal() const { return m_libraryRefusal; }

private:
    HRESULT ConvertSteps(const CWideString& legacyTrace, const CWideString& newTrace, bool testRun,
                         int32_t traceLevel);
    bool BindLibrary();
    void DropLibrary();
    void CloseLegacySession(bool removeService);
    void CloseNewAccess(bool shutdownServer);
    // Whether nobody holds the file within the command's bound; else
    // `holder` (when given) says who still does.
    bool WaitUntilReleased(const CWideString& path, platform::FileHolder* holder = nullptr);
    // The event line of a conversion that failed for want of room.
    void ReportFullDisk(const CWideString& folder) const;
    void ReportNothingConverted() const;
    HRESULT SwapFiles();
    // A swap that a crash cut short, found by the rollback record and the
    // files it names.
    enum class Interrupted
    {
        eNone,       // no record, or a stale one (now gone)
        eFinished,   // the new database now has the database's name
        eRolledBack, // the old database has its name again, the record is gone
        ePending,    // a finished conversion waits for commit or rollback
        eUnknown,    // files that no step of the swap leaves: nothing touched
        eDamaged,    // a kept old file, and a record that cannot be read: nothing touched
    };
    // The swap's files beside the library's database, and whether the
    // rollback record names exactly those.
    struct SwapPaths
    {
        CWideString database, keptOld, working;
        // The record's two values as they were read.
        CWideString recordKeptOld, recordDatabase;
        bool recordPresent = false;
        // Names the catalogue's own two files.
        bool recordSound = false;
        // Readable, but names other files: never used.
        bool recordForeign = false;
    };
    static bool FindSwapPaths(platform::RegKey& key, SwapPaths& paths);
    // The event line of a record naming other files than the catalogue's.
    static void ReportForeignRecord(const SwapPaths& paths, const CWideString& outcome);
    Interrupted TakeUpInterruptedSwap();
    // Removes a working file that no step of a swap needs any more (a copy
    // cut short) once nothing holds it.
    void RemoveWorkingFile(const CWideString& working);
    // Deletes the older generation's backups the conversion judged (the
    // list its record keeps), each only as judged.
    static void DeleteOlderGenerationBackups(
        qzdba::CCatalogueKeeper& keeper, const std::vector<std::pair<CWideString, platform::FileIdentity>>& backups);
    void ClearCategoryMap();
    bool CommitFiles(qzdba::IQZDBWrite* writer);
    bool OldServerIsNewServer() const;

    ConversionEnvironment m_env;
    CWideString m_rollbackFailure;
    bool m_abort = false;
    void* m_library = nullptr;
    std::string m_libraryRefusal;
    QZDBA15LoginFunction m_login = nullptr;
    IQZDB15Access* m_session = nullptr;
    qzdba::IQZDBAccess* m_access = nullptr;
    CWideString m_workingFile;
    CWideString m_databaseFile;
    IConvertProgressSink* m_sink = nullptr;
    std::map<int32_t, qzdba::IQZDBCategory*> m_categories;
    std::map<int32_t, int32_t> m_files;
    std::map<int32_t, int32_t> m_directories;
    std::set<int32_t> m_newFileIds;
    // Files written since the writer's last commit: a failed commit takes
    // them out of the maps again.
    std::vector<std::pair<int32_t, int32_t>> m_uncommittedFiles;
    int32_t m_filesProcessed = 0;
    int32_t m_filesSucceeded = 0;
    int32_t m_malformedFiles = 0;
    int32_t m_backupsProcessed = 0;
    int32_t m_backupsSucceeded = 0;
};

// The test run's report: the summary and the whole block appended to the
// report file.
CWideString ConversionSummary(HRESULT result, const CConvertFB15toFB21& converter, uint64_t elapsedMs);
// `osName` null: the Windows version could not be read, the report has no
// "OS: " line.
CWideString ConversionReport(const CWideString& computer, const CWideString* osName, const platform::SYSTEMTIME& now,
                             const CWideString& summary);
// The report's name of the configured Windows version; empty for the
// releases it has no name for.
CWideString ConversionOsName(uint32_t major, uint32_t minor, uint32_t build);
// "TestOut_<computer>_YYYY-MM-DD_hh.mm.txt".
CWideString ConversionReportFileName(const CWideString& computer, const platform::SYSTEMTIME& now);
// Appends the report for this computer, now, to its file in `hostFolder`.
bool AppendConversionReport(const std::string& hostFolder, const CWideString& summary);

}  // namespace telu
