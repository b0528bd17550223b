#pragma once
// The program's core: it turns the command line into a run mode and performs
// it, holds the program's own database access and the folder watcher, and
// carries the bodies of the COM methods. It is the registry guard too.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/WideString.h"
#include "platform/Com.h"
#include "platform/Processes.h"
#include "qzdba/Interfaces.h"
#include "service/RegistrySafeGuard.h"
#include "service/WatchDirs.h"

namespace telu {

class CServiceModule;
struct ConversionEnvironment;

// The conversion's progress callback as the core hands it on.
class IConvertProgressSink
{
public:
    virtual ~IConvertProgressSink() = default;
    // Per mille done; control is 0 continue, 1 cancel.
    virtual int32_t OnProgress(uint32_t promille, int32_t& control) = 0;
};

// The log level handed to the database library when it logs in.
extern int32_t g_LogLevel;

using platform::E_FAIL;
using platform::S_OK;

// Registry key of the service's own values ("LogLevel", "WatchRegistry").
inline constexpr char16_t kTeluKey[] = u"Software\\Brenvo\\Common\\Database\\TELU";

enum ERunMode : int32_t
{
    eRunService = 0,
    eRunRegister = 1,
    eRunUnregister = 2,
    eRunPreUpdate = 3,
    eRunWatchDirChanged = 4,
    eRunShutdown = 5,
    eRunConvert = 8,
    eRunCommitConvert = 9,
    eRunRollbackConvert = 10,
    eRunCloseParent = 11,
};

// The command line of argv[1..] for the tokenizer: the arguments joined
// with blanks, written so that each one stays one (an argument that starts
// with a dash or a slash is an option, any other is plain text, whatever
// quotes, dashes, slashes or backslashes it holds).
CWideString JoinArguments(int argc, char** argv);

// What the program's arguments ask for, judged before anything is made:
// a run, the keywords (-help, --help, -h, help), or the keywords because an argument
// is no keyword (`word`). An argument is a keyword with its dash or slash,
// the value after a keyword that takes one, or the option COM's start adds.
struct ArgumentsVerdict
{
    enum EKind
    {
        eRun,
        eHelp,
        eUnknown,
    } kind;
    std::string word;
};
ArgumentsVerdict JudgeArguments(int argc, char** argv);
// The keywords in a few lines, for -help and for a word that is none.
std::string KeywordsText();

// Reads the "ODS version" a statistics tool prints for a database file
// (host path); true only for 1 to 99. The tool runs with "-h" and is killed
// when it does not end within the limit. It is judged as the program image
// is (platform::OpenTrustedFile) and run through the descriptor judged; a
// refused tool is not run (false, one line through ReportDiagnostic and the
// same line as a warning in the event log).
bool GetOdsVersion(const std::string& databaseHostPath, int32_t& ods, const std::string& statTool,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));
// The statistics tool: "gstat" beside the program when there is one, else
// the engine's tool.
std::string StatToolPath();

class CTELUCore : public CRegistrySafeGuard
{
public:
    explicit CTELUCore(CServiceModule& module);
    ~CTELUCore() override;

    // The whole life of the process after the entry set the module up.
    void Run(const char16_t* commandLine);

    // ---- the command line
    void ParseCommandLine(const char16_t* commandLine);
    void HandleKeyword(const char16_t* option, const char16_t* rest);
    static bool MatchKeyword(const char16_t* option, const char16_t* keyword);
    void SetLogLevel();
    int32_t RunMode() const { return m_runMode; }
    bool RemoveFlag() const { return m_remove != 0; }

    // ---- the database
    void Login();
    bool EnsureLogin();
    qzdba::IQZDBAccess* Access() const { return m_access; }

    // ---- COM bodies
    void AutoBackup(int32_t dated, int32_t allUsers);
    void StartWatchingFileChanges();
    int32_t NotifyWatchDirChanged();
    int32_t StartRegistryProtection();
    int32_t Convert15to21(IConvertProgressSink* sink, uint32_t testRun);
    // Tests point the conversion at their own library and generation
    // probe; the core's own step before the swap is set before this runs.
    void SetConversionSetup(std::function<void(ConversionEnvironment&)> setup) { m_conversionSetup = std::move(setup); }

    // ---- housekeeping
    void SetWatchRegistry(bool on);
    void SecureRegistryKeys();
    bool GrantFolderAccess(const CWideString& folder, int sidKind);
    void SecureDatabaseFolder();
    void SecureConfigFolder();
    // Root's configuration folder, made and secured on first use; empty
    // when it is refused (a Warning says why): nothing is written there then.
    // `make` false (a removal): a folder that is not there is not made.
    const CWideString& GetConfigFolder(bool make = true);
    static bool CreateFolderTree(const CWideString& folder, void* securityAttributes, bool attributesForParents);
    CWideString GetLogFilePath(const char16_t* fileName, bool make = true);
    bool CloseParentProcess();
    bool TerminateOtherInstances();
    bool UninstallCleanup();
    // `generation` as CatalogueGeneration gave it before the server stopped,
    // `setAsideContent` what SetAsideContent read of the catalogue set aside
    // before.
    bool RenameDatabaseOnUninstall(int32_t generation, const CWideString& setAsideContent);
    // The generation of the library's database file; 0 when there is none.
    int32_t CatalogueGeneration();
    // What the catalogue set aside at an earlier unregistration holds, read
    // while the server still runs (its line is written once it has
    // stopped); empty when there is none.
    CWideString SetAsideContent();
    bool FixDatabaseOnInstall();

    // The database file's generation as the install step sees it: the
    // statistics tool's ODS, and 10 for a current-structure file whose login
    // is refused as the older generation; 0 when unknown.
    int32_t DatabaseGeneration(const CWideString& databasePath);

    const CWatchDirsUnitPtr& Watcher() const { return m_watcher; }
    // The COM bodies run one at a time with the watcher's start retry.
    std::recursive_mutex& CallLock() { return m_callLock; }

protected:
    void Report(const CWideString& text) override;

private:
    // A step of the run failed. A run typed on the command line says so at
    // its end, on standard error, naming the first failed step (the exit
    // code stays 0: installers rely on it); the event log has the details.
    void RunStepFailed(const CWideString& what);
    void ReportRunFailure();
    void RunUnregister();
    void RunShutdown();
    // The running service's process, or an invalid handle.
    static platform::ProcessHandle ServiceProcess();
    // Waits (bounded) for the stopping service's process to end.
    void WaitForServiceEnd(const platform::ProcessHandle& service);
    // Kills the service that was asked to stop and did not end.
    // False when the killed service had not ended when the wait ran out.
    bool EndStoppedService(const platform::ProcessHandle& service);

    CServiceModule& m_module;
    int32_t m_runMode = eRunService;
    int32_t m_remove = 0;
    CWideString m_runFailure;
    // A line said that instances of this program were left running, as the
    // command's wait ran out: a later walk with nothing left says no more.
    bool m_othersLeftSaid = false;
    qzdba::IQZDBAccess* m_access = nullptr;
    CWatchDirsUnitPtr m_watcher;
    std::recursive_mutex m_callLock;
    CWatcherStartRetry m_watcherRetry;
    // Set while the watcher's start is retried: a failed login is then said
    // once, not at every try.
    bool m_loginRetrying = false;
    CWideString m_configFolder;
    bool m_configFolderTried = false;
    std::function<void(ConversionEnvironment&)> m_conversionSetup;
};

}  // namespace telu
