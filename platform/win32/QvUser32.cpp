// user32 stand-in over SDL2: window classes, windows, the per-thread message queue, timers,
// monitors, the keyboard state and the cross-process single-instance lock.
#include "platform/win32/QvUser32.h"

#include <SDL.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/QvKernel.h"

// Emulates Win32 windowing and message calls on top of SDL2. PeekMessageW drains SDL's events,
// turns them into Win32 messages and queues them for the thread that owns the window, while
// activation changes go to the window procedure without being returned to the caller. Classes,
// windows, queues and timers share one state object with one lock, which is let go before a window
// procedure runs. A class must be registered before a window of it is created, and a handle is
// valid only while it stands in the window list. A file lock per class tells other processes that
// such a window exists.
struct QvWindowObject {
    std::u16string className;
    std::u16string title;
    // Copied from the class when the window is created, so calling it needs no class lookup.
    WNDPROC procedure = nullptr;
    SDL_Window* sdl = nullptr;
    Uint32 sdlId = 0;
    // The thread that called CreateWindowExW. Messages for the window go to this thread's queue,
    // so this thread has to run the message loop.
    DWORD ownerThread = 0;
    DWORD style = 0;
    DWORD exStyle = 0;
    int x = 0, y = 0;                 // outer top-left corner
    // The size without the frame. The outer size is not stored: GetWindowRect works it out from
    // this and the current style bits.
    int clientWidth = 0, clientHeight = 0;
    bool visible = false;
    bool minimised = false;
    int lockFd = -1;                  // single-instance lock of the class, held while the window lives
    bool foreign = false;             // marker for a window of another process
};

namespace {

// ============================================================================================
// state
// ============================================================================================
struct WindowClassRecord {
    std::u16string name;
    // A copy of the caller's structure. Its lpszClassName still points at the caller's text, so
    // lookups use the name above.
    WNDCLASSEXW record;
};

// One record per pair of window and id. A null window marks a thread timer.
struct TimerRecord {
    HWND window;
    uintptr_t id;
    UINT interval;
    // The GetTickCount value at which the timer next fires. It may wrap past zero, so compare it
    // by signed difference, as FireDueTimers does.
    DWORD due;
    void* callback;   // called by DispatchMessageW instead of the window procedure when set
};

struct ThreadQueue {
    DWORD threadId;
    std::deque<MSG> messages;
    // Messages the system sends (focus changes): delivered to the window procedure inside the
    // next PeekMessageW/GetMessageW of the owning thread, before any posted message, and never
    // returned to the caller.
    std::deque<MSG> sent;
    // WM_QUIT is kept as a flag instead of a queued message, so PeekMessageW can hold it back
    // until no other message matches.
    bool quitPending = false;
    int quitCode = 0;
};

struct User32State {
    // QueueOf, PostTo and FireDueTimers do not take this lock; their callers hold it. No function
    // here holds it while calling a window procedure, since the procedure may run long or call
    // back in.
    std::recursive_mutex lock;
    std::vector<WindowClassRecord> classes;
    std::vector<QvWindowObject*> windows;
    std::vector<ThreadQueue> queues;
    std::vector<TimerRecord> timers;
    // Indexed by virtual key code. 0x80 means down and 0 means up; the toggle bit of keys such as
    // Caps Lock is not tracked.
    BYTE keyState[256] = {};
    bool videoReady = false;
    // Overrides the DPI that GetDpiForMonitor reports; 0 means no override.
    UINT testDpi = 0;
    int cursorShowCount = 0;
};

User32State& State() {
    // Allocated once and not deleted, so the state remains usable while static objects are
    // destroyed at exit.
    static auto* state = new User32State();
    return *state;
}

// Not in the window list, so IsLiveWindow rejects it and calls such as ShowWindow or
// SetForegroundWindow return FALSE for it. It says only that a window exists.
QvWindowObject g_foreignWindow{};  // what FindWindowW returns for another process's window

// Compares class names without regard to case, folding A to Z only; other letters must match
// exactly. A null name matches nothing.
bool SameName(const std::u16string& a, LPCWSTR b) {
    if (!b) return false;
    size_t length = std::char_traits<char16_t>::length(b);
    if (length != a.size()) return false;
    for (size_t i = 0; i < length; ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char16_t>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char16_t>(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool IsLiveWindow(HWND window) {
    auto& windows = State().windows;
    // Compares pointers without reading through them, so a handle whose window has already been
    // deleted can be tested.
    return window && std::find(windows.begin(), windows.end(), window) != windows.end();
}

// Finds the queue of a thread and creates it on first use. The reference points into a vector, so
// a later call for a new thread can move the queues; fetch it again after anything that may add
// one.
ThreadQueue& QueueOf(DWORD threadId) {
    for (auto& queue : State().queues)
        if (queue.threadId == threadId) return queue;
    State().queues.push_back(ThreadQueue{threadId, {}, {}, false, 0});
    return State().queues.back();
}

bool EnsureVideo() {
    User32State& state = State();
    if (state.videoReady) return true;
    // The engine owns the pump; keep SDL from installing its own handlers for the two
    // signals only where the program asked to. By default SIGINT/SIGTERM become SDL_QUIT,
    // which we turn into WM_CLOSE so that they end the program like closing its window.
    if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        std::fprintf(stderr, "video initialisation failed: %s\n", SDL_GetError());
        return false;
    }
    // Set only on success, so a failed start is tried again by the next call that needs video.
    state.videoReady = true;
    return true;
}

MSG MakeMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    MSG msg{};
    msg.hwnd = window;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.time = GetTickCount();
    return msg;
}

void PostTo(HWND window, DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    QueueOf(threadId).messages.push_back(MakeMessage(window, message, wParam, lParam));
}

// For messages that must reach the window procedure ahead of posted ones. The window must not be
// null, because its owner thread selects the queue.
void SendFromSystem(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    QueueOf(window->ownerThread).sent.push_back(MakeMessage(window, message, wParam, lParam));
}

LPARAM MakeLParam(int low, int high) {
    // Packs two 16-bit values. Masking the low part stops a negative number from spilling into the
    // high half: low -5 and high 10 give 0x000AFFFB. Going through uint32_t keeps a negative high
    // part from being sign-extended into the upper half of a 64-bit LPARAM.
    return static_cast<LPARAM>(static_cast<uint32_t>((static_cast<uint32_t>(high) << 16) | (static_cast<uint32_t>(low) & 0xFFFF)));
}

// ============================================================================================
// keyboard translation
// ============================================================================================
struct ScancodeRow { SDL_Scancode scancode; int virtualKey; };
// Keys outside the regular runs that QvVirtualKeyFromScancode computes. Scancodes name key
// positions, so the result does not follow the user's keyboard layout. Two scancodes may share a
// virtual key, as Return and keypad Enter do, and each value must stay below 256 because it
// indexes keyState.
const ScancodeRow kScancodeTable[] = {
    {SDL_SCANCODE_ESCAPE, 0x1B}, {SDL_SCANCODE_RETURN, 0x0D}, {SDL_SCANCODE_KP_ENTER, 0x0D},
    {SDL_SCANCODE_SPACE, 0x20}, {SDL_SCANCODE_BACKSPACE, 0x08}, {SDL_SCANCODE_TAB, 0x09},
    {SDL_SCANCODE_LEFT, 0x25}, {SDL_SCANCODE_UP, 0x26}, {SDL_SCANCODE_RIGHT, 0x27}, {SDL_SCANCODE_DOWN, 0x28},
    {SDL_SCANCODE_LSHIFT, 0xA0}, {SDL_SCANCODE_RSHIFT, 0xA1}, {SDL_SCANCODE_LCTRL, 0xA2}, {SDL_SCANCODE_RCTRL, 0xA3},
    {SDL_SCANCODE_LALT, 0xA4}, {SDL_SCANCODE_RALT, 0xA5}, {SDL_SCANCODE_LGUI, 0x5B}, {SDL_SCANCODE_RGUI, 0x5C},
    {SDL_SCANCODE_APPLICATION, 0x5D}, {SDL_SCANCODE_INSERT, 0x2D}, {SDL_SCANCODE_DELETE, 0x2E},
    {SDL_SCANCODE_HOME, 0x24}, {SDL_SCANCODE_END, 0x23}, {SDL_SCANCODE_PAGEUP, 0x21}, {SDL_SCANCODE_PAGEDOWN, 0x22},
    {SDL_SCANCODE_CAPSLOCK, 0x14}, {SDL_SCANCODE_NUMLOCKCLEAR, 0x90}, {SDL_SCANCODE_SCROLLLOCK, 0x91},
    {SDL_SCANCODE_PRINTSCREEN, 0x2C}, {SDL_SCANCODE_PAUSE, 0x13},
    {SDL_SCANCODE_KP_0, 0x60}, {SDL_SCANCODE_KP_1, 0x61}, {SDL_SCANCODE_KP_2, 0x62}, {SDL_SCANCODE_KP_3, 0x63},
    {SDL_SCANCODE_KP_4, 0x64}, {SDL_SCANCODE_KP_5, 0x65}, {SDL_SCANCODE_KP_6, 0x66}, {SDL_SCANCODE_KP_7, 0x67},
    {SDL_SCANCODE_KP_8, 0x68}, {SDL_SCANCODE_KP_9, 0x69}, {SDL_SCANCODE_KP_MULTIPLY, 0x6A},
    {SDL_SCANCODE_KP_PLUS, 0x6B}, {SDL_SCANCODE_KP_MINUS, 0x6D}, {SDL_SCANCODE_KP_PERIOD, 0x6E},
    {SDL_SCANCODE_KP_DIVIDE, 0x6F},
    {SDL_SCANCODE_MINUS, 0xBD}, {SDL_SCANCODE_EQUALS, 0xBB}, {SDL_SCANCODE_LEFTBRACKET, 0xDB},
    {SDL_SCANCODE_RIGHTBRACKET, 0xDD}, {SDL_SCANCODE_BACKSLASH, 0xDC}, {SDL_SCANCODE_SEMICOLON, 0xBA},
    {SDL_SCANCODE_APOSTROPHE, 0xDE}, {SDL_SCANCODE_GRAVE, 0xC0}, {SDL_SCANCODE_COMMA, 0xBC},
    {SDL_SCANCODE_PERIOD, 0xBE}, {SDL_SCANCODE_SLASH, 0xBF}, {SDL_SCANCODE_NONUSBACKSLASH, 0xE2},
    {SDL_SCANCODE_INTERNATIONAL1, 0xE2}, {SDL_SCANCODE_INTERNATIONAL3, 0xDC},
    {SDL_SCANCODE_INTERNATIONAL2, 0xF2}, {SDL_SCANCODE_INTERNATIONAL4, 0x1C}, {SDL_SCANCODE_INTERNATIONAL5, 0x1D},
    {SDL_SCANCODE_LANG5, 0xF4},
};

// Keeps the generic Shift/Control/Alt keys in step with their left and right halves.
void UpdateGenericModifiers(BYTE* keys) {
    // The generic key stays down until both halves are up: with both Shift keys held, releasing
    // the left one clears 0xA0, but 0xA1 still holds 0x80 and so 0x10 keeps 0x80.
    keys[0x10] = (keys[0xA0] | keys[0xA1]) & 0x80;
    keys[0x11] = (keys[0xA2] | keys[0xA3]) & 0x80;
    keys[0x12] = (keys[0xA4] | keys[0xA5]) & 0x80;
}

QvWindowObject* WindowOfSdlId(Uint32 id) {
    for (QvWindowObject* window : State().windows)
        if (window->sdlId == id) return window;
    return nullptr;
}

// The window that has been in the list longest, or null when there is none.
QvWindowObject* AnyWindow() {
    return State().windows.empty() ? nullptr : State().windows.front();
}

// ============================================================================================
// SDL event translation
// ============================================================================================
void TranslateWindowEvent(const SDL_WindowEvent& event) {
    QvWindowObject* window = WindowOfSdlId(event.windowID);
    // Events can still arrive for a window that has left the list, and they are dropped here.
    if (!window) return;
    DWORD thread = window->ownerThread;
    switch (event.event) {
    case SDL_WINDOWEVENT_CLOSE:
        PostTo(window, thread, WM_CLOSE, 0, 0);
        break;
    // Activation is sent, as the desktop does: the window procedure sees it directly, in order,
    // and nothing reading the queue can see it first.
    case SDL_WINDOWEVENT_FOCUS_GAINED:
        SendFromSystem(window, WM_ACTIVATEAPP, 1, 0);
        // The low word of wParam is the activation state. A nonzero high word, here 0x10000, says
        // that the window is minimised.
        SendFromSystem(window, WM_ACTIVATE, window->minimised ? (WA_ACTIVE | 0x10000u) : WA_ACTIVE, 0);
        break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
        // The reverse of the order on gaining focus: the window is deactivated before the
        // application is.
        SendFromSystem(window, WM_ACTIVATE, WA_INACTIVE, 0);
        SendFromSystem(window, WM_ACTIVATEAPP, 0, 0);
        break;
    case SDL_WINDOWEVENT_MINIMIZED:
        // Stored before the messages go out, so a later focus event can report the minimised
        // state.
        window->minimised = true;
        SendFromSystem(window, WM_ACTIVATE, WA_INACTIVE | 0x10000u, 0);
        PostTo(window, thread, WM_SIZE, SIZE_MINIMIZED, 0);
        break;
    case SDL_WINDOWEVENT_RESTORED:
        window->minimised = false;
        PostTo(window, thread, WM_SIZE, SIZE_RESTORED, MakeLParam(window->clientWidth, window->clientHeight));
        SendFromSystem(window, WM_ACTIVATE, WA_ACTIVE, 0);
        break;
    case SDL_WINDOWEVENT_MAXIMIZED:
        PostTo(window, thread, WM_SIZE, SIZE_MAXIMIZED, MakeLParam(window->clientWidth, window->clientHeight));
        break;
    case SDL_WINDOWEVENT_SIZE_CHANGED:
        // Stored before WM_SIZE is posted, so GetClientRect already gives the new size when the
        // procedure handles the message.
        window->clientWidth = event.data1;
        window->clientHeight = event.data2;
        PostTo(window, thread, WM_SIZE, SIZE_RESTORED, MakeLParam(event.data1, event.data2));
        break;
    case SDL_WINDOWEVENT_MOVED:
        window->x = event.data1;
        window->y = event.data2;
        PostTo(window, thread, WM_MOVE, 0, MakeLParam(event.data1, event.data2));
        break;
    case SDL_WINDOWEVENT_EXPOSED:
        PostTo(window, thread, WM_PAINT, 0, 0);
        break;
    default:
        break;
    }
}

void TranslateKeyEvent(const SDL_KeyboardEvent& event) {
    int virtualKey = QvVirtualKeyFromScancode(event.keysym.scancode);
    // A key without a virtual code is dropped, leaving both the key state and the queues
    // untouched.
    if (virtualKey == 0) return;
    User32State& state = State();
    bool down = event.type == SDL_KEYDOWN;
    // Recorded before a window is looked for, so GetKeyboardState sees the key even when there is
    // no window to receive a message.
    state.keyState[virtualKey] = down ? 0x80 : 0x00;
    UpdateGenericModifiers(state.keyState);
    // A key event without a known window falls back to the first one in the list, so keys are not
    // lost when SDL names no window.
    QvWindowObject* window = event.windowID ? WindowOfSdlId(event.windowID) : nullptr;
    if (!window) window = AnyWindow();
    if (!window) return;
    // Read after the state was updated, so pressing Alt itself already counts and is posted as
    // WM_SYSKEYDOWN.
    bool alt = (state.keyState[0x12] & 0x80) != 0;
    UINT message = down ? (alt ? WM_SYSKEYDOWN : WM_KEYDOWN) : (alt ? WM_SYSKEYUP : WM_KEYUP);
    // The low word is a repeat count of 1, and bits 16 to 23 hold SDL's own scancode number. For
    // the A key, scancode 4, this gives 0x00040001 on press and 0xC0040001 on release.
    LPARAM flags = 1 | (static_cast<LPARAM>(event.keysym.scancode & 0xFF) << 16);
    if (event.keysym.scancode == SDL_SCANCODE_KP_ENTER) flags |= LPARAM(1) << 24;  // extended key
    // Bits 30 and 31 mark a key that was down before and is now being released.
    if (!down) flags |= LPARAM(3) << 30;
    PostTo(window, window->ownerThread, message, static_cast<WPARAM>(virtualKey), flags);
}

void TranslateMouseEvent(const SDL_Event& event) {
    User32State& state = State();
    QvWindowObject* window = AnyWindow();
    if (!window) return;
    if (event.type == SDL_MOUSEMOTION) {
        PostTo(window, window->ownerThread, WM_MOUSEMOVE, 0, MakeLParam(event.motion.x, event.motion.y));
        return;
    }
    if (event.type == SDL_MOUSEWHEEL) {
        // One wheel step is 120 units, placed in the high word of wParam. A step of -1 becomes
        // 0xFF880000, whose high word read as a signed 16-bit number is -120. The shift is done on
        // an unsigned value so that negative steps are well defined.
        if (event.wheel.y) PostTo(window, window->ownerThread, WM_MOUSEWHEEL, static_cast<WPARAM>(static_cast<uint32_t>(event.wheel.y * 120) << 16), 0);
        if (event.wheel.x) PostTo(window, window->ownerThread, WM_MOUSEHWHEEL, static_cast<WPARAM>(static_cast<uint32_t>(event.wheel.x * 120) << 16), 0);
        return;
    }
    bool down = event.type == SDL_MOUSEBUTTONDOWN;
    UINT message;
    int virtualKey;
    switch (event.button.button) {
    case SDL_BUTTON_LEFT: message = down ? WM_LBUTTONDOWN : WM_LBUTTONUP; virtualKey = 0x01; break;
    case SDL_BUTTON_RIGHT: message = down ? WM_RBUTTONDOWN : WM_RBUTTONUP; virtualKey = 0x02; break;
    case SDL_BUTTON_MIDDLE: message = down ? WM_MBUTTONDOWN : WM_MBUTTONUP; virtualKey = 0x04; break;
    case SDL_BUTTON_X1: message = down ? WM_XBUTTONDOWN : WM_XBUTTONUP; virtualKey = 0x05; break;
    case SDL_BUTTON_X2: message = down ? WM_XBUTTONDOWN : WM_XBUTTONUP; virtualKey = 0x06; break;
    // Other buttons have neither a message nor a virtual key here, so they leave no trace.
    default: return;
    }
    state.keyState[virtualKey] = down ? 0x80 : 0x00;
    PostTo(window, window->ownerThread, message, 0, MakeLParam(event.button.x, event.button.y));
}

// Moves pending SDL events into the message queues. SDL's events are read on the thread that
// started video, which is the thread that created the windows.
void PumpSdlEvents() {
    // Before video is started there are no SDL events to read. PeekMessageW still works then for
    // posted messages and timers.
    if (!State().videoReady) return;
    SDL_PumpEvents();
    SDL_Event event;
    // Takes the events one by one until SDL's queue is empty, so one call can post many messages.
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) {
        switch (event.type) {
        case SDL_WINDOWEVENT: TranslateWindowEvent(event.window); break;
        case SDL_KEYDOWN:
        case SDL_KEYUP: TranslateKeyEvent(event.key); break;
        case SDL_MOUSEMOTION:
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
        case SDL_MOUSEWHEEL: TranslateMouseEvent(event); break;
        case SDL_QUIT:
            // SIGINT, SIGTERM or the session ending: ask every window to close.
            for (QvWindowObject* window : State().windows) PostTo(window, window->ownerThread, WM_CLOSE, 0, 0);
            break;
        default: break;
        }
    }
}

// The window is part of the match because two windows may use the same timer id.
bool IsTimerMessageOf(const MSG& message, HWND window, uintptr_t id) {
    return message.message == WM_TIMER && message.hwnd == window && message.wParam == id;
}

// A due timer puts one WM_TIMER in its thread's queue; like the desktop's, timer messages do not
// pile up: while one is waiting, the timer adds no other.
void FireDueTimers() {
    DWORD now = GetTickCount();
    for (TimerRecord& timer : State().timers) {
        // The signed difference stays right when the tick counter wraps: with due 0xFFFFFFFB and
        // now 5 the difference is 10, so the timer fires; the other way round it is -10 and the
        // timer waits. A plain comparison would get both cases wrong.
        if (static_cast<int32_t>(now - timer.due) < 0) continue;
        // The next time counts from now, so missed periods are not made up. A 10 ms timer due at
        // 100 and looked at only at 135 fires once and is next due at 145.
        timer.due = now + timer.interval;
        HWND window = timer.window;
        // A thread timer stores no thread, so its message goes to the thread that is pumping at
        // this moment.
        DWORD thread = window ? window->ownerThread : GetCurrentThreadId();
        auto& queued = QueueOf(thread).messages;
        if (std::any_of(queued.begin(), queued.end(), [&](const MSG& m) { return IsTimerMessageOf(m, window, timer.id); }))
            continue;
        // The callback travels in lParam, where DispatchMessageW picks it up. A null callback
        // leaves lParam 0 and the message goes to the window procedure.
        PostTo(window, thread, WM_TIMER, timer.id, reinterpret_cast<LPARAM>(timer.callback));
    }
}

bool MatchesFilter(const MSG& msg, HWND window, UINT filterMin, UINT filterMax) {
    // The handle value -1 asks for messages without a window only. A null window accepts every
    // message, and any other handle accepts just its own.
    if (window == reinterpret_cast<HWND>(static_cast<intptr_t>(-1))) {
        if (msg.hwnd) return false;
    } else if (window && msg.hwnd != window) {
        return false;
    }
    // Zero for both bounds means no filter; otherwise both bounds are inclusive.
    if (filterMin == 0 && filterMax == 0) return true;
    return msg.message >= filterMin && msg.message <= filterMax;
}

// ============================================================================================
// single-instance lock
// ============================================================================================
std::string LockDirectory() {
    const char* chosen = std::getenv("QV_LOCK_DIR");
    if (chosen && *chosen) return chosen;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return runtime;
    std::string fallback = "/tmp/qvora-" + std::to_string(getuid());
    // The result is not looked at because the directory often exists already; LockPath then checks
    // what is really there.
    mkdir(fallback.c_str(), 0700);
    return fallback;
}

// The lock file of a class: its name hex-encoded so no class name can escape the directory.
std::string LockPath(const std::u16string& className) {
    std::string path = LockDirectory();
    // Refuse a shared directory that someone else controls.
    struct stat info;
    // lstat looks at the path itself, so a symbolic link in its place is not taken for a
    // directory. A directory of another user is accepted only with the sticky bit, under which
    // ordinary users cannot remove or rename each other's files.
    if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        (info.st_uid != getuid() && !(info.st_mode & S_ISVTX))) {
        return std::string();
    }
    path += "/qvora-window-";
    static const char kHex[] = "0123456789abcdef";
    for (char16_t c : className) {
        // Four digits per UTF-16 unit, highest first: the name Ab becomes 00410062. The fixed
        // width keeps different names from giving the same file name.
        for (int shift = 12; shift >= 0; shift -= 4) path += kHex[(c >> shift) & 0xF];
    }
    path += ".lock";
    return path;
}

// Returns an open descriptor that holds the lock, or -1. The lock lasts until the descriptor is
// closed, and the kernel also drops it when the process ends, so a crash leaves no stale lock. The
// file itself stays behind; its mere presence means nothing.
int TakeClassLock(const std::u16string& className) {
    std::string path = LockPath(className);
    if (path.empty()) return -1;
    // O_CLOEXEC closes the descriptor in programs started by exec; an inherited copy would keep
    // the lock held after this window is gone.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    // LOCK_NB makes this fail at once instead of waiting for the present holder. A second window
    // of the same class in this process also fails here, because flock treats each open
    // separately.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool ClassLockedElsewhere(const std::u16string& className) {
    std::string path = LockPath(className);
    if (path.empty()) return false;
    // Opened without O_CREAT: if there is no file, no window has taken the lock, and merely asking
    // should not create one.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    // Tests by trying to take the lock. If that works nobody held it, and it is given back at
    // once.
    bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (!locked) flock(fd, LOCK_UN);
    close(fd);
    return locked;
}

// Win32 passes small numbers in place of a text pointer for atoms and resource ids. Such a value
// must not be read as a string.
bool IsIntResource(LPCWSTR name) { return reinterpret_cast<uintptr_t>(name) < 0x10000; }

}  // namespace

// ============================================================================================
// classes and windows
// ============================================================================================
ATOM RegisterClassExW(const WNDCLASSEXW* windowClass) {
    // These checks come before the name is read. The size must match exactly, and any failure
    // returns atom 0 with last error 87.
    if (!windowClass || windowClass->cbSize != sizeof(WNDCLASSEXW) || !windowClass->lpfnWndProc ||
        !windowClass->lpszClassName || IsIntResource(windowClass->lpszClassName)) {
        SetLastError(87);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> guard(State().lock);
    for (auto& existing : State().classes)
        if (SameName(existing.name, windowClass->lpszClassName)) {
            SetLastError(1410);  // class already exists
            return 0;
        }
    State().classes.push_back(WindowClassRecord{windowClass->lpszClassName, *windowClass});
    // The atom is based on the number of classes now registered, so the first one gets 0xC001.
    // Lookups here go by name, not by atom.
    return static_cast<ATOM>(0xC000 + State().classes.size());
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) {
    std::lock_guard<std::recursive_mutex> guard(State().lock);
    auto& classes = State().classes;
    for (auto it = classes.begin(); it != classes.end(); ++it) {
        if (!SameName(it->name, className)) continue;
        // The class is kept while a live window uses its name, so that name cannot be registered
        // again with another procedure in the meantime.
        for (QvWindowObject* window : State().windows)
            if (SameName(window->className, className)) {
                SetLastError(1412);  // class still has windows
                return FALSE;
            }
        // Erasing invalidates the iterator, so the function must return without continuing the
        // loop.
        classes.erase(it);
        return TRUE;
    }
    return FALSE;
}

// The given position and size cover the whole window including its frame, while SDL works with the
// client area, so both are converted. Returns null if the class is unknown, video or the SDL
// window cannot be created, or the procedure refuses WM_CREATE.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR title, DWORD style, int x, int y,
                     int width, int height, HWND, HMENU, HINSTANCE, void* param) {
    User32State& state = State();
    WNDPROC procedure = nullptr;
    std::u16string classKey;
    {
        // The lock covers only the lookup. Procedure and name are copied out because the class
        // list may change once the lock is released.
        std::lock_guard<std::recursive_mutex> guard(state.lock);
        for (auto& entry : state.classes)
            if (SameName(entry.name, className)) {
                procedure = entry.record.lpfnWndProc;
                classKey = entry.name;
            }
    }
    if (!procedure) {
        SetLastError(1407);  // class does not exist
        return nullptr;
    }
    if (!EnsureVideo()) return nullptr;

    RECT frame{0, 0, 0, 0};
    // Adjusting an empty rectangle yields the frame widths alone. A captioned window that cannot
    // be resized gives left -3, top -26, right 3 and bottom 3, so a requested 806 by 629 window
    // has an 800 by 600 client area.
    AdjustWindowRectEx(&frame, style, FALSE, exStyle);
    int clientWidth = std::max(1, width - (frame.right - frame.left));
    int clientHeight = std::max(1, height - (frame.bottom - frame.top));

    // The window starts hidden, and ShowWindow makes it appear.
    Uint32 flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_ALLOW_HIGHDPI;
    if (!(style & WS_CAPTION)) flags |= SDL_WINDOW_BORDERLESS;
    if (style & WS_THICKFRAME) flags |= SDL_WINDOW_RESIZABLE;
    if (exStyle & WS_EX_TOPMOST) flags |= SDL_WINDOW_ALWAYS_ON_TOP;
    std::string narrowTitle = QvUtf8Text(title);
    // Subtracting the negative frame offsets moves from the outer corner to the client corner:
    // with that same frame, outer position 100, 50 becomes 103, 76.
    SDL_Window* sdl = SDL_CreateWindow(narrowTitle.c_str(), x - frame.left, y - frame.top, clientWidth,
                                       clientHeight, flags);
    if (!sdl) {
        SetLastError(1400);
        return nullptr;
    }
    auto* window = new QvWindowObject();
    window->className = classKey;
    window->title = title ? std::u16string(title) : std::u16string();
    window->procedure = procedure;
    window->sdl = sdl;
    window->sdlId = SDL_GetWindowID(sdl);
    window->ownerThread = GetCurrentThreadId();
    window->style = style;
    window->exStyle = exStyle;
    window->x = x;
    window->y = y;
    window->clientWidth = clientWidth;
    window->clientHeight = clientHeight;
    // The window is created even if the lock is not obtained; lockFd is then -1 and DestroyWindow
    // has nothing to close.
    window->lockFd = TakeClassLock(classKey);
    {
        std::lock_guard<std::recursive_mutex> guard(state.lock);
        // Must come before WM_CREATE, because the procedure may already use the handle, and calls
        // such as SetTimer or GetClientRect accept only listed windows.
        state.windows.push_back(window);
    }
    // The creation parameter is handed over directly in lParam. A result of -1 refuses the window,
    // which is then torn down and so receives WM_DESTROY too.
    if (procedure(window, WM_CREATE, 0, reinterpret_cast<LPARAM>(param)) == -1) {
        DestroyWindow(window);
        return nullptr;
    }
    return window;
}

BOOL DestroyWindow(HWND window) {
    User32State& state = State();
    if (!IsLiveWindow(window)) {
        SetLastError(1400);  // invalid window handle
        return FALSE;
    }
    // Sent while the window is still listed, so the procedure can use its handle for cleanup. The
    // handle is dead once DestroyWindow returns.
    window->procedure(window, WM_DESTROY, 0, 0);
    {
        std::lock_guard<std::recursive_mutex> guard(state.lock);
        auto& windows = state.windows;
        // From here on IsLiveWindow rejects the handle. Timers and queued messages are removed
        // along with it, because they hold the raw pointer that is deleted below.
        windows.erase(std::remove(windows.begin(), windows.end(), window), windows.end());
        auto& timers = state.timers;
        timers.erase(std::remove_if(timers.begin(), timers.end(), [&](const TimerRecord& t) { return t.window == window; }),
                     timers.end());
        for (auto& queue : state.queues) {
            for (auto* messages : {&queue.messages, &queue.sent})
                messages->erase(std::remove_if(messages->begin(), messages->end(), [&](const MSG& m) { return m.hwnd == window; }),
                                messages->end());
        }
    }
    SDL_DestroyWindow(window->sdl);
    // Closing the descriptor releases the class lock, after the SDL window is gone. Other
    // processes then no longer find a window of this class.
    if (window->lockFd >= 0) close(window->lockFd);
    delete window;
    return TRUE;
}

BOOL IsWindow(HWND window) { return IsLiveWindow(window) ? TRUE : FALSE; }

BOOL ShowWindow(HWND window, int command) {
    if (!IsLiveWindow(window)) return FALSE;
    // The result tells whether the window was visible before the call, not whether the call
    // worked.
    BOOL wasVisible = window->visible ? TRUE : FALSE;
    switch (command) {
    case SW_HIDE: SDL_HideWindow(window->sdl); window->visible = false; break;
    // The flag is set at once instead of waiting for SDL's event, so an activation message built
    // in between already reports the minimised state.
    case SW_MINIMIZE: SDL_ShowWindow(window->sdl); SDL_MinimizeWindow(window->sdl); window->visible = true; window->minimised = true; break;
    case SW_MAXIMIZE: SDL_ShowWindow(window->sdl); SDL_MaximizeWindow(window->sdl); window->visible = true; break;
    case SW_RESTORE: SDL_RestoreWindow(window->sdl); window->visible = true; window->minimised = false; break;
    default: SDL_ShowWindow(window->sdl); window->visible = true; break;
    }
    return wasVisible;
}

BOOL UpdateWindow(HWND window) {
    if (!IsLiveWindow(window)) return FALSE;
    // Calls the procedure directly, past the queue and whether or not anything needs repainting.
    window->procedure(window, WM_PAINT, 0, 0);
    return TRUE;
}

BOOL SetForegroundWindow(HWND window) {
    if (!IsLiveWindow(window)) return FALSE;
    SDL_RaiseWindow(window->sdl);
    return TRUE;
}

BOOL SetWindowTextW(HWND window, LPCWSTR text) {
    if (!IsLiveWindow(window)) return FALSE;
    // The stored copy is what FindWindowW compares, so it has to change together with SDL's title.
    window->title = text ? std::u16string(text) : std::u16string();
    SDL_SetWindowTitle(window->sdl, QvUtf8Text(text).c_str());
    return TRUE;
}

// Looks through this process's windows first and then asks the lock file about others. A null
// class or title matches anything; a title must match exactly, while class names ignore case.
// Windows of other processes are found by class alone.
HWND FindWindowW(LPCWSTR className, LPCWSTR title) {
    {
        std::lock_guard<std::recursive_mutex> guard(State().lock);
        for (QvWindowObject* window : State().windows) {
            if (className && !SameName(window->className, className)) continue;
            if (title && window->title != std::u16string(title)) continue;
            return window;
        }
    }
    // Reached only after the local search, because a lock held by this process looks the same
    // through a new descriptor as one held by another.
    if (className && ClassLockedElsewhere(className)) {
        g_foreignWindow.foreign = true;
        return &g_foreignWindow;
    }
    return nullptr;
}

BOOL GetClientRect(HWND window, RECT* rect) {
    if (!IsLiveWindow(window) || !rect) return FALSE;
    *rect = RECT{0, 0, window->clientWidth, window->clientHeight};
    return TRUE;
}

BOOL GetWindowRect(HWND window, RECT* rect) {
    if (!IsLiveWindow(window) || !rect) return FALSE;
    RECT frame{0, 0, 0, 0};
    // The reverse of the conversion in CreateWindowExW: an 800 by 600 client area with a caption
    // and fixed border measures 806 by 629 outside.
    AdjustWindowRectEx(&frame, window->style, FALSE, window->exStyle);
    *rect = RECT{window->x, window->y, window->x + window->clientWidth + (frame.right - frame.left),
                 window->y + window->clientHeight + (frame.bottom - frame.top)};
    return TRUE;
}

BOOL ClientToScreen(HWND window, POINT* point) {
    if (!IsLiveWindow(window) || !point) return FALSE;
    RECT frame{0, 0, 0, 0};
    AdjustWindowRectEx(&frame, window->style, FALSE, window->exStyle);
    // The stored position is the outer corner, and the frame offsets are zero or negative, so
    // subtracting them steps inward to the client corner.
    point->x += window->x - frame.left;
    point->y += window->y - frame.top;
    return TRUE;
}

BOOL AdjustWindowRectEx(RECT* rect, DWORD style, BOOL menu, DWORD exStyle) {
    if (!rect) return FALSE;
    // Frame metrics of a classic desktop theme: a 3-pixel border (4 when sizable), a
    // 23-pixel caption (16 for tool windows) and a 20-pixel menu bar.
    int border = 0;
    // The resizable border is tested first because such windows usually have a caption as well,
    // and the wider border must win.
    if (style & WS_THICKFRAME) border = 4;
    else if (style & (WS_CAPTION & ~0x00800000u)) border = 3;
    else if (style & 0x00800000u) border = 1;  // WS_BORDER alone
    // WS_CAPTION consists of two bits, one of which is WS_BORDER. Both must be set, or a window
    // with a plain border would be given a caption.
    int caption = ((style & WS_CAPTION) == WS_CAPTION) ? ((exStyle & WS_EX_TOOLWINDOW) ? 16 : 23) : 0;
    // Grows the rectangle outward from client area to window. With caption and resizable border,
    // 0, 0, 800, 600 becomes -4, -27, 804, 604.
    rect->left -= border;
    rect->right += border;
    rect->top -= border + caption + (menu ? 20 : 0);
    rect->bottom += border;
    return TRUE;
}

BOOL SetWindowPos(HWND window, HWND, int x, int y, int width, int height, UINT flags) {
    if (!IsLiveWindow(window)) return FALSE;
    const UINT kNoSize = 0x1, kNoMove = 0x2;
    RECT frame{0, 0, 0, 0};
    AdjustWindowRectEx(&frame, window->style, FALSE, window->exStyle);
    // The flags say what to leave alone, so a cleared bit means the position or size is applied.
    // The insertion handle is ignored, and the stacking order does not change.
    if (!(flags & kNoMove)) {
        window->x = x;
        window->y = y;
        SDL_SetWindowPosition(window->sdl, x - frame.left, y - frame.top);
    }
    if (!(flags & kNoSize)) {
        // Kept at 1 or more because SDL does not accept an empty window, for instance when the
        // requested size is smaller than the frame.
        window->clientWidth = std::max(1, width - (frame.right - frame.left));
        window->clientHeight = std::max(1, height - (frame.bottom - frame.top));
        SDL_SetWindowSize(window->sdl, window->clientWidth, window->clientHeight);
    }
    return TRUE;
}

// Only the two style words can be set. Returns the previous value, which may itself be 0; the last
// error is set only on failure.
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
    if (!IsLiveWindow(window) || (index != GWL_STYLE && index != GWL_EXSTYLE)) {
        // Error 1400 stands for a supported index with a dead window, 87 for an unsupported index.
        SetLastError(index == GWL_STYLE || index == GWL_EXSTYLE ? 1400 : 87);
        return 0;
    }
    DWORD newValue = static_cast<DWORD>(value);
    DWORD& slot = index == GWL_STYLE ? window->style : window->exStyle;
    LONG_PTR previous = static_cast<LONG_PTR>(slot);
    slot = newValue;
    // Carries the style over to SDL. The client size is left as it is, so the outer size reported
    // by GetWindowRect follows the new frame.
    SDL_SetWindowBordered(window->sdl, (window->style & WS_CAPTION) ? SDL_TRUE : SDL_FALSE);
    SDL_SetWindowResizable(window->sdl, (window->style & WS_THICKFRAME) ? SDL_TRUE : SDL_FALSE);
    SDL_SetWindowAlwaysOnTop(window->sdl, (window->exStyle & WS_EX_TOPMOST) ? SDL_TRUE : SDL_FALSE);
    return previous;
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
    if (!IsLiveWindow(window)) return 0;
    if (index == GWL_STYLE) return static_cast<LONG_PTR>(window->style);
    if (index == GWL_EXSTYLE) return static_cast<LONG_PTR>(window->exStyle);
    return 0;
}

// The window object keeps ownership of the SDL window; the pointer is good only until
// DestroyWindow.
SDL_Window* QvSdlWindowFromHwnd(HWND window) {
    std::lock_guard<std::recursive_mutex> guard(State().lock);
    return IsLiveWindow(window) ? window->sdl : nullptr;
}

// ============================================================================================
// messages
// ============================================================================================
BOOL PeekMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax, UINT remove) {
    User32State& state = State();
    std::unique_lock<std::recursive_mutex> guard(state.lock);
    PumpSdlEvents();
    // Sent messages reach their window procedures first, outside the lock, one at a time (a
    // procedure may itself look at the queue).
    for (;;) {
        // Looked up again on each pass, because the procedure called below may add a queue and
        // move the existing ones.
        auto& sent = QueueOf(GetCurrentThreadId()).sent;
        if (sent.empty()) break;
        MSG delivery = sent.front();
        // Removed before delivery, so a procedure that calls PeekMessageW does not receive the
        // same message again.
        sent.pop_front();
        // An earlier delivery may have destroyed this window.
        if (!IsLiveWindow(delivery.hwnd)) continue;
        WNDPROC procedure = delivery.hwnd->procedure;
        guard.unlock();
        procedure(delivery.hwnd, delivery.message, delivery.wParam, delivery.lParam);
        guard.lock();
    }
    FireDueTimers();
    ThreadQueue& queue = QueueOf(GetCurrentThreadId());
    for (auto it = queue.messages.begin(); it != queue.messages.end(); ++it) {
        if (!MatchesFilter(*it, window, filterMin, filterMax)) continue;
        if (message) *message = *it;
        // Without PM_REMOVE the message stays, and the next matching call returns it again.
        // Erasing invalidates the iterator, so the return has to follow directly.
        if (remove & PM_REMOVE) queue.messages.erase(it);
        return TRUE;
    }
    // WM_QUIT comes once the queue holds nothing else, as on the desktop.
    if (queue.quitPending && (window == nullptr || window == reinterpret_cast<HWND>(static_cast<intptr_t>(-1))) &&
        ((filterMin == 0 && filterMax == 0) || (WM_QUIT >= filterMin && WM_QUIT <= filterMax))) {
        if (message) *message = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue.quitCode), 0, GetTickCount(), {0, 0}};
        if (remove & PM_REMOVE) queue.quitPending = false;
        return TRUE;
    }
    return FALSE;
}

// Waits until a message matches. The message pointer must not be null, as it is read to recognise
// WM_QUIT, the one message that yields FALSE.
BOOL GetMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax) {
    for (;;) {
        if (PeekMessageW(message, window, filterMin, filterMax, PM_REMOVE))
            return message->message == WM_QUIT ? FALSE : TRUE;
        // A null event leaves whatever arrives in SDL's queue for the next PeekMessageW. The 10 ms
        // limit is needed because timers and messages posted by other threads do not wake SDL's
        // wait.
        SDL_WaitEventTimeout(nullptr, 10);
    }
}

// Only reports whether the message is a key press; no character message is produced.
BOOL TranslateMessage(const MSG* message) {
    return message && (message->message == WM_KEYDOWN || message->message == WM_SYSKEYDOWN) ? TRUE : FALSE;
}

LRESULT DispatchMessageW(const MSG* message) {
    // The window may have been destroyed after the message was taken from the queue.
    if (!message || (message->hwnd && !IsLiveWindow(message->hwnd))) return 0;
    // Must come before the check for a null window, because thread timers have a callback but no
    // window.
    if (message->message == WM_TIMER && message->lParam) {
        reinterpret_cast<void (*)(HWND, UINT, uintptr_t, DWORD)>(message->lParam)(message->hwnd, WM_TIMER, message->wParam, message->time);
        return 0;
    }
    if (!message->hwnd) return 0;   // a thread message has no procedure
    return message->hwnd->procedure(message->hwnd, message->message, message->wParam, message->lParam);
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::recursive_mutex> guard(State().lock);
    if (!window) {
        // A message without a window goes to the calling thread itself.
        PostTo(nullptr, GetCurrentThreadId(), message, wParam, lParam);
        return TRUE;
    }
    if (!IsLiveWindow(window)) {
        SetLastError(1400);
        return FALSE;
    }
    PostTo(window, window->ownerThread, message, wParam, lParam);
    return TRUE;
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::recursive_mutex> guard(State().lock);
    // Creates the queue if the thread has none yet, so a message posted early waits for the
    // thread's first PeekMessageW.
    PostTo(nullptr, threadId, message, wParam, lParam);
    return TRUE;
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!IsLiveWindow(window)) return 0;
    // Runs the procedure on the calling thread and returns its result, without touching a queue.
    return window->procedure(window, message, wParam, lParam);
}

void PostQuitMessage(int exitCode) {
    std::lock_guard<std::recursive_mutex> guard(State().lock);
    ThreadQueue& queue = QueueOf(GetCurrentThreadId());
    // Only marks the calling thread's queue. Messages already posted are handled first, and a
    // second call before that replaces the exit code.
    queue.quitPending = true;
    queue.quitCode = exitCode;
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM, LPARAM) {
    switch (message) {
    case WM_CLOSE:
        // Deletes the window object, so a procedure that passes WM_CLOSE on must not use the
        // handle afterwards. This does not end the message loop; the procedure does that with
        // PostQuitMessage, typically on WM_DESTROY.
        DestroyWindow(window);
        return 0;
    case WM_NCHITTEST:
        return 1;  // HTCLIENT
    default:
        return 0;
    }
}

HDC BeginPaint(HWND window, PAINTSTRUCT* paint) {
    if (!IsLiveWindow(window) || !paint) return nullptr;
    std::memset(paint, 0, sizeof(*paint));
    paint->rcPaint = RECT{0, 0, window->clientWidth, window->clientHeight};
    // The window handle doubles as the device context, so EndPaint has nothing to release. The
    // paint area is always the whole client area.
    paint->hdc = window;
    return paint->hdc;
}

BOOL EndPaint(HWND, const PAINTSTRUCT*) { return TRUE; }

// Starts a timer, or restarts it with a new interval and callback if that window and id already
// have one. Returns 0 on failure.
uintptr_t SetTimer(HWND window, uintptr_t id, UINT milliseconds, void* callback) {
    std::lock_guard<std::recursive_mutex> guard(State().lock);
    if (window && !IsLiveWindow(window)) {
        SetLastError(1400);
        return 0;
    }
    // The desktop raises intervals below 10 ms to 10 ms.
    if (milliseconds < 10) milliseconds = 10;
    if (!window && id == 0) {
        // A thread timer gets an id of its own.
        uintptr_t highest = 0;
        for (const TimerRecord& timer : State().timers)
            if (!timer.window) highest = std::max(highest, timer.id);
        // One above the highest id in use by thread timers: with 1 and 4 taken the new one is 5.
        // Starting from 0 makes the first id 1, which keeps 0 free to mean failure.
        id = highest + 1;
    }
    for (TimerRecord& timer : State().timers)
        if (timer.window == window && timer.id == id) {
            timer.interval = milliseconds;
            timer.due = GetTickCount() + milliseconds;
            timer.callback = callback;
            // A window timer returns 1 instead of its id, because its id may be 0 and would look
            // like failure.
            return window ? 1 : id;
        }
    State().timers.push_back(TimerRecord{window, id, milliseconds, GetTickCount() + milliseconds, callback});
    return window ? 1 : id;
}

BOOL KillTimer(HWND window, uintptr_t id) {
    std::lock_guard<std::recursive_mutex> guard(State().lock);
    auto& timers = State().timers;
    // Window and id must both match, so timers of other windows with the same id keep running.
    auto end = std::remove_if(timers.begin(), timers.end(), [&](const TimerRecord& t) { return t.window == window && t.id == id; });
    if (end == timers.end()) return FALSE;
    timers.erase(end, timers.end());
    // A WM_TIMER already waiting for this timer goes with it.
    DWORD thread = window ? window->ownerThread : GetCurrentThreadId();
    auto& queued = QueueOf(thread).messages;
    queued.erase(std::remove_if(queued.begin(), queued.end(), [&](const MSG& m) { return IsTimerMessageOf(m, window, id); }),
                 queued.end());
    return TRUE;
}

// ============================================================================================
// monitors, metrics, cursor
// ============================================================================================
HMONITOR MonitorFromWindow(HWND window, DWORD) {
    if (!EnsureVideo()) return nullptr;
    int display = 0;
    if (IsLiveWindow(window)) {
        display = SDL_GetWindowDisplayIndex(window->sdl);
        if (display < 0) display = 0;
    }
    // The handle is the display index plus one, so that display 0 does not become a null handle;
    // GetMonitorInfoW subtracts it again. A null or dead window gives display 0.
    return reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(display + 1));
}

BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info) {
    if (!info || !monitor || !EnsureVideo()) return FALSE;
    int display = static_cast<int>(reinterpret_cast<uintptr_t>(monitor)) - 1;
    SDL_Rect bounds, usable;
    if (SDL_GetDisplayBounds(display, &bounds) != 0) return FALSE;
    // If SDL cannot tell the area free of panels, the whole display is used as the work area.
    if (SDL_GetDisplayUsableBounds(display, &usable) != 0) usable = bounds;
    info->rcMonitor = RECT{bounds.x, bounds.y, bounds.x + bounds.w, bounds.y + bounds.h};
    info->rcWork = RECT{usable.x, usable.y, usable.x + usable.w, usable.y + usable.h};
    info->dwFlags = display == 0 ? 1u : 0u;  // MONITORINFOF_PRIMARY
    return TRUE;
}

int GetSystemMetrics(int index) {
    if (!EnsureVideo()) return 0;
    SDL_Rect bounds;
    if (SDL_GetDisplayBounds(0, &bounds) != 0) return 0;
    if (index == SM_CXSCREEN) return bounds.w;
    if (index == SM_CYSCREEN) return bounds.h;
    return 0;
}

// The name or resource number itself serves as the handle; nothing is loaded, so nothing has to be
// freed.
HICON LoadIconW(HINSTANCE, LPCWSTR name) { return const_cast<char16_t*>(name); }
HCURSOR LoadCursorW(HINSTANCE, LPCWSTR name) { return const_cast<char16_t*>(name); }

int ShowCursor(BOOL show) {
    User32State& state = State();
    // Calls are counted: two hides give -2, and the cursor returns only after two shows bring the
    // count back to 0. Before video starts only the count changes, and the next call after that
    // applies it.
    state.cursorShowCount += show ? 1 : -1;
    if (state.videoReady) SDL_ShowCursor(state.cursorShowCount >= 0 ? SDL_ENABLE : SDL_DISABLE);
    return state.cursorShowCount;
}

BOOL GetCursorPos(POINT* point) {
    if (!point) return FALSE;
    int x = 0, y = 0;
    if (State().videoReady) SDL_GetGlobalMouseState(&x, &y);
    point->x = x;
    point->y = y;
    return TRUE;
}

BOOL ClipCursor(const RECT*) { return TRUE; }  // SDL confines the pointer per window only

BOOL SystemParametersInfoW(UINT action, UINT param, void*, UINT) {
    if (action == SPI_SETSCREENSAVEACTIVE) {
        if (EnsureVideo()) {
            // A param of 0 turns the screen saver off, and any other value turns it on.
            if (param) SDL_EnableScreenSaver(); else SDL_DisableScreenSaver();
        }
        return TRUE;
    }
    return FALSE;
}

int GetDeviceBitsPerPixel() {
    // 32 is the answer whenever SDL cannot tell, including a format for which it reports no bytes.
    if (!EnsureVideo()) return 32;
    SDL_DisplayMode mode;
    if (SDL_GetDesktopDisplayMode(0, &mode) != 0) return 32;
    // Bytes per pixel, not the significant bits: an X8R8G8B8 desktop is a 32-bit one.
    int bytes = SDL_BYTESPERPIXEL(mode.format);
    return bytes ? bytes * 8 : 32;
}

// ============================================================================================
// keyboard
// ============================================================================================
BOOL GetKeyboardState(BYTE* keys) {
    if (!keys) return FALSE;
    std::lock_guard<std::recursive_mutex> guard(State().lock);
    // Pumping here keeps the state current for callers that poll without running a message loop.
    // The messages this creates stay queued for PeekMessageW.
    PumpSdlEvents();
    // The caller's buffer must hold 256 bytes.
    std::memcpy(keys, State().keyState, 256);
    return TRUE;
}

// Returns 0 for keys without a mapping, which TranslateKeyEvent drops. Letters, digits 1 to 9 and
// F1 to F12 run in the same order in both numberings, so an offset is enough: C is two after A and
// gives 0x43, F5 gives 0x74.
int QvVirtualKeyFromScancode(int scancode) {
    if (scancode >= SDL_SCANCODE_A && scancode <= SDL_SCANCODE_Z) return 0x41 + (scancode - SDL_SCANCODE_A);
    if (scancode >= SDL_SCANCODE_1 && scancode <= SDL_SCANCODE_9) return 0x31 + (scancode - SDL_SCANCODE_1);
    // SDL places 0 after 9 while the virtual keys place it before 1, so it cannot share the offset
    // above.
    if (scancode == SDL_SCANCODE_0) return 0x30;
    if (scancode >= SDL_SCANCODE_F1 && scancode <= SDL_SCANCODE_F12) return 0x70 + (scancode - SDL_SCANCODE_F1);
    for (const ScancodeRow& row : kScancodeTable)
        if (row.scancode == scancode) return row.virtualKey;
    return 0;
}

// ============================================================================================
// winmm, shcore, ole32
// ============================================================================================
DWORD timeGetTime() { return GetTickCount(); }
// No timer resolution is changed; only a period of 0 is refused.
UINT timeBeginPeriod(UINT period) { return period >= 1 ? 0 : 97; }  // TIMERR_NOCANDO
UINT timeEndPeriod(UINT period) { return period >= 1 ? 0 : 97; }
UINT timeGetDevCaps(TIMECAPS* caps, UINT size) {
    if (!caps || size < sizeof(TIMECAPS)) return 97;
    caps->wPeriodMin = 1;
    caps->wPeriodMax = 1000000;
    return 0;
}

HRESULT SetProcessDpiAwareness(int) { return S_OK; }

// Both axes get the same value for every monitor. A value from QvTestSetMonitorDpi comes first,
// then QV_DPI, then 96.
HRESULT GetDpiForMonitor(HMONITOR, int, UINT* dpiX, UINT* dpiY) {
    if (!dpiX || !dpiY) return E_INVALIDARG;
    UINT dpi = State().testDpi;
    if (dpi == 0) {
        dpi = 96;
        // Logical DPI follows the desktop's scale setting, which SDL does not report (the
        // physical DPI is no guide to it): 96 unless QV_DPI says otherwise.
        if (const char* chosen = std::getenv("QV_DPI")) {
            int value = std::atoi(chosen);
            // Text that is not a number reads as 0 and falls outside the range, so it leaves 96 in
            // place, as 2000 would; 144 is taken.
            if (value >= 48 && value <= 960) dpi = static_cast<UINT>(value);
        }
    }
    *dpiX = dpi;
    *dpiY = dpi;
    return S_OK;
}

void QvTestSetMonitorDpi(UINT dpi) { State().testDpi = dpi; }

namespace {
// Counted per thread, as COM initialisation belongs to a thread.
thread_local int t_comInitialised = 0;
}
// The count is tested before it is raised: the first call on a thread returns S_OK and nested ones
// return S_FALSE, which is also a success and needs its own CoUninitialize.
HRESULT CoInitializeEx(void*, DWORD) { return t_comInitialised++ ? S_FALSE : S_OK; }
// Surplus calls are ignored, so the count cannot go negative and make a later first call return
// S_FALSE.
void CoUninitialize() { if (t_comInitialised > 0) --t_comInitialised; }
