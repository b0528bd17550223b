#include "service/CatalogueHealth.h"

#include <string>

#include "platform/EventLog.h"
#include "qzdba/Interfaces.h"
#include "qzdba/connection/ErrorStatus.h"

namespace telu {

namespace {

// A step of the calling thread's current unit of work failed.
thread_local bool t_failedInWork = false;

bool Says(const std::string& lowerText, std::initializer_list<const char*> words)
{
    for (const char* word : words)
        if (lowerText.find(word) != std::string::npos)
            return true;
    return false;
}

std::string Lower(const CWideString& text)
{
    std::string lower = text.ToUtf8();
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

constexpr size_t kMaxEngineText = 500;

// ", engine code N" of the last engine failure in the text, or nothing.
CWideString EngineCode(const CWideString& failureText)
{
    const std::string text = failureText.ToUtf8();
    const size_t marker = text.rfind("Engine Code");
    if (marker == std::string::npos)
        return CWideString();
    size_t at = text.find(':', marker);
    if (at == std::string::npos)
        return CWideString();
    ++at;
    while (at < text.size() && text[at] == ' ')
        ++at;
    size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    return end == at ? CWideString() : CWideString::FromUtf8(", engine code " + text.substr(at, end - at));
}

// The engine's own message in a failure's text (the last one: the recovery
// steps tried before it add their texts), its lines joined; a text without
// an engine message is taken whole. At most kMaxEngineText bytes.
CWideString EngineMessage(const CWideString& failureText)
{
    const std::string text = failureText.ToUtf8();
    constexpr const char* kMarker = "Engine Message :";
    const size_t marker = text.rfind(kMarker);
    std::string message;
    if (marker == std::string::npos)
        message = text;
    else
    {
        size_t at = text.find('\n', marker);
        while (at != std::string::npos && at + 1 < text.size())
        {
            const size_t end = text.find('\n', at + 1);
            const std::string line = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
            // The message ends before a blank line or the next step's text.
            if (line.empty() || line[0] == '-' || line.find("***") != std::string::npos)
                break;
            message += line + ' ';
            at = end;
        }
    }
    std::string line;
    for (char c : message)
    {
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
        if (c == ' ' && (line.empty() || line.back() == ' '))
            continue;
        line.push_back(c);
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    if (line.size() > kMaxEngineText)
    {
        size_t cut = kMaxEngineText;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            --cut;
        line = line.substr(0, cut) + "...";
    }
    return CWideString::FromUtf8(line);
}

}  // namespace

ECatalogueFault ClassifyCatalogueFailure(int32_t status, const CWideString& engineText)
{
    if (status >= 0 || status == qzdba::QZDB_E_NOT_FOUND || status == qzdba::QZDB_E_NO_MORE_ROWS)
        return ECatalogueFault::eNone;
    const std::string text = Lower(engineText);
    // The file system's word first: a full disk shows as an I/O error.
    if (Says(text, {"no space left on device", "disk full", "quota exceeded"}))
        return ECatalogueFault::eDiskFull;
    if (status == qzdba::QZDB_E_DATABASE_CORRUPT || status == qzdba::QZDB_E_WRONG_ODS ||
        Says(text, {"file size is less than expected", "appears corrupt", "not a valid database", "wrong page type",
                    "checksum error", "database is corrupt"}))
        return ECatalogueFault::eDamaged;
    if (status == qzdba::QZDB_E_SERVER_UNREACHABLE || status == qzdba::QZDB_E_SERVER_NOT_STARTED ||
        status == qzdba::QZDB_E_SERVICE_UNAVAILABLE || status == qzdba::QZDB_E_SERVER_TIMEOUT ||
        Says(text, {"unable to complete network request", "error reading data from the connection",
                    "error writing data to the connection", "connection lost", "connection shutdown",
                    "connection refused", "connection rejected"}))
        return ECatalogueFault::eServerGone;
    if (Says(text, {"i/o error", "input/output error"}))
        return ECatalogueFault::eIOError;
    return ECatalogueFault::eNone;
}

const char16_t* CatalogueFaultName(ECatalogueFault fault)
{
    switch (fault)
    {
    case ECatalogueFault::eServerGone:
        return u"database server unreachable";
    case ECatalogueFault::eDiskFull:
        return u"file system full";
    case ECatalogueFault::eDamaged:
        return u"database file damaged";
    case ECatalogueFault::eIOError:
        return u"input/output error";
    default:
        return u"other";
    }
}

CCatalogueHealth& CCatalogueHealth::Instance()
{
    static CCatalogueHealth health;
    return health;
}

void CCatalogueHealth::SetReporter(Reporter reporter)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_reporter = std::move(reporter);
}

void CCatalogueHealth::Write(uint16_t type, const CWideString& text)
{
    if (m_reporter)
        m_reporter(type, text);
    else
        platform::ReportEvent(u"Telu", type, text);
}

bool CCatalogueHealth::Failed(int32_t status, const CWideString& engineText)
{
    const ECatalogueFault fault = ClassifyCatalogueFailure(status, engineText);
    if (fault == ECatalogueFault::eNone)
        return false;
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_episode)
        return false;
    m_episode = true;
    CWideString text;
    text.Format(u"The catalogue cannot be read or written (%s): 0x%08X%s: %s", CatalogueFaultName(fault),
                static_cast<uint32_t>(status), static_cast<const char16_t*>(EngineCode(engineText)),
                static_cast<const char16_t*>(EngineMessage(engineText)));
    Write(platform::EVENTLOG_ERROR_TYPE, text);
    return true;
}

bool CCatalogueHealth::Worked()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_episode)
        return false;
    m_episode = false;
    Write(platform::EVENTLOG_INFORMATION_TYPE, u"The catalogue can be read and written again");
    return true;
}

bool CCatalogueHealth::InEpisode() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_episode;
}

void CCatalogueHealth::Reset()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_episode = false;
}

void CatalogueStepFailed(qzdba::IQZDBAccess* access, int32_t status)
{
    if (status >= 0 || status == qzdba::QZDB_E_NOT_FOUND)
        return;
    CWideString text;
    if (access != nullptr)
        access->GetLastErrorText(text);
    CatalogueStepFailed(status, text);
}

void CatalogueStepFailed(int32_t status, const CWideString& engineText)
{
    if (status < 0 && status != qzdba::QZDB_E_NOT_FOUND)
        t_failedInWork = true;
    CCatalogueHealth::Instance().Failed(status, engineText);
}

void CatalogueWorkBegins()
{
    t_failedInWork = false;
}

bool CatalogueFailedInWork()
{
    return t_failedInWork;
}

void CatalogueWaitSucceeded(bool failedBeforeWaiting)
{
    t_failedInWork = failedBeforeWaiting;
}

void CatalogueCommitted(int32_t status)
{
    if (status >= 0 && !t_failedInWork)
        CCatalogueHealth::Instance().Worked();
}

}  // namespace telu
