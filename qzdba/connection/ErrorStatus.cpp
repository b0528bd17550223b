#include "qzdba/connection/ErrorStatus.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/FileSystem.h"
#include "platform/Time.h"

namespace qzdba {

CWideString SourceLineContext(const char* file, int line)
{
    CWideString text;
    text.Format(u"%s line %i", CWideString::FromUtf8(file ? file : "").GetString(), line);
    return text;
}

void ThrowNoObject(const CWideString& context)
{
    throw CFBLExtensionException(context, CWideString(u"Unable to allocate memory from operating system"),
                                 QZDB_E_OUTOFMEMORY);
}

CWideString Decimal(int64_t value)
{
    return CWideString::FromUtf8(std::to_string(value));
}

namespace {

class SystemTiming : public IRetryTiming
{
public:
    uint64_t TickCount() override { return platform::GetTickCount64(); }
    void Sleep(uint32_t milliseconds) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
};

std::atomic<IRetryTiming*> g_timing{nullptr};

}  // namespace

IRetryTiming& SystemRetryTiming()
{
    static SystemTiming timing;
    return timing;
}

IRetryTiming* SetRetryTiming(IRetryTiming* timing)
{
    IRetryTiming* old = g_timing.exchange(timing);
    return old != nullptr ? old : &SystemRetryTiming();
}

IRetryTiming& CurrentRetryTiming()
{
    IRetryTiming* timing = g_timing.load();
    return timing != nullptr ? *timing : SystemRetryTiming();
}

CErrorStatus::CErrorStatus(int32_t /*initialCode*/, IRetryTiming* timing)
    : m_timing(timing != nullptr ? timing : &CurrentRetryTiming())
{
}

CErrorStatus::~CErrorStatus() = default;

bool CErrorStatus::WaitOnLockConflict()
{
    m_status = QZDB_E_LOCK_TIMEOUT;
    const uint64_t now = m_timing->TickCount();
    if (!m_waiting)
    {
        m_waiting = true;
        m_lockWaitStart = now;
    }
    else if (now - m_lockWaitStart > kMaxLockWaitMs)
        return false;
    m_timing->Sleep(m_backOff);
    if (m_backOff < 0x8000)
        m_backOff *= 2;
    return true;
}

CWideString& CErrorStatus::GetTextStream()
{
    if (!m_text)
        m_text = std::make_unique<CWideString>();
    return *m_text;
}

void CErrorStatus::GetText(CWideString& out) const
{
    if (m_text)
        out = *m_text;
    else
        out.Empty();
}

CWideString CErrorStatus::GetText() const
{
    return m_text ? *m_text : CWideString();
}

void CErrorStatus::AddException(const FBL::Exception& e)
{
    CWideString& text = GetTextStream();
    WriteException(text, e);
    text += u"--------------------------------\n";
}

void WriteException(CWideString& out, const FBL::Exception& e)
{
    out += e.Origin();
    out += u" :\n";
    out += e.ErrorMessage();
}

CWideString ExceptionText(const FBL::Exception& e)
{
    CWideString text;
    WriteException(text, e);
    return text;
}

void WriteFileTime(CWideString& out, const platform::FILETIME& time)
{
    platform::SYSTEMTIME st;
    platform::FileTimeToSystemTime(time, st);
    out.AppendFormat(u"%04d-%02d-%02d %02d:%02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                     st.wSecond);
}

void WriteFindData(CWideString& out, const platform::WIN32_FIND_DATAW& data)
{
    out += u"WIN32_FIND_DATA: for cFileName: ";
    out += data.cFileName;
    out += u"\n";
    out.AppendFormat(u"dwFileAttributes: %u\n", data.dwFileAttributes);
    out += u"ftCreationTime: ";
    WriteFileTime(out, data.ftCreationTime);
    out += u"\nftLastAccessTime: ";
    WriteFileTime(out, data.ftLastAccessTime);
    out += u"\nftLastWriteTime: ";
    WriteFileTime(out, data.ftLastWriteTime);
    out.AppendFormat(u"\nnFileSizeHigh: %u nFileSizeLow: %u\n", data.nFileSizeHigh, data.nFileSizeLow);
}

}  // namespace qzdba
