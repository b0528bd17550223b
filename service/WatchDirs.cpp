#include "service/WatchDirs.h"

namespace telu {

class CWatchPair
{
};

CWatchDirsUnit::CWatchDirsUnit(qzdba::IQZDBAccess* access, const platform::Clock* clock)
    : CScanningUnit(access, clock)
{
    BuildWatchedFolders();
}

CWatchDirsUnit::~CWatchDirsUnit()
{
    StopCompletionPort();
    StopThread(true);
}

void CWatchDirsUnit::BuildWatchedFolders() {}
void CWatchDirsUnit::StartWatching() {}
void CWatchDirsUnit::RestartWatching()
{
    StopCompletionPort();
    BuildWatchedFolders();
    StartWatching();
}
void CWatchDirsUnit::StopCompletionPort() {}
void CWatchDirsUnit::Stop()
{
    StopCompletionPort();
    CScanningUnit::Stop();
}

size_t CWatchDirsUnit::WatchedFolderCount() const { return m_folders.size(); }

std::vector<CWideString> CWatchDirsUnit::WatchedFolders() const
{
    std::vector<CWideString> out;
    for (const auto& [path, pair] : m_folders)
        out.push_back(path);
    return out;
}

bool CWatchDirsUnit::NoCaseLess::operator()(const CWideString& a, const CWideString& b) const
{
    return a < b;
}

}  // namespace telu
