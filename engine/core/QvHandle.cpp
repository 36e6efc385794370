// Handle managers: one per type, each a fixed-capacity slot table of records with a lock.
#include "engine/core/QvHandle.h"

#include <cstring>

#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"

namespace {

// ============================================================================================
// state
// ============================================================================================
const HandleTypeDefinition kHandleTypes[] = {
    {HANDLETYPE_GRAPH, u"Graph", 262144},
    {HANDLETYPE_SOFTIMAGE, u"SoftImage", 8192},
    {HANDLETYPE_SOUND, u"Sound", 32768},
    {HANDLETYPE_SOFTSOUND, u"SoftSound", 8192},
    {HANDLETYPE_MUSIC, u"Music", 256},
    {HANDLETYPE_MOVIE, u"Movie", 100},
    {HANDLETYPE_MASK, u"Mask", 32768},
    {HANDLETYPE_FONT, u"Font", 40},
    {HANDLETYPE_SHADER, u"Shader", 4096},
    {HANDLETYPE_MODELBASE, u"ModelBase", 32768},
    {HANDLETYPE_MODEL, u"Model", 32768},
    {HANDLETYPE_VERTEX_BUFFER, u"VertexBuffer", 16384},
    {HANDLETYPE_INDEX_BUFFER, u"IndexBuffer", 16384},
    {HANDLETYPE_FILE, u"File", 32768},
    {HANDLETYPE_SHADOWMAP, u"ShadowMap", 8192},
    {HANDLETYPE_SHADER_CONSTANT_BUFFER, u"ShaderConstantBuffer", 32768},
    {HANDLETYPE_LIVE2D_MODEL, u"Live2DModel", 32768},
};

// The managers are indexed directly by type number. Static storage starts them zeroed, so a type
// counts as not initialised until InitializeHandleType has run for it.
struct HandleState {
    HandleManager managers[HANDLE_TYPE_COUNT];
    HandleAsyncLoaderHooks loaderHooks;
};
HandleState g_HandleState;

// Holds a manager's lock for the enclosing scope, so early returns and breaks release it too. Code
// that must wait for a load closes the scope first.
struct ManagerLock {
    HandleManager* manager;
    explicit ManagerLock(HandleManager* m) : manager(m) { QV_LOCK(&manager->lock); }
    ~ManagerLock() { QV_UNLOCK(&manager->lock); }
};

// These three undo the packing done in CreateHandle. Handle 67895301 is 1 << 26 | 3 << 18 | 5,
// which gives type 1, check value 3 and slot 5.
inline int HandleTypeOf(int handle) { return (handle >> HANDLE_TYPE_SHIFT) & HANDLE_TYPE_MASK; }
inline int HandleCheckOf(int handle) { return (handle >> HANDLE_CHECK_SHIFT) & HANDLE_CHECK_MASK; }
inline int HandleSlotOf(int handle) { return handle & HANDLE_SLOT_MASK; }

// Type 0 is refused here, so manager 0 is never set up and a small number such as 5, whose type
// bits are 0, fails validation.
HandleManager* ManagerOfType(int type) {
    if (type <= 0 || type >= HANDLE_TYPE_COUNT) return nullptr;
    return &g_HandleState.managers[type];
}

// The record of a valid handle, or null. Reads only the manager and the one table slot.
HandleInfo* Validate(int handle, HandleManager** managerOut) {
    // Failed creations return -1, so a negative value is turned away before its bits are used as
    // an index.
    if (handle < 0) return nullptr;
    HandleManager* manager = &g_HandleState.managers[HandleTypeOf(handle)];
    if (!manager->initialised) return nullptr;
    int slot = HandleSlotOf(handle);
    if (slot >= manager->maxCount) return nullptr;
    HandleInfo* record = manager->table[slot];
    // The slot alone is not enough: after a deletion it may hold a newer record, whose different
    // check value makes the old handle fail here.
    if (!record || record->checkValue != HandleCheckOf(handle)) return nullptr;
    if (managerOut) *managerOut = manager;
    return record;
}

// Returns the given slot itself when nothing above it is in use. DeleteRecordLocked calls it after
// clearing the slot but with other records still live, so it finds one.
int NextUsedSlotAbove(const HandleManager* manager, int slot) {
    for (int i = slot + 1; i < manager->maxCount; ++i) {
        if (manager->table[i]) return i;
    }
    return slot;
}
int NextUsedSlotBelow(const HandleManager* manager, int slot) {
    for (int i = slot - 1; i >= 0; --i) {
        if (manager->table[i]) return i;
    }
    return slot;
}

// Tries the requested slot, then the one above the highest in use, then the one below the lowest,
// and scans for a gap last. This avoids walking the table until both ends are used up. The caller
// holds the lock.
int ChooseSlot(const HandleManager* manager, int requestedHandle) {
    if (requestedHandle >= 0) {
        int slot = HandleSlotOf(requestedHandle);
        // A requested slot that is taken or out of range is not an error; the choice falls through
        // to the ordinary search.
        if (slot < manager->maxCount && !manager->table[slot]) return slot;
    }
    if (manager->liveCount == 0) return 0;
    if (manager->highestSlot + 1 < manager->maxCount) return manager->highestSlot + 1;
    // A lowest slot of 1 is left to the scan below, which finds slot 0 at once.
    if (manager->lowestSlot >= 2) return manager->lowestSlot - 1;
    for (int i = 0; i < manager->maxCount; ++i) {
        if (!manager->table[i]) return i;
    }
    return -1;
}

// Frees a validated record (the manager's lock held) unless its term callback keeps it.
int DeleteRecordLocked(HandleManager* manager, HandleInfo* record) {
    // A callback result of 1 leaves the record in its table slot and list, with its handle still
    // valid, yet the deletion still reports 0.
    if (manager->termCallback && manager->termCallback(record) == 1) return 0;
    int slot = HandleSlotOf(record->handle);
    if (record->lostFlag) *record->lostFlag = -1;
    RemoveHandleList(&record->listNode);
    manager->table[slot] = nullptr;
    QV_FREE(record);
    manager->liveCount--;
    // Keeps lowestSlot and highestSlot tight around the used slots. With 2, 5 and 9 in use,
    // deleting 9 moves the highest to 5, while deleting 5 changes neither. While other records
    // live, one slot cannot be both ends, so a single branch is enough.
    if (manager->liveCount == 0) {
        manager->lowestSlot = 0;
        manager->highestSlot = 0;
    } else if (slot == manager->highestSlot) {
        manager->highestSlot = NextUsedSlotBelow(manager, slot);
    } else if (slot == manager->lowestSlot) {
        manager->lowestSlot = NextUsedSlotAbove(manager, slot);
    }
    return 0;
}

// Waits, without the manager's lock, until the handle has no pending load. Returns the record
// again under the lock (the caller then holds it), or null when the handle disappeared meanwhile
// (the lock is then not held).
HandleInfo* WaitForLoadsThenLock(int handle, HandleManager* manager) {
    for (;;) {
        QV_LOCK(&manager->lock);
        // The handle is looked up afresh on each round, because the lock was free in between and
        // the last load may have deleted the record.
        HandleInfo* record = Validate(handle, nullptr);
        if (!record) {
            QV_UNLOCK(&manager->lock);
            return nullptr;
        }
        if (record->asyncLoadCount <= 0) return record;
        const HandleAsyncLoaderHooks& hooks = g_HandleState.loaderHooks;
        // A successful cancel means the request will not touch the record, so it can be handed
        // back although its load count is still above 0. The hook runs with the manager's lock
        // held.
        if (record->asyncRequestId != -1 && hooks.cancelRequest && hooks.cancelRequest(record->asyncRequestId) == 1) {
            return record;
        }
        QV_UNLOCK(&manager->lock);
        // The lock is released first because a finishing load needs it in DecrementAsyncLoadCount.
        // The hook then runs main-thread work that the load may itself be waiting for; without it
        // the two could wait for each other.
        if (hooks.mainThreadWork) hooks.mainThreadWork();
        SleepMilliseconds(0);
    }
}

}  // namespace

// ============================================================================================
// type table
// ============================================================================================
const HandleTypeDefinition* GetHandleTypeDefinition(int type) {
    // Searched by number rather than indexed, since the type numbers have gaps: 8 is followed by
    // 12.
    for (const HandleTypeDefinition& definition : kHandleTypes) {
        if (definition.type == type) return &definition;
    }
    return nullptr;
}

HandleManager* GetHandleManager(int type) { return ManagerOfType(type); }

// ============================================================================================
// lists
// ============================================================================================
void InitializeHandleList(HandleList* head, HandleList* tail) {
    head->handle = -1;
    head->data = nullptr;
    head->prev = nullptr;
    head->next = tail;
    tail->handle = -1;
    tail->data = nullptr;
    tail->prev = head;
    tail->next = nullptr;
}

// The sentinels spare any null checks, as a linked node has neighbours on both sides. `after` may
// be the head or a record's node, but not the tail, whose next is null.
void InsertHandleList(HandleList* after, HandleList* node, int handle, void* data) {
    node->handle = handle;
    node->data = data;
    node->prev = after;
    node->next = after->next;
    after->next->prev = node;
    after->next = node;
}

// The node must be linked. Its links are cleared afterwards, so a second removal would go through
// null pointers.
void RemoveHandleList(HandleList* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->prev = nullptr;
    node->next = nullptr;
}

void InitializeSimpleList(SimpleList* head, SimpleList* tail) {
    head->data = nullptr;
    head->prev = nullptr;
    head->next = tail;
    tail->data = nullptr;
    tail->prev = head;
    tail->next = nullptr;
}

// As with handle lists, `after` must have a successor, so the tail sentinel cannot be passed.
void InsertSimpleList(SimpleList* after, SimpleList* node, void* data) {
    node->data = data;
    node->prev = after;
    node->next = after->next;
    after->next->prev = node;
    after->next = node;
}

void RemoveSimpleList(SimpleList* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->prev = nullptr;
    node->next = nullptr;
}

// ============================================================================================
// managers
// ============================================================================================
int InitializeHandleType(int type, int recordSize, int maxCount, HandleInitCallback initCallback,
                         HandleTermCallback termCallback, const char16_t* name) {
    HandleManager* manager = ManagerOfType(type);
    if (!manager || manager->initialised) return -1;
    // A record must have room for the HandleInfo at its start, and a slot number must fit the
    // handle's 18 bits, which allows 262144 slots.
    if (recordSize < static_cast<int>(sizeof(HandleInfo)) || maxCount <= 0 || maxCount > HANDLE_MAX_SLOTS) return -1;
    auto** table = static_cast<HandleInfo**>(QV_CALLOC(sizeof(HandleInfo*) * static_cast<size_t>(maxCount)));
    if (!table) return -1;

    // The counter is carried across the clearing so that check values continue from where they
    // were. Starting over would give new records the same values as handles left from the type's
    // previous use.
    int checkCounter = manager->checkCounter;
    std::memset(static_cast<void*>(manager), 0, sizeof(*manager));
    manager->checkCounter = checkCounter;
    manager->table = table;
    InitializeHandleList(&manager->listHead, &manager->listTail);
    manager->typeBits = type << HANDLE_TYPE_SHIFT;
    manager->recordSize = recordSize;
    manager->maxCount = maxCount;
    manager->initCallback = initCallback;
    manager->termCallback = termCallback;
    // The manager keeps the caller's pointer here, while nameCopy takes up to 63 characters of its
    // own, which the log messages use.
    manager->name = name ? name : u"";
    size_t length = 0;
    while (manager->name[length] && length + 1 < sizeof(manager->nameCopy) / sizeof(char16_t)) {
        manager->nameCopy[length] = manager->name[length];
        ++length;
    }
    manager->nameCopy[length] = 0;
    TracedCriticalSectionInit(&manager->lock);
    // Set last, because the other functions test this flag before they touch the table or the
    // lock.
    manager->initialised = 1;
    return 0;
}

int TerminateHandleType(int type) {
    HandleManager* manager = ManagerOfType(type);
    if (!manager || !manager->initialised) return -1;
    // Must come while the type is still initialised: DeleteHandle validates each handle through
    // the manager and its table.
    DeleteAllHandles(type, nullptr);
    QV_LOCK(&manager->lock);
    manager->initialised = 0;
    QV_FREE(manager->table);
    manager->table = nullptr;
    QV_UNLOCK(&manager->lock);
    // The lock is deleted after its release and before the memset below wipes its memory.
    TracedCriticalSectionDelete(&manager->lock);
    int checkCounter = manager->checkCounter;
    std::memset(static_cast<void*>(manager), 0, sizeof(*manager));
    manager->checkCounter = checkCounter;
    return 0;
}

// ============================================================================================
// handles
// ============================================================================================
int CreateHandle(int type, int asyncLoad, int requestedHandle) {
    HandleManager* manager = ManagerOfType(type);
    if (!manager || !manager->initialised) return -1;
    ManagerLock lock(manager);
    if (manager->liveCount >= manager->maxCount) {
        LogFormat(u"%sハンドルの数が限界数( %d )に達していて新たなハンドルを作成できません", manager->nameCopy,
                  manager->maxCount);
        return -1;
    }
    int slot = ChooseSlot(manager, requestedHandle);
    if (slot < 0) return -1;
    auto* record = static_cast<HandleInfo*>(QV_CALLOC(static_cast<size_t>(manager->recordSize)));
    if (!record) {
        LogFormat(u"%sハンドルのデータを格納するメモリ領域の確保に失敗しました", manager->nameCopy);
        return -1;
    }
    int check;
    // The check value comes from the request even when another slot had to be chosen. When the
    // slot was free, a request made from a handle of this type gets that same number back.
    if (requestedHandle >= 0) {
        check = HandleCheckOf(requestedHandle);
    } else {
        // The counter steps before use, so the first handle of a type gets 1, and 254 is followed
        // by 0.
        manager->checkCounter = manager->checkCounter >= HANDLE_CHECK_LIMIT ? 0 : manager->checkCounter + 1;
        check = manager->checkCounter;
    }
    record->recordSize = manager->recordSize;
    record->deleteWhenLoaded = 0;
    record->asyncRequestId = -1;
    // The load counts as pending from creation, so the handle already reports itself as loading
    // before any request is queued.
    if (asyncLoad) record->asyncLoadCount = 1;
    record->checkValue = check;
    // Type 2 with check value 1 and slot 0 gives 134217728 + 262144 = 134479872.
    record->handle = manager->typeBits | check << HANDLE_CHECK_SHIFT | slot;
    manager->table[slot] = record;

    // With no live records both bounds rest at 0, so they are replaced rather than compared.
    // Otherwise a first record in requested slot 40 would leave the lowest at 0.
    if (manager->liveCount == 0) {
        manager->lowestSlot = slot;
        manager->highestSlot = slot;
    } else {
        if (slot < manager->lowestSlot) manager->lowestSlot = slot;
        if (slot > manager->highestSlot) manager->highestSlot = slot;
    }
    manager->liveCount++;
    InsertHandleList(&manager->listHead, &record->listNode, record->handle, record);
    // Runs after the record is in the table and the list, so the callback sees a complete header.
    // The lock is still held.
    if (manager->initCallback) manager->initCallback(record);
    return record->handle;
}

// The pointer stays good until the record is deleted or resized, and nothing here prevents another
// thread from doing either.
HandleInfo* LookUpHandle(int handle) { return Validate(handle, nullptr); }

int DeleteHandle(int handle) {
    HandleManager* manager = nullptr;
    // This first check finds the manager without its lock; WaitForLoadsThenLock checks again once
    // it holds it.
    if (!Validate(handle, &manager)) return -1;
    HandleInfo* record = WaitForLoadsThenLock(handle, manager);
    if (!record) return 0;  // deleted by its last load while we waited
    int result = DeleteRecordLocked(manager, record);
    // Pairs with the lock that WaitForLoadsThenLock left held when it returned a record.
    QV_UNLOCK(&manager->lock);
    return result;
}

// Finds one record at a time under the lock and deletes it after releasing the lock, since
// DeleteHandle may have to wait for a load that needs the lock to finish. The `keep` filter runs
// with the lock held.
int DeleteAllHandles(int type, int (*keep)(HandleInfo* record)) {
    HandleManager* manager = ManagerOfType(type);
    if (!manager || !manager->initialised) return -1;
    // One pass upwards: a record kept by the filter or by its term callback is not visited again.
    int slot = 0;
    for (;;) {
        int handle = -1;
        {
            ManagerLock lock(manager);
            if (manager->liveCount == 0) break;
            // Jumps over the free slots at the bottom; the bounds are read again each round
            // because deletions move them.
            if (slot < manager->lowestSlot) slot = manager->lowestSlot;
            for (; slot <= manager->highestSlot; ++slot) {
                HandleInfo* record = manager->table[slot];
                if (record && !(keep && keep(record))) {
                    handle = record->handle;
                    break;
                }
            }
        }
        if (handle == -1) break;
        DeleteHandle(handle);
        ++slot;
    }
    return 0;
}

// The record may move, so the manager's table, the list neighbours and the node's own data pointer
// are all redirected to the new address. Pointers obtained earlier from LookUpHandle must be
// fetched again.
int ResizeHandleRecord(int handle, int newSize) {
    HandleManager* manager = nullptr;
    if (!Validate(handle, &manager) || newSize < static_cast<int>(sizeof(HandleInfo))) return -1;
    ManagerLock lock(manager);
    HandleInfo* record = Validate(handle, nullptr);
    if (!record) return -1;
    auto* resized = static_cast<HandleInfo*>(QV_REALLOC(record, static_cast<size_t>(newSize)));
    if (!resized) return -1;
    // Growth is zero-filled like a new record: from 200 to 260 bytes, the last 60 are cleared. The
    // old recordSize is needed for this, so it is overwritten afterwards.
    if (newSize > resized->recordSize) {
        std::memset(reinterpret_cast<char*>(resized) + resized->recordSize, 0,
                    static_cast<size_t>(newSize - resized->recordSize));
    }
    resized->recordSize = newSize;
    resized->listNode.data = resized;
    // The node's own links came along with the copied bytes, but both neighbours still point at
    // the old address until these two lines run.
    resized->listNode.prev->next = &resized->listNode;
    resized->listNode.next->prev = &resized->listNode;
    manager->table[HandleSlotOf(handle)] = resized;
    return 0;
}

int SetHandleLostFlag(int handle, int* lostFlag) {
    HandleManager* manager = nullptr;
    if (!Validate(handle, &manager)) return -1;
    ManagerLock lock(manager);
    HandleInfo* record = Validate(handle, nullptr);
    if (!record) return -1;
    // The pointer is stored and written through at deletion, so the int must outlive the handle or
    // be replaced here by null first.
    record->lostFlag = lostFlag;
    return 0;
}

// ============================================================================================
// asynchronous loads
// ============================================================================================
int IncrementAsyncLoadCount(int handle, int requestId) {
    HandleManager* manager = nullptr;
    if (!Validate(handle, &manager)) return -1;
    ManagerLock lock(manager);
    // Validated a second time because the record may have been deleted between the unlocked check
    // and taking the lock.
    HandleInfo* record = Validate(handle, nullptr);
    if (!record) return -1;
    record->asyncLoadCount++;
    // One request id is kept per record, so a later request replaces the earlier one as the one a
    // deletion can cancel.
    record->asyncRequestId = requestId;
    return 0;
}

int DecrementAsyncLoadCount(int handle) {
    HandleManager* manager = nullptr;
    if (!Validate(handle, &manager)) return -1;
    ManagerLock lock(manager);
    HandleInfo* record = Validate(handle, nullptr);
    if (!record || record->asyncLoadCount <= 0) return -1;
    record->asyncLoadCount--;
    // With two loads pending, the first call leaves 1 and the request id stays. The second reaches
    // 0, forgets the id and carries out a deferred deletion.
    if (record->asyncLoadCount == 0) {
        record->asyncRequestId = -1;
        // Deletes directly because the lock is already held and no load is left to wait for. The
        // record must not be used after this.
        if (record->deleteWhenLoaded) DeleteRecordLocked(manager, record);
    }
    return 0;
}

int IsHandleAsyncLoading(int handle) {
    HandleManager* manager = nullptr;
    if (!Validate(handle, &manager)) return -1;
    ManagerLock lock(manager);
    HandleInfo* record = Validate(handle, nullptr);
    if (!record) return -1;
    return record->asyncLoadCount > 0 ? 1 : 0;
}

// Unlike DeleteHandle, this does not try to cancel the request; it waits until the count has
// dropped to 0.
int WaitHandleAsyncLoad(int handle) {
    HandleManager* manager = nullptr;
    if (!Validate(handle, &manager)) return -1;
    for (;;) {
        {
            ManagerLock lock(manager);
            HandleInfo* record = Validate(handle, nullptr);
            if (!record || record->asyncLoadCount <= 0) return 0;
        }
        // Runs outside the lock scope, so that loads can lower their count while the main-thread
        // work they depend on is carried out.
        if (g_HandleState.loaderHooks.mainThreadWork) g_HandleState.loaderHooks.mainThreadWork();
        SleepMilliseconds(0);
    }
}

void SetHandleAsyncLoaderHooks(const HandleAsyncLoaderHooks* hooks) {
    // The hooks are copied, so the caller's struct need not stay alive. Null clears both, and
    // waiting then merely polls.
    g_HandleState.loaderHooks = hooks ? *hooks : HandleAsyncLoaderHooks{nullptr, nullptr};
}
