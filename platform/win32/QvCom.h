// COM object creation over the built-in libraries: CoCreateInstance asks every library that
// exports DllGetClassObject for the class, as the system's class registry would, so a library
// made to fail to load (QV_MISSING_LIBRARIES) also takes its classes away.
#pragma once
#include <atomic>

#include "platform/win32/QvWinTypes.h"

using CLSID = GUID;
using REFCLSID = const CLSID&;

#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_ALL 0x17u
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154u)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111u)

// The IUnknown interface id (named apart from the graphics headers' copy).
inline constexpr GUID kQvIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Reference counting and interface lookup for an object with one interface: IUnknown and `Id`,
// and any further ids the same interface also answers to (an interface kept under the ids of
// several versions).
template <class Interface, const GUID& Id, const GUID&... AlsoIds>
class QvComObject : public Interface {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (riid == kQvIidUnknown || riid == Id || ((riid == AlsoIds) || ...)) {
            *object = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        ULONG refs = --m_refs;
        if (refs == 0) Destroy();
        return refs;
    }

protected:
    // How the object goes away with its last reference.
    virtual void Destroy() { delete this; }

private:
    std::atomic<ULONG> m_refs{1};
};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;
};
inline constexpr GUID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// The export a library offers for its classes: a class factory for `clsid`, or
// CLASS_E_CLASSNOTAVAILABLE when the library does not serve it.
using QvGetClassObjectFunction = HRESULT (*)(REFCLSID clsid, REFIID riid, void** object);

// Creates an object of the class; REGDB_E_CLASSNOTREG when no loadable library serves it.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object);
// Memory that crosses a COM boundary (a mix format handed out, for example); null on failure.
void* CoTaskMemAlloc(SIZE_T size);
// Releases CoTaskMemAlloc memory; null is ignored.
void CoTaskMemFree(void* pointer);
