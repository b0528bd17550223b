#pragma once
// The generation probe: which schema generation a database file carries.
// The current engine writes one on-disk structure only; the older generation
// is told from the current one by its schema.
#include <string>

#include "fbl/Database.h"
#include "platform/FileSystem.h"

namespace qzdba {

enum class EDBGeneration
{
    Unknown,  // the file cannot be read or is not a database
    Older,    // an older on-disk structure, or the older schema
    Current,  // the current on-disk structure with the current schema (or none yet)
};

// The on-disk structure's major version from the file's header page as the
// statistics tool prints it ("ODS version 12.0"); 0 when it cannot be read.
// `statTool` is the tool's host path.
int ReadODSMajor(const std::string& statTool, const std::string& databaseHostPath);

// The schema generation of an attached database of the current structure.
EDBGeneration ProbeGeneration(FBL::IDatabase* database);

// Whether an attached database of the current structure carries the
// catalogue's current schema (an empty or foreign database does not).
bool CarriesCurrentSchema(FBL::IDatabase* database);

// Whether an attached catalogue of the current structure holds none of the
// library's rows: it carries the current schema, and no table of it holds a
// row but those a catalogue fills as it is made (its own information, the
// time zone's log). False when anything else holds one.
bool HoldsNoCatalogueRows(FBL::IDatabase* database);

// The media files an attached catalogue lists (the rows of its file table,
// what a user counts as the catalogue's content; the rows made with it,
// its own information and the time zone's log, are none of them), read in
// a read-only transaction; false when it has no file table.
bool CountMediaFiles(FBL::IDatabase* database, int64_t& files);

// Whether the backup at the host path may be one of the older generation:
// the plain file there is the one judged (device and inode), and its table
// definitions, which a backup writes before any row, never name the table
// only the current schema has. A backup that names it is this library's,
// whatever its name or age. A link at the name is not followed, a fifo not
// waited on.
bool MayBeOlderGenerationBackup(const std::string& backupHostPath, const platform::FileIdentity& judged);

// The whole probe on a file: the header first, then, for the current
// structure, the schema through an attachment the caller makes.
EDBGeneration ProbeFileGeneration(const std::string& statTool, const std::string& databaseHostPath,
                                  int currentODS, FBL::IDatabase* attachment);

}  // namespace qzdba
