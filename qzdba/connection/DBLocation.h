#pragma once
// Database file location helpers shared by the map's members.
#include <cstdint>

#include "foundation/Path.h"
#include "foundation/WideString.h"

namespace qzdba {

using QzOSAL::QzPath;

// The file name of the database in its folder.
inline constexpr char16_t kDatabaseFileName[] = u"brenvo.fdb";

// The host path of a Windows path, for the client library and the file
// system; the text itself when it does not resolve.
CWideString DatabaseHostPath(const QzPath& path);
CWideString HostPathOf(const CWideString& windowsPath);

// The folder of a database the server keeps under the state root (where the
// server's configuration lets it open databases) is shared with the
// server's account: root's with the sticky bit, the database file and the
// backups' folder the account's, root's own entries left alone
// (platform::HandDatabaseFileFolderToServer); root only, and a folder
// elsewhere is never touched. True when the folder or the file changed.
bool HandDatabaseFolderToServer(const CWideString& databaseFile);

// The COLLATE clause of a collation index over the process-wide map: 1 the
// path collation, 0 (and any other index) an empty text.
CWideString QZDBGetCollation(int32_t index);

// %NAME% replaced by the environment variable's value; an unknown or
// unterminated name stays as written.
CWideString ExpandEnvironmentText(const CWideString& text);

}  // namespace qzdba
