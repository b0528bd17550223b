#pragma once
// The adapter objects the session hands to the program: one class per
// interface of legacy/DruskInterface.h, each holding one legacy object (one
// reference) and re-exposing what the conversion reads, with text carried
// across as IQZDB15String.
#include <cstdint>
#include <string>

#include "legacy/DruskInterface.h"
#include "legacy/qzdba15/Interfaces.h"
#include "legacy/qzdba15/library/Backup.h"
#include "legacy/qzdba15/library/Category.h"
#include "legacy/qzdba15/library/DBDirectory.h"
#include "legacy/qzdba15/library/Extension.h"
#include "legacy/qzdba15/query/DataSet.h"
#include "legacy/qzdba15/query/Read.h"

namespace drusk::qzdba15 {

class CQZDB15String : public CRefCounted<IQZDB15String>
{
public:
    explicit CQZDB15String(std::string narrow = {}) : m_narrow(std::move(narrow)) {}
    const char* GetAnsi() override { return m_narrow.c_str(); }
    // The narrow text in the ANSI code page, converted at each call.
    const char16_t* GetWide() override;
    std::string& Narrow() { return m_narrow; }

private:
    std::string m_narrow;
    std::u16string m_wide;
};

// Holds one reference on a legacy object (null accepted).
template <class Interface, class Legacy>
class CQZDB15Adapter : public CRefCounted<Interface>
{
public:
    explicit CQZDB15Adapter(Legacy* object) : m_object(object) {}

protected:
    CRef<Legacy> m_object;
};

// A new adapter with one reference in *out; 0x80000006 (and null) when it
// cannot be made.
template <class Adapter, class Out, class Legacy>
int32_t HandOut(Legacy* object, Out** out)
{
    Adapter* adapter = new (std::nothrow) Adapter(object);
    if (adapter == nullptr)
    {
        *out = nullptr;
        return QZDB_E_OUTOFMEMORY;
    }
    adapter->AddRef();
    *out = adapter;
    return QZDB_OK;
}

class CQZDB15Read;
class CQZDB15CategoryList;
class CQZDB15Extensions;
class CQZDB15DirIterator;
class CQZDB15BackupIterator;

// The session's factories wrap their legacy objects with these.
int32_t WrapRead(CRead* read, IQZDB15Read** out);
int32_t WrapCategoryList(CCategoryList* list, IQZDB15CategoryList** out);
int32_t WrapExtensions(CExtensionList* list, IQZDB15Extensions** out);
int32_t WrapDirIterator(CDBDirIterator* iterator, IQZDB15DirIterator** out);
int32_t WrapBackupIterator(CBackupIterator* iterator, IQZDB15BackupIterator** out);
// Form B: a string with a copy of the text on a status of 0 or more or
// 0x80000014; other statuses leave *out unwritten.
int32_t MakeString(int32_t status, const std::string& text, IQZDB15String** out);

}  // namespace drusk::qzdba15
