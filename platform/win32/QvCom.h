// COM object creation over the built-in libraries: CoCreateInstance asks every library that
// exports DllGetClassObject for the class, as the system's class registry would, so a library
// made to fail to load (QV_MISSING_LIBRARIES) also takes its classes away.
#pragma once
#include "platform/win32/QvWinTypes.h"

using CLSID = GUID;
using REFCLSID = const CLSID&;

#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_ALL 0x17u
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154u)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111u)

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
