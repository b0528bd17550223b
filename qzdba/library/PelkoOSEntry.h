#pragma once
// Upload entries of the online service: per login, one T_PelkoOS row per
// file to be or already uploaded. An entry is also the data set of its
// joined file row; the iterator is a read over one login's entries (all,
// the pending ones, or the one of a file).
#include <cstdint>

#include "qzdba/query/DataSet.h"
#include "qzdba/query/Read.h"

namespace qzdba {

class CDBAccessMap;
class CPelkoOSLogin;

// Entry flags: an entry with an upload id is done when both bits of
// ePelkoOSDone are set, unless ePelkoOSAgain is set too.
enum TPelkoOSEntryFlags : int32_t
{
    ePelkoOSDone = 0x3,
    ePelkoOSAgain = 0x4,
};

class IQZDBPelkoOSEntry : public IQZDBABase
{
public:
    // Getters answer 0x80000000 for a value that is not known.
    virtual int32_t GetFileID(int32_t* id) = 0;
    // File and upload id go from unknown to known once; another value than
    // the known one is refused with 0x8000000b.
    virtual int32_t SetFileID(int32_t id) = 0;
    virtual int32_t GetUploadID(int64_t* id) = 0;
    virtual int32_t SetUploadID(int64_t id) = 0;
    virtual int32_t GetEntryFlags(int32_t* flags) = 0;
    virtual int32_t SetEntryFlags(int32_t mask) = 0;
    virtual int32_t ClearEntryFlags(int32_t mask) = 0;
    virtual int32_t GetUploadBegin(int64_t* value) = 0;
    virtual int32_t GetUploadEnd(int64_t* value) = 0;
    virtual int32_t SetUploadEnd(int64_t value) = 0;
    // Deletes the row; 0 also when it was gone. The object keeps its values.
    virtual int32_t Remove() = 0;
    // The entry's file row; 0x80000000 without a file.
    virtual int32_t GetDataSet(IQZDBDataSet** out) = 0;
};

class IQZDBPelkoOSIterator : public IQZDBABase
{
public:
    virtual int32_t Fetch(IQZDBPelkoOSEntry** out) = 0;
    // The argument has no effect.
    virtual int32_t Execute(int32_t unused) = 0;
    virtual int32_t Count(int32_t* count) = 0;
};

class CPelkoOSEntry : public CDataSet, public IQZDBPelkoOSEntry
{
public:
    CPelkoOSEntry(CDataSet_Base* source, CPelkoOSLogin* login, int32_t entryFlags);
    ~CPelkoOSEntry() override;

    int32_t AddRef() override { return CDataSet_Base::AddRef(); }
    int32_t Release() override { return CDataSet_Base::Release(); }

    // Serves the data set's GetFileID too: the entry's file is the row's.
    int32_t GetFileID(int32_t* id) override;
    int32_t SetFileID(int32_t id) override;
    int32_t GetUploadID(int64_t* id) override;
    int32_t SetUploadID(int64_t id) override;
    int32_t GetEntryFlags(int32_t* flags) override;
    int32_t SetEntryFlags(int32_t mask) override;
    int32_t ClearEntryFlags(int32_t mask) override;
    int32_t GetUploadBegin(int64_t* value) override;
    int32_t GetUploadEnd(int64_t* value) override;
    int32_t SetUploadEnd(int64_t value) override;
    int32_t Remove() override;
    int32_t GetDataSet(IQZDBDataSet** out) override;

protected:
    IQZDBPelkoOSEntry* AsPelkoOSEntry() override { return this; }

private:
    // The row key: by upload id, else by file id; 0x8000000b with neither.
    int32_t Write(CWideString& sql);
    // Runs the update with the key; the entry's flags become the row's.
    int32_t Write_intern(CWideString sql);

    CPelkoOSLogin* m_login;
    int32_t m_fileId = 0;
    bool m_fileIdKnown = false;
    int64_t m_uploadId = 0;
    bool m_uploadIdKnown = false;
    int32_t m_flags;
    int64_t m_uploadBegin = 0;
    bool m_uploadBeginKnown = false;
    int64_t m_uploadEnd = 0;
    bool m_uploadEndKnown = false;
};

class CPelkoOSIterator : public CRead, public IQZDBPelkoOSIterator
{
public:
    CPelkoOSIterator(CDBAccess* connection, CPelkoOSLogin* login, int32_t pendingOnly);
    CPelkoOSIterator(CDBAccess* connection, CPelkoOSLogin* login, int32_t fileId, bool /*byFile*/);
    ~CPelkoOSIterator() override;

    int32_t AddRef() override { return CDataSet_Base::AddRef(); }
    int32_t Release() override { return CDataSet_Base::Release(); }

    int32_t Fetch(IQZDBPelkoOSEntry** out) override;
    int32_t Fetch(IQZDBDataSet** out) override { return CRead::Fetch(out); }
    int32_t Execute(int32_t unused) override { return CRead::Execute(unused); }
    int32_t Count(int32_t* count) override { return CRead::Count(count); }

    using CRead::GetStatement;
    void GetStatement(CWideString& sql, int statType, int32_t rows) override;
    void GetCountStatement(CWideString& sql) override;
    CDataSet_Base* CreateDataSet() override;

private:
    enum class Mode
    {
        All,
        Pending,
        File,
    };
    void AddEntryColumns();
    void WriteModeCondition(CWideString& sql) const;

    CPelkoOSLogin* m_login;
    Mode m_mode;
    int32_t m_fileId = 0;
};

// What the map's operations run.
int32_t GetPelkoOSEntryOnMap(CDBAccessMap& map, IQZDBPelkoOSEntry** out, IQZDBPelkoOSLogin* login, int32_t fileId,
                             int32_t create, const TColumnSet& columns);
int32_t GetPelkoOSIteratorOnMap(CDBAccessMap& map, IQZDBPelkoOSIterator** out, IQZDBPelkoOSLogin* login,
                                int32_t pendingOnly, const TColumnSet& columns);

// Over the process-wide map.
int32_t QZDBGetPelkoOSEntry(IQZDBPelkoOSEntry** out, IQZDBPelkoOSLogin* login, int32_t fileId, int32_t create,
                            const TColumnSet& columns);
int32_t QZDBGetPelkoOSIterator(IQZDBPelkoOSIterator** out, IQZDBPelkoOSLogin* login, int32_t pendingOnly,
                               const TColumnSet& columns);

}  // namespace qzdba
