// The library registry: LoadLibraryW / GetProcAddress / FreeLibrary over the built-in platform
// libraries, and CoCreateInstance over their DllGetClassObject exports. It sits on the top
// floor of platform/ because it is the one piece that knows every library.
#include <cstring>
#include <string_view>

#include "platform/modules/QvPlatformModules.h"
#include "platform/win32/QvCom.h"
#include "platform/win32/QvKernel.h"

// Resolves library names to built-in export tables and hands out small heap handles for them. A
// load goes through the name lookup, which tries the platform/win32 tables before the extra module
// list, and wraps the table it finds in a new handle; symbol lookup then scans that table for an
// exact name. Freeing a handle releases just the wrapper, not the table. Object creation takes no
// handle: it walks the extra modules in list order and uses the first class factory it gets.
struct QvModuleObject {
    const QvPlatformLibrary* library;
};

// ============================================================================================
// lookup and binding
// ============================================================================================
const QvPlatformLibrary* QvFindPlatformLibrary(const char* fileName) {
    if (!fileName || !*fileName) return nullptr;
    // Tested before either list, so a library marked missing is refused wherever it is listed.
    if (QvPlatformLibraryMarkedMissing(fileName)) return nullptr;
    size_t ownCount = 0;
    const QvPlatformLibrary* own = QvWin32Libraries(&ownCount);
    for (size_t i = 0; i < ownCount; ++i)
        if (QvSameLibraryName(fileName, own[i].fileName)) return &own[i];
    size_t count = 0;
    const QvPlatformLibrary* const* modules = QvPlatformModules(&count);
    for (size_t i = 0; i < count; ++i)
        if (modules[i] && QvSameLibraryName(fileName, modules[i]->fileName)) return modules[i];
    return nullptr;
}

HMODULE LoadLibraryA(LPCSTR fileName) {
    const QvPlatformLibrary* library = QvFindPlatformLibrary(fileName);
    if (!library) {
        SetLastError(126);  // module not found
        return nullptr;
    }
    // Loads of the same library share no reference count: each success allocates its own handle
    // and needs its own FreeLibrary.
    return new QvModuleObject{library};
}

HMODULE LoadLibraryW(LPCWSTR fileName) {
    if (!fileName) return nullptr;
    char narrow[512];
    QvUtf16ToUtf8(fileName, narrow, sizeof(narrow));
    return LoadLibraryA(narrow);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR functionName) {
    if (!module || !functionName) return nullptr;
    const QvPlatformLibrary* library = module->library;
    for (size_t i = 0; i < library->exportCount; ++i)
        if (std::strcmp(library->exports[i].name, functionName) == 0) return library->exports[i].function;
    SetLastError(127);  // procedure not found
    return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
    if (!module) return FALSE;
    delete module;
    return TRUE;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // The out pointer is cleared before this test, so a refused aggregation also leaves the caller
    // with null.
    if (outer) return CLASS_E_NOAGGREGATION;
    size_t count = 0;
    const QvPlatformLibrary* const* modules = QvPlatformModules(&count);
    for (size_t i = 0; i < count; ++i) {
        // Looked up by name again so that a library marked missing serves nothing.
        const QvPlatformLibrary* library = modules[i] ? QvFindPlatformLibrary(modules[i]->fileName) : nullptr;
        if (!library) continue;
        for (size_t e = 0; e < library->exportCount; ++e) {
            const QvPlatformExport& entry = library->exports[e];
            if (entry.name[0] != 'D' || std::string_view(entry.name) != "DllGetClassObject") continue;
            auto getClassObject = reinterpret_cast<QvGetClassObjectFunction>(entry.function);
            IClassFactory* factory = nullptr;
            // A library that does not serve the class ends its own export scan here; the outer
            // loop goes on to the next module.
            if (FAILED(getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory))) || !factory)
                break;
            // The first factory obtained decides the result: if its CreateInstance fails, that
            // error is returned and no later library is asked.
            HRESULT result = factory->CreateInstance(nullptr, riid, object);
            factory->Release();
            return result;
        }
    }
    return REGDB_E_CLASSNOTREG;
}
