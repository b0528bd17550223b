#pragma once
// Database file location helpers shared by the map's members.
#include <cstdint>
#include <initializer_list>

#include "foundation/Path.h"
#include "foundation/WideString.h"
#include "platform/FileSystem.h"
#include "qzdba/connection/CatalogueKeeper.h"
#include "qzdba/connection/ErrorStatus.h"

namespace qzdba {

using QzOSAL::QzPath;

// The machine-wide catalogue's folder below the common application data
// folder, in the one spelling every folder of the system below it uses (the
// configuration folder too): a name in another case is not the system's.
inline constexpr char16_t kCatalogueFolder[] = u"Brenvo\\Common\\Database";

// The file name of the database in its folder.
inline constexpr char16_t kDatabaseFileName[] = u"brenvo.fdb";

// What a conversion of an older catalogue leaves beside the database: the
// new catalogue while it is made, and the old one kept once it is swapped.
inline constexpr char16_t kConversionWorkingFileName[] = u"_tmp_conv_dst.fdb";
inline constexpr char16_t kConversionKeptOldFileName[] = u"BRENVO_OLD_1_5.fdb";

// The name the catalogue is set aside under in its folder while the program
// is unregistered; the next registration brings it back.
inline constexpr char16_t kSetAsideFileName[] = u"UninstalledDB21.FDB";

// A restore's copy of the catalogue beside it: the catalogue as it was
// before the restore, until the restored one is proven sound.
inline constexpr char16_t kTempRestoreName[] = u"TmpRest.fdb";

// While the catalogue is set aside and none stands under its name, a login
// or a restore is refused with this text (empty when it is not so).
CWideString SetAsideRefusal(const QzPath& databaseFile);

// A conversion's swap cut short between its renames leaves the kept old
// catalogue and nothing under the database's name: the working file, which
// is complete before the first rename, takes the name, else the old one
// goes back. Nothing is done while a file has the name. True when one got
// it; false with `error` set when a rename failed.
bool FinishInterruptedConversionSwap(const QzPath& databaseFile, CWideString& error);

// What another account put at the catalogue's name (a fifo, socket,
// device, folder or link) is moved aside unopened by `keeper`; the answer
// says whether there was one and whether it went, `said` names it. One
// that stays ends the login: its line is `lead`, its words and the way out
// (`rootWayOut` for root; for another account the service, started here,
// moves it: `memberWayOut`), given to `report` as an error for root and a
// warning otherwise, and thrown with QZDB_E_DATABASE_IN_USE.
using PlantReport = void (*)(uint16_t type, const CWideString& text);
CCatalogueKeeper::EPlant MovePlantAtCatalogueOrRefuse(CCatalogueKeeper& keeper, const QzPath& database,
                                                       const CWideString& lead, const CWideString& rootWayOut,
                                                       const CWideString& memberWayOut, PlantReport report,
                                                       CWideString& said);

// A catalogue is made, and each attempt of a restore writes one, under a
// name of the process's own beside the catalogue:
// "<catalogue>.making-<pid>.<start time>", with "-<attempt>" after it for an
// attempt (numbered through the process, so that none meets a file an
// earlier attempt's server job still holds). Its maker's id and start time
// tell a leftover of a maker that ended, as a private copy's name does.
// It takes the catalogue's name only once made (PutMadeCatalogueInPlace).
CWideString MakingName(const CWideString& database, uint32_t attempt = 0);
// Whether any such file (or the older generation's reader's
// "brenvo.making-<pid>.fdb") lies beside the catalogue; no lock is taken.
bool UnfinishedCataloguesLeft(const CWideString& database);
// What makers that ended left at such names, and this process's earlier
// tries, goes: a file the server still holds open, or whose maker still
// runs, stays for the next judgement; a plant goes aside unopened. Only
// inside a held keeper.
void RemoveUnfinishedCatalogues(CCatalogueKeeper& keeper, const CWideString& database);
// The file made at `made` takes the catalogue's name, never over a file;
// the server may still hold it a moment after its last attachment ended.
// Answers 1 when it did, or, with `anotherWillDo`, when another maker put
// a catalogue at the name meanwhile (the one made here then goes); else 0,
// with the failure in `status` and the file made removed.
int32_t PutMadeCatalogueInPlace(CCatalogueKeeper& keeper, const CWideString& made, const CWideString& database,
                                CErrorStatus& status, bool anotherWillDo = true);

// Whether the holder of a file is the library's own database server (the
// instance's server program): only then does stopping the server let the
// file go.
bool HeldByDatabaseServer(const platform::FileHolder& holder);

// Who holds the file (or one of the files) a refusal for a file in use
// (32) was about, looked for now: the first of them a process holds open;
// none when each was let go since.
platform::FileHolder HolderOf(std::initializer_list<CWideString> paths);
// The words of a refusal for a file in use (32), naming its holder: "it is
// held open by process 1234 (account root, running /usr/bin/cp)".
CWideString HeldOpenText(const platform::FileHolder& holder);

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
// A folder's change is said in the event log, unless it was `madeNow` by
// this login: then no folder anybody had was changed.
bool HandDatabaseFolderToServer(const CWideString& databaseFile, bool madeNow = false);

// The COLLATE clause of a collation index over the process-wide map: 1 the
// path collation, 0 (and any other index) an empty text.
CWideString QZDBGetCollation(int32_t index);

// %NAME% replaced by the environment variable's value; an unknown or
// unterminated name stays as written.
CWideString ExpandEnvironmentText(const CWideString& text);

// The source of the library's entries in the machine's event log.
inline constexpr char16_t kEventSource[] = u"Telu";

// Whether an entry stands at the (Windows) path.
bool PathExists(const CWideString& path);

}  // namespace qzdba
