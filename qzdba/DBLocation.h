#pragma once
// Database file location helpers shared by the map's members.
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

// %NAME% replaced by the environment variable's value; an unknown or
// unterminated name stays as written.
CWideString ExpandEnvironmentText(const CWideString& text);

}  // namespace qzdba
