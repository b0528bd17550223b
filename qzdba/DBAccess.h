#pragma once
// One thread's connection to the media-library database: the part that the
// schema catalogue uses. The access map and the rest of the connection build
// on this declaration.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "fbl/Database.h"
#include "fbl/Exception.h"
#include "foundation/WideString.h"
#include "qzdba/ErrorStatus.h"

namespace qzdba {

class CDBDesign;

class CDBAccess
{
public:
    // `design` stands for the owner map's design until the map exists.
    explicit CDBAccess(CDBDesign* design = nullptr) : m_design(design) {}
    virtual ~CDBAccess()
    {
        if (m_database)
        {
            try
            {
                if (m_database->Connected())
                    m_database->Disconnect();
            }
            catch (const FBL::Exception&)
            {
            }
        }
    }
    CDBAccess(const CDBAccess&) = delete;
    CDBAccess& operator=(const CDBAccess&) = delete;

    // The connection's database; none held throws 0x80000006.
    FBL::IDatabase* GetDatabase()
    {
        if (!m_database)
            throw CFBLExtensionException(CWideString(u"qzdba/DBAccess.h line 45"),
                                         CWideString(u"Unable to allocate memory from operating system"),
                                         QZDB_E_OUTOFMEMORY);
        return m_database.intf();
    }
    void SetDatabase(FBL::IDatabase* database) { m_database = database; }

    // The schema design of the owner map, null without one.
    CDBDesign* GetDesign() const { return m_design; }

    // The character set of new text columns ("Charset21", UTF8 by default).
    const CWideString& GetCharset() const { return m_charset; }
    void SetCharset(const CWideString& charset) { m_charset = charset; }

    // The COLLATE clause of a collation index: 1 gives the path collation,
    // every other index an empty text.
    CWideString GetCollation_intern(int index) const
    {
        return index == 1 ? CWideString(u" COLLATE UTF8_FILESYS_QZ") : CWideString();
    }

    // Error recovery by engine code: 1 retry, 0 give up. Until recovery
    // exists every error gives up with a negative status.
    int HandleException(const FBL::Exception& e, CErrorStatus& status)
    {
        status.SetStatus(e.SqlCode() == DB_SELF_GENERATED_SQL_ERR ? e.EngineCode() : QZDB_E_FAIL);
        if (status.GetStatus() >= 0)
            status.SetStatus(QZDB_E_FAIL);
        return 0;
    }

    // Plain reference count: a connection stays on its own thread.
    void AddRef() { ++m_refCount; }
    void Release()
    {
        if (--m_refCount <= 0)
            delete this;
    }

    // The process-wide trace log. A text is written only while a log is
    // open and the level is above the text's threshold.
    static void Login(int level, const char16_t* path, bool append)
    {
        TraceState& t = Trace();
        std::lock_guard<std::mutex> lock(t.mutex);
        if (level > t.level)
            t.level = level;
        if (path != nullptr && *path != 0 && t.file == nullptr)
            t.file = std::fopen(CWideString(path).ToUtf8().c_str(), append ? "a" : "w");
    }
    static void CloseTrace()
    {
        TraceState& t = Trace();
        std::lock_guard<std::mutex> lock(t.mutex);
        t.level = -1;
        if (t.file != nullptr)
            std::fclose(t.file);
        t.file = nullptr;
    }
    static int GetLogLevel() { return Trace().level.load(); }
    static void Log(int threshold, const CWideString& text)
    {
        TraceState& t = Trace();
        if (t.level.load() <= threshold)
            return;
        std::lock_guard<std::mutex> lock(t.mutex);
        if (t.file == nullptr)
            return;
        const std::string utf8 = text.ToUtf8();
        std::fwrite(utf8.data(), 1, utf8.size(), t.file);
        std::fflush(t.file);
    }

private:
    struct TraceState
    {
        std::atomic<int> level{-1};
        std::mutex mutex;
        std::FILE* file = nullptr;
    };
    static TraceState& Trace()
    {
        static TraceState state;
        return state;
    }

    FBL::Database m_database;
    CDBDesign* m_design = nullptr;
    CWideString m_charset{u"UTF8"};
    int m_refCount = 0;
};

}  // namespace qzdba
