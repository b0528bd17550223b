#include "legacy/qzdba15/query/Conditions.h"

#include <sstream>

#include "legacy/qzdba15/connection/DBAccess.h"
#include "legacy/qzdba15/connection/DBAccessMap.h"
#include "legacy/qzdba15/library/Filesys.h"
#include "legacy/qzdba15/schema/DBDesign.h"
#include "legacy/qzdba15/text/Path.h"
#include "platform/MessageQueue.h"

namespace drusk::qzdba15 {

int32_t CBaseCondition::GetText(std::string& out) const
{
    out = "(" + m_text + ")";
    return QZDB_OK;
}

std::ostream& CBaseCondition::WriteSQL(std::ostream& out, const CColCollection* columns) const
{
    if (columns == nullptr)
        return out << "(" << m_text << ")";
    out << " T_Files ";
    columns->GetJoinString(out);
    return out << " WHERE (" << m_text << ")";
}

CLocalFileCnd::CLocalFileCnd(const std::string& path)
{
    const CDBFileInfo file(path);
    std::ostringstream volume;
    file.AppendVolumeCondition(volume);
    m_text = "C_RefDirectoryID=(SELECT C_DirectoryID FROM T_Directory WHERE T_Directory.C_Directory=" +
             file.QuotedDirectory() + " AND C_RefVolumeID=(SELECT C_VolumeID FROM T_Volume WHERE" + volume.str() +
             "))\t\t AND C_RefFilenameID=(SELECT C_FilenameID FROM T_Filename WHERE T_Filename.C_Filename=" +
             file.QuotedName() + ")";
}

void CLocalFileCnd::GetColumnIDs(CQZDBCol& out) const
{
    out = CQZDBCol::Of(0);
    out.set(33);
    out.set(34);
}

CDBEvent::~CDBEvent()
{
    if (m_registered == 0)
        return;
    // Only a connection the thread still has: connecting here would log a
    // thread in again after its logout.
    CDBAccess* connection = CDBAccessMap::Instance().FindThreadAccess();
    if (connection == nullptr || !connection->HasDatabase())
        return;
    CErrorStatus status;
    const int32_t result = RunWithRecovery(
        [this, connection] { connection->GetDatabase()->RemoveEventHandler(this); }, status);
    if (result < 0)
        CDBAccess::Log(1, "CDBEvent::~CDBEvent could not call RemoveEvent");
}

void CDBEvent::Register(const std::string& eventName, FBL::IDatabase* database)
{
    database->DefineEvent(eventName, this);
    m_registered = 1;
}

int32_t WatchKindOfEvent(const std::string& name)
{
    if (name.find("_INS_") != std::string::npos)
        return 1;
    if (name.find("_UPD_") != std::string::npos)
        return 2;
    if (name.find("_DEL_") != std::string::npos)
        return 4;
    return 0;
}

void CWindowEvent::HandleEvent(FBL::IDatabase*, const std::string& name, int32_t)
{
    if (m_window == 0 || m_message == 0)
        return;
    platform::PostWindowMessage(m_window, m_message, static_cast<uintptr_t>(WatchKindOfEvent(name)), m_argument);
}

}  // namespace drusk::qzdba15
