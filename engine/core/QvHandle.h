// Integer resource handles: bits 26-30 the type, bits 18-25 a check value, bits 0-17 the slot.
// Each type has one manager with a fixed-capacity table of records; every record begins with a
// HandleInfo and the type's own data follows it.
#pragma once
#include <cstdint>

#include "engine/core/QvThread.h"

// ============================================================================================
// handle types
// ============================================================================================
enum HandleType {
    HANDLETYPE_GRAPH = 1,
    HANDLETYPE_SOFTIMAGE = 2,
    HANDLETYPE_SOUND = 3,
    HANDLETYPE_SOFTSOUND = 4,
    HANDLETYPE_MUSIC = 5,
    HANDLETYPE_MOVIE = 6,
    HANDLETYPE_MASK = 7,
    HANDLETYPE_FONT = 8,
    HANDLETYPE_SHADER = 12,
    HANDLETYPE_MODELBASE = 13,
    HANDLETYPE_MODEL = 14,
    HANDLETYPE_VERTEX_BUFFER = 15,
    HANDLETYPE_INDEX_BUFFER = 16,
    HANDLETYPE_FILE = 17,
    HANDLETYPE_SHADOWMAP = 18,
    HANDLETYPE_SHADER_CONSTANT_BUFFER = 19,
    HANDLETYPE_LIVE2D_MODEL = 20,
};

constexpr int HANDLE_TYPE_COUNT = 32;       // manager slots, indexed by type (1-31 usable)
constexpr int HANDLE_TYPE_SHIFT = 26;
constexpr int HANDLE_TYPE_MASK = 0x1F;
constexpr int HANDLE_CHECK_SHIFT = 18;
constexpr int HANDLE_CHECK_MASK = 0xFF;
constexpr int HANDLE_SLOT_MASK = 0x3FFFF;
constexpr int HANDLE_MAX_SLOTS = HANDLE_SLOT_MASK + 1;
constexpr int HANDLE_CHECK_LIMIT = 254;     // check values run 0..254 and wrap

// The name and maximum count of one of the system's handle types.
struct HandleTypeDefinition {
    int type;
    const char16_t* name;
    int maxCount;
};
// The definition of a type of the fixed table, or null for a number the system does not use.
const HandleTypeDefinition* GetHandleTypeDefinition(int type);

// ============================================================================================
// records
// ============================================================================================
// A node of a list of handle records; sentinels carry handle -1 and no data.
struct HandleList {
    int handle;
    void* data;
    HandleList* prev;
    HandleList* next;
};
struct SimpleList {
    void* data;
    SimpleList* prev;
    SimpleList* next;
};

// The first fields of every handle record.
struct HandleInfo {
    int checkValue;
    int handle;
    int recordSize;
    int* lostFlag;              // set to -1 when the handle is deleted (may be null)
    int asyncLoadCount;         // pending asynchronous loads
    int asyncRequestId;         // -1 when none
    int deleteWhenLoaded;       // delete the handle as soon as its last load finishes
    HandleList listNode;
};

using HandleInitCallback = void (*)(HandleInfo* record);
// Returns 1 to keep the record instead of freeing it.
using HandleTermCallback = int (*)(HandleInfo* record);

struct HandleManager {
    int initialised;
    HandleInfo** table;         // one record pointer per slot, null when free
    HandleList listHead;        // live records, newest first
    HandleList listTail;
    int typeBits;
    int recordSize;
    int maxCount;
    int liveCount;
    int lowestSlot;
    int highestSlot;
    int checkCounter;           // survives re-initialisation of the type
    TracedCriticalSection lock;
    HandleInitCallback initCallback;
    HandleTermCallback termCallback;
    const char16_t* name;
    char16_t nameCopy[64];
};

// ============================================================================================
// lists
// ============================================================================================
// Sets a list up as a head and a tail sentinel pointing at each other.
void InitializeHandleList(HandleList* head, HandleList* tail);
// Puts `node` right after `after`.
void InsertHandleList(HandleList* after, HandleList* node, int handle, void* data);
// Unlinks `node` from its neighbours.
void RemoveHandleList(HandleList* node);
void InitializeSimpleList(SimpleList* head, SimpleList* tail);
void InsertSimpleList(SimpleList* after, SimpleList* node, void* data);
void RemoveSimpleList(SimpleList* node);

// ============================================================================================
// managers and handles
// ============================================================================================
// Sets a type up with a table of `maxCount` slots (at most 262144) for records of `recordSize`
// bytes (at least sizeof(HandleInfo)); 0, or -1 when the type is out of 1-31, already set up or
// the table cannot be allocated.
int InitializeHandleType(int type, int recordSize, int maxCount, HandleInitCallback initCallback,
                         HandleTermCallback termCallback, const char16_t* name);
// Deletes every handle of the type, frees its table and lock, keeps its check counter; 0 or -1.
int TerminateHandleType(int type);
// The manager of a type (for its owner's list walks), or null when the type is out of range.
HandleManager* GetHandleManager(int type);

// Creates a handle with a zero-filled record; `requestedHandle` asks for a slot and check value
// (-1 for any). Returns the handle, or -1 (logged) when the type is full or memory runs out.
int CreateHandle(int type, int asyncLoad, int requestedHandle);
// The record of a valid handle, or null for an invalid, stale or foreign one. Takes no lock.
HandleInfo* LookUpHandle(int handle);
// Deletes a handle, first waiting for its pending loads; 0, or -1 when it is not valid.
int DeleteHandle(int handle);
// Deletes every handle of the type that `keep` does not keep (all when null); 0 or -1.
int DeleteAllHandles(int type, int (*keep)(HandleInfo* record));
// Reallocates a record to `newSize` bytes keeping its contents and list links; 0 or -1.
int ResizeHandleRecord(int handle, int newSize);
// Sets the int that becomes -1 when the handle is deleted; 0 or -1.
int SetHandleLostFlag(int handle, int* lostFlag);

// ---- asynchronous loads ----
int IncrementAsyncLoadCount(int handle, int requestId);
// Removes one pending load; after the last one a handle marked delete-when-loaded is deleted.
int DecrementAsyncLoadCount(int handle);
// 1 while loads are pending, 0 when none, -1 for an invalid handle.
int IsHandleAsyncLoading(int handle);
// Returns 0 once no load is pending (or the handle was deleted meanwhile), -1 when invalid.
int WaitHandleAsyncLoad(int handle);

// The asynchronous loader's side of the wait: whether a request can still be cancelled (1 when
// it was cancelled and will never touch the record) and the main-thread work to run while
// waiting. Either may be null.
struct HandleAsyncLoaderHooks {
    int (*cancelRequest)(int requestId);
    void (*mainThreadWork)();
};
void SetHandleAsyncLoaderHooks(const HandleAsyncLoaderHooks* hooks);
