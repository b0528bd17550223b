#include "fbl/GDSImpl.h"

#include <dlfcn.h>

#include <string>

#include "fbl/DatabaseImpl.h"
#include "fbl/Errors.h"
#include "fbl/Text.h"

namespace fbl_internals {
namespace {

constexpr int InterfaceLevel = 60;

struct EntryName
{
    const char* name;
    void** slot;
};

}  // namespace

GDSImpl::GDSImpl(const CWideString& libraryPath) : m_path(libraryPath)
{
    // The client library is never really unloaded: it keeps threads and
    // handlers of its own that outlive a dlclose.
    m_module = ::dlopen(ToUtf8(m_path).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (m_module == nullptr)
    {
        const char* why = ::dlerror();
        CWideString text = u"\nCould not load dll from " + m_path + u" Last Error :";
        text += FromCodePage(why != nullptr ? why : "", CodePageUtf8);
        throw ExceptionImpl::FromText(text);
    }
    m_level = InterfaceLevel;

    const EntryName names[] = {
#define FBL_NAME_ENTRY(name) {#name, reinterpret_cast<void**>(&m_entries.name)},
        FBL_ENTRY_POINTS(FBL_NAME_ENTRY)
#undef FBL_NAME_ENTRY
    };
    static_assert(sizeof names / sizeof names[0] == EntryPointCount);
    for (const EntryName& entry : names)
    {
        *entry.slot = ::dlsym(m_module, entry.name);
        if (*entry.slot == nullptr)
        {
            ::dlclose(m_module);
            m_module = nullptr;
            throw ExceptionImpl("GDS:gds()", "Entry-point %s not found", entry.name);
        }
    }
}

GDSImpl::~GDSImpl()
{
    if (m_module != nullptr)
        ::dlclose(m_module);
    m_module = nullptr;
}

bool GDSImpl::CheckVersion(uint32_t version)
{
    return version >= 0x02030500u && version <= 0x020305FFu;
}

FBL::IDatabase* GDSImpl::DatabaseFactory(const CWideString& server, const CWideString& database,
                                         const CWideString& user, const CWideString& password,
                                         const CWideString& role, const CWideString& createParams)
{
    return new DatabaseImpl(this, server, database, user, password, role, createParams);
}

FBL::IGDS* GDSImpl::AddRef()
{
    m_refs.fetch_add(1);
    return this;
}

void GDSImpl::Release(FBL::IGDS*& holder)
{
    if (holder == nullptr || dynamic_cast<GDSImpl*>(holder) != this)
        throw ExceptionImpl("GDSImpl::Release", "Invalid Release()");
    holder = nullptr;
    if (m_refs.fetch_sub(1) == 1)
        delete this;
}

}  // namespace fbl_internals

namespace FBL {

IGDS* GDSFactory(const CWideString& libraryPath)
{
    return new fbl_internals::GDSImpl(libraryPath);
}

}  // namespace FBL
