// CoCreateInstance over the built-in libraries' DllGetClassObject exports.
#include "platform/win32/QvCom.h"

#include <cstdlib>
#include <string_view>

#include "platform/win32/QvLibraryRegistry.h"
#include "platform/modules/QvPlatformModules.h"

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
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
            if (FAILED(getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory))) || !factory)
                break;
            HRESULT result = factory->CreateInstance(nullptr, riid, object);
            factory->Release();
            return result;
        }
    }
    return REGDB_E_CLASSNOTREG;
}

void* CoTaskMemAlloc(SIZE_T size) { return std::malloc(size ? size : 1); }
void CoTaskMemFree(void* pointer) { std::free(pointer); }
