#pragma once
// The legacy file read: a set of columns of T_Files (optionally DISTINCT)
// with the joins they need, under an optional condition, in a read-only
// transaction of its own; rows are handed out one at a time as data sets.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "legacy/qzdba15/Interfaces.h"
#include "legacy/qzdba15/query/ColumnSet.h"
#include "legacy/qzdba15/query/Conditions.h"
#include "legacy/qzdba15/schema/DBDesign.h"

namespace drusk::qzdba15 {

// Column ids of the legacy file model (8 and 46 name no column).
namespace col {
enum : int
{
    FileID = 0, Filename, Directory, Drive, VolumeName, VolumeSerial, FilesystemName, Extension,
    Filesize = 9, Title, Genre, Artist, Album, MediaCreationTm, Comment, Tempo, InMarker, OutMarker, Bitrate,
    BitrateType, LastWriteTime, CreationTime, StreamStart, StreamEnd, AutoLoudness, Streamlen, TrackNr,
    UsageCounter, DirectoryType, HRes, VRes, AspectRatio, RefFilenameID, RefDirectoryID, RefVolumeID, Year,
    FileFlags, FACFlags, RefArtistID, RefGenreID, RefAlbumID, RefExtensionID, LastDBWriteTime, UserSort,
    DirectoryFlags, BackupTime = 47, Location, JpxLastWrite, RefUserID, User, MediatypeFlags, CatAssignCount,
    UserRating, MetaDataSource, SPInstr, SPInstrGroup, SPStyle, SPStyleGroup, RefSPInstrID, RefSPInstrGroupID,
    RefSPStyleID, RefSPStyleGroupID, TempoInt, Count, FolderCreationTm, LocAudioID, LocAudioID2,
    AudioID2ScanLen, AudioID2Version,
};
}  // namespace col

inline CQZDBCol Col(int id) { return CQZDBCol::Of(static_cast<size_t>(id)); }
// C_HRes and C_VRes.
CQZDBCol ResolutionSet();
// What a full path needs: file name, directory, drive, serial, location.
CQZDBCol LocationSet();

class CDataSet;

// A trigger on T_Files that posts "<base>_INS_Event", "_UPD_Event" or
// "_DEL_Event" when a row that matches a read's condition is inserted,
// changed in a watched column, or deleted. Dropped only when it was made.
class CReadEventTrigger : public CTrigger
{
public:
    // kind 1 insert, 2 update, 4 delete.
    CReadEventTrigger(const std::string& base, int32_t kind, const CBaseCondition& condition,
                      const CColCollection& columns);
    const std::string& EventName() const { return m_event; }
    void Create(FBL::IStatement* statement) override;
    void Drop(FBL::IStatement* statement) override;
    bool Created() const { return m_created; }

    // The trigger body (behind "CREATE TRIGGER name FOR T_Files ACTIVE ").
    static std::string Body(int32_t kind, const std::string& event, const CBaseCondition& condition,
                            const CColCollection& columns);

private:
    std::string m_event;
    bool m_created = false;
};

class CRead : public CRefCounted<IQZDBA>
{
public:
    // A read over the condition (null: every row of T_Files), with one reference.
    static int32_t Create(CBaseCondition* condition, CRead** out);

    int32_t AddColumnOfInterest(const CQZDBCol& columns, int32_t distinct);
    int32_t Execute(int32_t unused);
    // 0 with a row; 0x80000031 after the last row (never taken for an
    // error); 0x80000000 before Execute or on a client-layer error.
    int32_t Fetch(CDataSet** out);
    int32_t Count(int32_t* out);
    int32_t ExecuteAndFetch(CDataSet** out, int statType);
    // Change watching needs a condition; without one 0x80000000. The first
    // call makes the triggers of the kinds asked for (1, 2, 4) and registers
    // their events; later calls only change window and message.
    int32_t WatchEvent(int32_t kinds, uintptr_t window, uint32_t message);
    // The watch's event handler (tests dispatch through the connection).
    CWindowEvent& Event() { return m_event; }
    virtual void GetStatement(std::ostream& out, int statType) const;
    virtual CDataSet* CreateDataSet();

    const CColCollection& Columns() const { return m_columns; }
    bool IsDistinct() const { return m_distinct != 0; }
    FBL::IStatement* Statement() const { return m_statement.intf(); }
    // A data set that goes away tells its read.
    void ForgetDataSet(CDataSet* dataSet);

    explicit CRead(CBaseCondition* condition);

protected:
    ~CRead() override;

private:
    void Execute_intern(int statType);
    void Count_intern(int32_t* out);
    void DetachCurrent();
    void WriteFrom(std::ostream& out) const;
    void WatchEvent_intern(int32_t kinds);
    void DropTriggers();

    CColCollection m_columns;
    int32_t m_distinct = 0;
    CRef<CBaseCondition> m_condition;
    CDataSet* m_current = nullptr;
    FBL::Transaction m_transaction;
    FBL::Statement m_statement;
    std::string m_eventBase;  // "DYN_SEL_%04i" once watched
    std::unique_ptr<CReadEventTrigger> m_triggers[3];  // insert, update, delete
    CWindowEvent m_event;
};

}  // namespace drusk::qzdba15
