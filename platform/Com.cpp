#include "platform/Com.h"

namespace platform {

uint32_t ComObject::AddRef() { return ++refs_; }
uint32_t ComObject::Release() {
  uint32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

ComPtr::ComPtr(IComObject* object, const Guid& iid) : object_(object), iid_(iid) {
  if (object_ != nullptr) object_->AddRef();
}
ComPtr::ComPtr(const ComPtr& other) : ComPtr(other.object_, other.iid_) {}
ComPtr::ComPtr(ComPtr&& other) noexcept : object_(other.object_), iid_(other.iid_) { other.object_ = nullptr; }
ComPtr& ComPtr::operator=(const ComPtr& other) {
  ComPtr copy(other);
  return *this = std::move(copy);
}
ComPtr& ComPtr::operator=(ComPtr&& other) noexcept {
  if (this != &other) {
    Reset();
    object_ = other.object_;
    iid_ = other.iid_;
    other.object_ = nullptr;
  }
  return *this;
}
ComPtr::~ComPtr() { Reset(); }
void ComPtr::Reset() {
  if (object_ != nullptr) object_->Release();
  object_ = nullptr;
}
HRESULT ComPtr::QueryInterface(const Guid&, ComPtr&) const { return E_NOTIMPL; }
HRESULT ComPtr::Call(int32_t, const ComArgs&, ComArgs&) const { return E_NOTIMPL; }
HRESULT ComPtr::Call(int32_t dispid, const ComArgs& in) const {
  ComArgs out;
  return Call(dispid, in, out);
}
bool ComPtr::IsProxy() const { return false; }

std::optional<Guid> Guid::Parse(std::u16string_view) { return std::nullopt; }
CWideString Guid::ToString() const { return CWideString(); }
std::string Guid::ToUtf8() const { return {}; }
Guid GuidFromText(std::u16string_view) { return {}; }

bool ValueAsInt32(const ComValue&, int32_t&) { return false; }
bool ValueAsUInt32(const ComValue&, uint32_t&) { return false; }
bool ValueAsInt64(const ComValue&, int64_t&) { return false; }
bool ValueAsText(const ComValue&, CWideString&) { return false; }
bool ValueAsObject(const ComValue&, ComPtr&) { return false; }

HRESULT CoInitialize() { return E_NOTIMPL; }
void CoUninitialize() {}
bool IsComInitialized() { return false; }
HRESULT CoRegisterClassObject(const Guid&, ClassFactory, uint32_t, uint32_t, uint32_t&) { return E_NOTIMPL; }
HRESULT CoRevokeClassObject(uint32_t) { return E_NOTIMPL; }
uint32_t CoAddRefServerProcess() { return 0; }
uint32_t CoReleaseServerProcess() { return 0; }
uint32_t CoServerProcessCount() { return 0; }
std::string ComClassSocketPath(const Guid&) { return {}; }
HRESULT CoCreateInstance(const Guid&, uint32_t, const Guid&, ComPtr&) { return E_NOTIMPL; }
std::chrono::milliseconds SetComActivationTimeout(std::chrono::milliseconds timeout) { return timeout; }

}  // namespace platform
