#pragma once
// The one keeper of the catalogue's files: the catalogue, the restore's copy
// and record, the catalogue set aside at an unregistration or before a
// conversion, the numbered files kept aside, the conversion's working and
// kept files. Every process and every place that judges and moves them
// (the restore and its put-back, the login's set-aside check, the
// service's -unregister, -preupdate and -register, the conversion) does it
// inside one keeper, which
// - holds a lock that every process shares (a root-only file in the
//   catalogue's folder, locked by its open file description) from before
//   the judgement until the last rename: a caller judges once it holds it;
// - moves only the file it judged (device, inode and size,
//   checked through a descriptor just before the move), never one a
//   process holds open (a writer, a copy, the server), and never over a
//   file;
// - puts the first step of a two-step move back when the second fails.
#include <chrono>
#include <cstdint>

#include "foundation/Path.h"
#include "foundation/WideString.h"
#include "platform/FileSystem.h"

namespace qzdba {

using QzOSAL::QzPath;
class CDBAccessMap;

// The lock's file in the catalogue's folder.
inline constexpr char16_t kKeeperLockFileName[] = u"Catalogue.lock";

class CCatalogueKeeper
{
public:
    // Takes the lock of the folder of `databaseFile` (a Windows path),
    // waiting while another process holds it, at most the wait bound (as
    // long again for the turn among this process's threads). A process
    // holds it once however often its threads nest keepers; other threads
    // of the process wait as other processes do. What another account put
    // at the lock's name is removed or moved aside, in one line. An account
    // that may not open the lock's file (a member, where root's folder is
    // root's to change) holds none: it renames nothing there.
    explicit CCatalogueKeeper(const CWideString& databaseFile);
    ~CCatalogueKeeper();
    CCatalogueKeeper(const CCatalogueKeeper&) = delete;
    CCatalogueKeeper& operator=(const CCatalogueKeeper&) = delete;

    bool Held() const { return m_held; }
    // Root's keeper that could not take its lock (or its turn): it moves
    // nothing (1-step and 2-step moves fail with 33), and Refusal() says
    // why in words, naming the lock's entry and who holds or owns it; the
    // same line went to the event log.
    bool Refused() const { return m_refused; }
    const CWideString& Refusal() const { return m_refusal; }
    // How long a keeper waits for its turn and for its lock (30 s, or
    // TELU_KEEPER_WAIT_MS; tests make it short; 0: back to that).
    static void SetWaitBound(std::chrono::milliseconds bound);
    // A typed command waits for held locks (the keeper's turn and lock,
    // the credentials' set-up lock) one wait bound in all, however many of
    // its steps meet them: from its first such wait on, each wait of the
    // process gets at most what is left of that bound.
    static void BoundCommandWaits();
    // Whether this process's waits share a typed command's bound.
    static bool CommandWaitsBounded();
    // The typed command has ended: later waits get their own bounds again.
    static void EndCommandWaits();
    // A wait of a typed command that its bound cut short outside a keeper
    // (the start-up event's): `line` names what it waited for and who
    // holds it. It goes to the event log, and the command ends with it as
    // with a keeper's refusal (LastRefusal).
    static void SayCommandsWaitFailed(const CWideString& line);
    // How long a wait whose own bound is `own` may take now.
    static std::chrono::milliseconds WaitLeft(std::chrono::milliseconds own);
    // The event line of the last keeper of this process that was refused
    // (empty when none was): a typed command ends with it, naming the
    // holder.
    static CWideString LastRefusal();

    // The file as judged now; false when there is none (or no plain file).
    static bool Judge(const CWideString& path, platform::FileIdentity& judged);
    // Whether the file at `path` is still the one judged and no process
    // holds it open: a copy or a write still at work is no file to act on.
    static bool Unchanged(const CWideString& path, const platform::FileIdentity& judged);

    // One move of a judged file (to an empty `to`: a fresh numbered name,
    // answered in `newName`); false with the last error set (1006 the file
    // changed, 32 a process holds it open, 183 the name is taken).
    bool Move(const CWideString& from, const CWideString& to, const platform::FileIdentity& judged,
              CWideString* newName = nullptr);
    // The move of whatever file is at `from` now, where the caller's
    // judgement is only that it holds that name.
    bool MoveAsFound(const CWideString& from, const CWideString& to, CWideString* newName = nullptr);
    // The delete of a judged file, as Move judges it (1006 the file
    // changed, 32 a process holds it open).
    bool Delete(const CWideString& path, const platform::FileIdentity& judged);
    // The delete of whatever file is at `path` now, where the caller's
    // judgement is only that it holds that name.
    bool DeleteAsFound(const CWideString& path);
    // The move of a judged file left to the machine's next start: the boot
    // program makes it under this keeper's lock, only for the file judged
    // and never over a file at `to`.
    bool MoveAtRestart(const CWideString& from, const CWideString& to, const platform::FileIdentity& judged);
    // The delete of a judged file left to the machine's next start, made
    // then as MoveAtRestart's move: under this keeper's lock, only while
    // the file judged is still at `path`. A database is judged then by the
    // attaches its header counts, not by its writes: one attached since
    // (by any account) is left, one its holder only wrote and left is not.
    bool DeleteAtRestart(const CWideString& path, const platform::FileIdentity& judged);
    // Removes the name of the lock's file while the lock is still held (the
    // folder's removal needs it gone) and lets go of the lock with it: a
    // taker that comes later makes a new file, never beside this holder;
    // nothing more is moved under this keeper. Only while no other process
    // has the file open (one that waits for it keeps it: 32); false with
    // the last error set.
    bool RemoveLockFile();
    // What takes the catalogue at `path` back into use (`by`: "telu
    // -register", "A login") forgets a delete or move of it left to the
    // next start, and says so in one line; nothing when none was left.
    // Only root's record can be changed: another account's attach raises
    // the attaches the catalogue's header counts, by which the next start
    // leaves it. A login of root's attaches and cancels under the keeper
    // while such a record stands, so that the next start, which judges the
    // record again under the keeper's lock, sees either both or neither.
    static void TakenBackIntoUse(const CWideString& path, const CWideString& by);
    // What this process's logins are called in that line ("A login", or
    // the command typed, "telu -register").
    static void SetLoginsName(const CWideString& name);
    static CWideString LoginsName();
    // What stands at `path` when it is no plain file (a fifo, socket,
    // device, folder or link that another account put at a name of the
    // catalogue's files) is moved aside whole and unopened, under a name
    // that account cannot foresee ("<name>.planted-<random>"). `said` names
    // it, its owner, and where it went or why it stays (a keeper without
    // the lock moves nothing).
    enum class EPlant
    {
        None,   // nothing, or a plain file, stands there
        Moved,  // it was moved aside
        Stays,  // it stays where it is
    };
    EPlant MovePlantAside(const CWideString& path, CWideString& said);
    // The judged file at `name` is kept under a fresh name and `incoming`
    // (judged too) takes its name. When the second step fails the first is
    // put back, and `failure` says both in one sentence. `keptAs` gets the
    // fresh name while the first step stands.
    bool Replace(const CWideString& name, const platform::FileIdentity& judgedName, const CWideString& incoming,
                 const platform::FileIdentity& judgedIncoming, CWideString& keptAs, CWideString& failure);

    // "<host path> (<what it holds>, <size>, last written <date> UTC)" for
    // an event line. What it holds is read through `map`'s server (the
    // process's map when none): the media files it lists, or why they
    // cannot be read.
    static CWideString Describe(const CWideString& path, CDBAccessMap* map = nullptr);
    // The same without the path: "(<what it holds>, <size>, last written
    // <date> UTC)"; empty when there is no file.
    static CWideString Content(const CWideString& path, CDBAccessMap* map = nullptr);
    // How many numbered copies of the catalogue (brenvo.<n>.fdb) lie in its
    // folder, their size and what each holds, for a line at the start;
    // empty when none.
    static CWideString NumberedCopies(const CWideString& databaseFile, CDBAccessMap* map = nullptr);

    // Tests hold a keeper at a step: 0 a thread is about to wait for the
    // keeper's turn, 1 the lock is held, before the judgement; 2 before
    // each move or delete; 3 a keeper nested in one the thread holds is made.
    using StepHook = void (*)(int step);
    static void SetStepHook(StepHook hook);

private:
    bool Refuse();

    bool m_turn = false;
    bool m_held = false;
    bool m_refused = false;
    CWideString m_refusal;
};

// Thrown by a keeper or a turn taken inside CWithoutKeeper.
struct CKeeperNeeded
{
};

// The keeper's turn among the threads of this process, without its lock's
// file. A thread that holds the keeper may wait for a map's own lock (a
// logout, the catalogue's path); so whatever may take a keeper while it
// holds a map's lock (a connect and its clean-up, a restore, the recovery
// that makes the catalogue) takes this turn before that lock, never after.
//
// The turn is waited for at most the keeper's wait bound; past it Held()
// is false and Refusal() names the thread that holds it.
class CKeeperTurn
{
public:
    CKeeperTurn();
    ~CKeeperTurn();
    CKeeperTurn(const CKeeperTurn&) = delete;
    CKeeperTurn& operator=(const CKeeperTurn&) = delete;
    bool Held() const { return m_held; }
    const CWideString& Refusal() const { return m_refusal; }

private:
    bool m_held = false;
    CWideString m_refusal;
};

// A connect that needs no keeper takes no turn: inside this scope a keeper
// or a turn that the thread does not hold already throws CKeeperNeeded
// (taking the turn after the map's lock could deadlock with a holder that
// waits for the map), and the connect starts again with the turn first.
class CWithoutKeeper
{
public:
    CWithoutKeeper();
    ~CWithoutKeeper();
    CWithoutKeeper(const CWithoutKeeper&) = delete;
    CWithoutKeeper& operator=(const CWithoutKeeper&) = delete;
    // Whether this thread holds the keeper's turn already.
    static bool TurnHeld();
};

}  // namespace qzdba
