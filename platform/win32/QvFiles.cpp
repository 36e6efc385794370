// CreateFile and friends over POSIX descriptors, with serial ports over termios.
#include "platform/win32/QvFiles.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <dirent.h>
#include <strings.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/QvKernel.h"
#include "platform/win32/QvKernelObject.h"

namespace {

// ============================================================================================
// file objects
// ============================================================================================
struct FileObject : QvKernelObject {
    // Descriptor owned by this object. -1 means closed, which the read, write, seek and size calls
    // test before using it.
    int fd = -1;
    // Set by OpenSerial. It turns on the time-out handling in ReadFile and WriteFile, admits the
    // comm calls and bars seeking.
    bool serial = false;
    // All zero until SetCommTimeouts, and with zeros a serial read waits without limit for its
    // full count.
    COMMTIMEOUTS timeouts{};
    // Computed by SetCommState from the frame length and the baud rate; while it is 0, ReadFile
    // does not pace its reads.
    int64_t byteNanoseconds = 0;   // one character on the line at the set rate (0: not set)
    FileObject() : QvKernelObject(Kind::File) {}
    ~FileObject() override { Close(); }
    void Close() override {
        if (fd >= 0) ::close(fd);
        // Close also runs from the destructor, so the reset keeps the descriptor from being closed
        // twice.
        fd = -1;
    }
};

FileObject* FileFromHandle(HANDLE handle) {
    return static_cast<FileObject*>(QvKernelObjectFromHandle(handle, QvKernelObject::Kind::File));
}

// Errors not listed, such as the EIO of a serial line that dropped, come out as ERROR_BAD_COMMAND.
DWORD ErrorFromErrno(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EWOULDBLOCK: return ERROR_SHARING_VIOLATION;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    default: return ERROR_BAD_COMMAND;
    }
}

// Turns "Data\Maps\a.bin" into "Data/Maps/a.bin". Letter case is left alone; that is the work of
// QvResolvePathCase.
std::string PosixPath(const char* path) {
    std::string out(path);
    for (char& c : out) if (c == '\\') c = '/';
    return out;
}

// Uses the steady clock, so a change of the wall clock does not move a deadline. The value is
// meaningful only against another one from this function.
int64_t NowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Waits until the deadline passes: a failing device costs its time-out instead of returning at
// once, so that a caller polling an unplugged port does not spin.
void WaitUntil(int64_t deadline) {
    int64_t left = deadline - NowMilliseconds();
    if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(left));
}

// Returns 0 for a rate without a termios constant, a baud of 0 included, and SetCommState rejects
// that as a bad parameter.
speed_t SpeedOf(DWORD baud) {
    switch (baud) {
    case 110: return B110; case 300: return B300; case 600: return B600; case 1200: return B1200;
    case 2400: return B2400; case 4800: return B4800; case 9600: return B9600; case 19200: return B19200;
    case 38400: return B38400; case 57600: return B57600; case 115200: return B115200;
    case 230400: return B230400; case 460800: return B460800; case 921600: return B921600;
    case 150: return B150; case 200: return B200; case 1800: return B1800; case 500000: return B500000;
    case 576000: return B576000; case 1000000: return B1000000; case 1152000: return B1152000;
    case 1500000: return B1500000; case 2000000: return B2000000; case 2500000: return B2500000;
    case 3000000: return B3000000; case 3500000: return B3500000; case 4000000: return B4000000;
    default: return 0;
    }
}

// Inverse of SpeedOf over the same rates, so a rate added to one has to be added to the other.
DWORD BaudOf(speed_t speed) {
    static const struct { speed_t speed; DWORD baud; } kRates[] = {
        {B110, 110}, {B300, 300}, {B600, 600}, {B1200, 1200}, {B2400, 2400}, {B4800, 4800}, {B9600, 9600},
        {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
        {B460800, 460800}, {B921600, 921600}, {B150, 150}, {B200, 200}, {B1800, 1800}, {B500000, 500000},
        {B576000, 576000}, {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000}, {B2000000, 2000000},
        {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000}};
    for (const auto& rate : kRates) if (rate.speed == speed) return rate.baud;
    // A speed outside the table is reported as 9600 rather than as a failure, so GetCommState
    // still fills its structure.
    return 9600;
}

// Resolves the name, opens it, checks that it is a terminal and claims it, and only then builds
// the object; each refusal after the open closes the descriptor. The line settings stay as found
// until SetCommState.
HANDLE OpenSerial(const char* deviceName, DWORD access) {
    char path[PATH_MAX];
    if (!QvSerialDevicePath(deviceName, path, sizeof(path))) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    int mode = (access & GENERIC_WRITE) ? ((access & GENERIC_READ) ? O_RDWR : O_WRONLY) : O_RDONLY;
    // O_NOCTTY keeps the port from becoming the controlling terminal of the process. O_NONBLOCK
    // keeps open from waiting for a carrier, and lets ReadFile and WriteFile do their waiting in
    // poll, where it can be limited.
    int fd = ::open(path, mode | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    termios settings;
    if (tcgetattr(fd, &settings) != 0) {  // not a terminal device
        ::close(fd);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // A port is opened without sharing: a second opener is refused.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
        // Only the errors that mean someone else holds the port refuse the open; a device that
        // does not support the lock or the exclusive mode still opens.
        if (errno == EWOULDBLOCK || errno == EBUSY) {
            ::close(fd);
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
    }
    auto* file = new FileObject();
    file->fd = fd;
    file->serial = true;
    return file;
}

}  // namespace

// ============================================================================================
// device names
// ============================================================================================
bool QvSerialDevicePath(const char* name, char* out, size_t outSize) {
    if (!name || !*name || !out || outSize == 0) return false;
    int written;
    // A name with a slash is taken as a path and copied as given, before the COM test can see it.
    if (std::strchr(name, '/')) {
        written = std::snprintf(out, outSize, "%s", name);
    } else if ((name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
               (name[2] == 'M' || name[2] == 'm') && name[3] >= '0' && name[3] <= '9') {
        // COM1 to COM256; COM0 is no port, as COM999 is none.
        char* end = nullptr;
        // strtol stops at the first non-digit and that must be the terminator, so COM3 passes and
        // COM3x is refused.
        long number = std::strtol(name + 3, &end, 10);
        if (*end != '\0' || number < 1 || number > 256) return false;
        // COM ports count from 1 and ttyS devices from 0, so COM3 becomes /dev/ttyS2.
        written = std::snprintf(out, outSize, "/dev/ttyS%ld", number - 1);
    } else {
        // Other names, such as ttyUSB0, are entries of /dev. A slash cannot reach this branch.
        if (std::strstr(name, "..")) return false;
        written = std::snprintf(out, outSize, "/dev/%s", name);
    }
    // snprintf returns the length it wanted to write, so a value of outSize or more means the path
    // was cut short, which counts as failure.
    return written > 0 && static_cast<size_t>(written) < outSize;
}

// ============================================================================================
// opening and closing
// ============================================================================================
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD, void*, DWORD disposition, DWORD, HANDLE) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (std::strncmp(path, "\\\\.\\", 4) == 0) return OpenSerial(path + 4, access);

    int flags = O_CLOEXEC;
    if ((access & GENERIC_READ) && (access & GENERIC_WRITE)) flags |= O_RDWR;
    else if (access & GENERIC_WRITE) flags |= O_WRONLY;
    else flags |= O_RDONLY;
    // OPEN_EXISTING adds no flag, so a missing file fails with ENOENT. CREATE_ALWAYS empties an
    // existing file, while OPEN_ALWAYS keeps its content.
    switch (disposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string posix = PosixPath(path);
    int fd = ::open(posix.c_str(), flags, 0644);
    // The exact spelling is tried first, so the directory scans are paid for only after a miss.
    if (fd < 0 && errno == ENOENT) {
        // Content made on Windows names its files without regard to case.
        std::vector<char> resolved(posix.size() + 1);
        // With O_CREAT, ENOENT points to the directory part of the path, so the resolver may
        // accept a last name that does not exist yet and the second open creates it.
        bool mayCreate = (flags & O_CREAT) != 0;
        // The result is never longer than the input, so the buffer is large enough: a strcasecmp
        // match has the same length, and doubled slashes shrink to one.
        if (QvResolvePathCase(posix.c_str(), mayCreate, resolved.data(), resolved.size()))
            fd = ::open(resolved.data(), flags, 0644);
        else
            errno = ENOENT;
    }
    // After a failed resolve errno was put back to ENOENT, because the directory scans can change
    // it; a failed second open leaves its own error.
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    struct stat info;
    // open accepts a directory for reading, so it has to be caught here. The error is the one
    // EISDIR gives when a directory is opened for writing.
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    auto* file = new FileObject();
    file->fd = fd;
    return file;
}

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, void* security, DWORD disposition, DWORD flags, HANDLE templateFile) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string narrow = QvUtf8Text(path);
    return CreateFileA(narrow.c_str(), access, share, security, disposition, flags, templateFile);
}

BOOL DeleteFileA(LPCSTR path) {
    if (!path) return FALSE;
    if (::unlink(PosixPath(path).c_str()) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR path) {
    if (!path) return FALSE;
    std::string narrow = QvUtf8Text(path);
    return DeleteFileA(narrow.c_str());
}

// ============================================================================================
// reading and writing
// ============================================================================================
BOOL ReadFile(HANDLE handle, void* buffer, DWORD count, DWORD* read, void*) {
    // Zeroed before any check, so that no failure leaves an old count behind.
    if (read) *read = 0;
    FileObject* file = FileFromHandle(handle);
    if (!file || file->fd < 0 || (!buffer && count)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    if (!file->serial) {
        DWORD total = 0;
        // read may deliver less than was asked, so the loop goes on until the count, the end of
        // the file or an error. The end of the file is a success with a short count, which is 0
        // when the position was already there.
        while (total < count) {
            ssize_t got = ::read(file->fd, bytes + total, count - total);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                SetLastError(ErrorFromErrno(errno));
                if (read) *read = total;
                return FALSE;
            }
            if (got == 0) break;
            total += static_cast<DWORD>(got);
        }
        if (read) *read = total;
        return TRUE;
    }

    // Serial: return when `count` bytes arrived or the total time-out ran out, with what came.
    const COMMTIMEOUTS& t = file->timeouts;
    bool hasTotal = t.ReadTotalTimeoutConstant || t.ReadTotalTimeoutMultiplier;
    int64_t start = NowMilliseconds();
    // With a constant of 50, a multiplier of 2 and a count of 10, the read ends at most 50 + 2 *
    // 10 = 70 ms after start. The cast widens before the multiplication, so a large count does not
    // wrap at 32 bits.
    int64_t deadline = start + t.ReadTotalTimeoutConstant + static_cast<int64_t>(t.ReadTotalTimeoutMultiplier) * count;
    DWORD total = 0;
    while (total < count) {
        // The wait has three forms: until the deadline, not at all, or without limit, which poll
        // takes as -1, when neither applies.
        int waitMs = -1;
        if (hasTotal) {
            int64_t left = deadline - NowMilliseconds();
            // Running out of time is no error: the call returns TRUE with the bytes so far,
            // possibly none, so the caller has to look at the count.
            if (left <= 0) break;
            waitMs = static_cast<int>(left);
        } else if (t.ReadIntervalTimeout == 0xFFFFFFFFu) {
            waitMs = 0;  // return at once with what is buffered
        }
        pollfd watch{file->fd, POLLIN, 0};
        int ready = ::poll(&watch, 1, waitMs);
        // A signal leads back to the top, where the remaining wait is worked out afresh, so
        // signals do not stretch the deadline.
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) break;
        // A hang-up with POLLIN still set means unread bytes remain, so these are read before the
        // loss is reported.
        if (ready < 0 || (watch.revents & (POLLERR | POLLNVAL)) ||
            ((watch.revents & POLLHUP) && !(watch.revents & POLLIN))) {
            if (hasTotal) WaitUntil(deadline);
            SetLastError(ERROR_BAD_COMMAND);
            if (read) *read = total;
            return FALSE;
        }
        ssize_t got = ::read(file->fd, bytes + total, count - total);
        // A wake-up without data is not a failure; the loop polls again for the time that remains.
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) {  // EIO or end of file: the other end has gone
            if (hasTotal) WaitUntil(deadline);
            SetLastError(ERROR_BAD_COMMAND);
            if (read) *read = total;
            return FALSE;
        }
        total += static_cast<DWORD>(got);
        // In the immediate mode one read is enough; another round would pick up bytes that arrived
        // after the call.
        if (!hasTotal && t.ReadIntervalTimeout == 0xFFFFFFFFu) break;
        // Like a serial driver, complete the read when its bytes are in rather than waking for
        // each one: the rest cannot come faster than the line rate, so sleep until all but the
        // last could have arrived (never past the deadline) and collect them in one read.
        const DWORD missing = count - total;
        // With 64 bytes wanted and 1 read, missing is 63. At 115200 baud and 10 bits a byte,
        // byteNanoseconds is 86805, so the sleep is 62 * 86805 = 5381910 ns, about 5.4 ms. With
        // one byte missing there is nothing to gather, and poll alone waits for it.
        if (hasTotal && missing >= 2 && file->byteNanoseconds > 0) {
            int64_t sleepNs = static_cast<int64_t>(missing - 1) * file->byteNanoseconds;
            // This can be zero or negative when the deadline has just passed; the sleep is then
            // skipped and the test at the top of the loop ends the read.
            const int64_t leftNs = (deadline - NowMilliseconds()) * 1000000;
            if (sleepNs > leftNs) sleepNs = leftNs;
            if (sleepNs > 0) {
                timespec pause{static_cast<time_t>(sleepNs / 1000000000), static_cast<long>(sleepNs % 1000000000)};
                // nanosleep writes the unslept rest back into pause, so after a signal it goes on
                // with the remainder instead of starting over.
                while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {}
            }
        }
    }
    if (read) *read = total;
    return TRUE;
}

// Loops until the descriptor has taken every byte, an error occurs or, on a serial port, the total
// time-out runs out. A time-out returns TRUE with a short count, so the caller has to compare it
// with what was asked.
BOOL WriteFile(HANDLE handle, const void* buffer, DWORD count, DWORD* written, void*) {
    if (written) *written = 0;
    FileObject* file = FileFromHandle(handle);
    if (!file || file->fd < 0 || (!buffer && count)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    const COMMTIMEOUTS& t = file->timeouts;
    bool hasTotal = file->serial && (t.WriteTotalTimeoutConstant || t.WriteTotalTimeoutMultiplier);
    // Computed for plain files as well, but it takes effect only under hasTotal, which needs a
    // serial port.
    int64_t deadline = NowMilliseconds() + t.WriteTotalTimeoutConstant + static_cast<int64_t>(t.WriteTotalTimeoutMultiplier) * count;
    DWORD total = 0;
    while (total < count) {
        ssize_t put = ::write(file->fd, bytes + total, count - total);
        if (put < 0 && errno == EINTR) continue;
        // The port is non-blocking, so EAGAIN means there is no room for output yet: wait for it
        // in poll, then try the write again.
        if (put < 0 && errno == EAGAIN && file->serial) {
            int waitMs = -1;
            if (hasTotal) {
                int64_t left = deadline - NowMilliseconds();
                if (left <= 0) break;
                waitMs = static_cast<int>(left);
            }
            pollfd watch{file->fd, POLLOUT, 0};
            if (::poll(&watch, 1, waitMs) == 0) break;
            // A line lost during the wait is turned into a failed write, so that it leaves through
            // the same error path below as a write that failed itself.
            if (watch.revents & (POLLERR | POLLHUP | POLLNVAL)) {
                put = -1;
                errno = EIO;
            } else {
                continue;
            }
        }
        if (put < 0) {
            if (hasTotal) WaitUntil(deadline);
            SetLastError(ErrorFromErrno(errno));
            if (written) *written = total;
            return FALSE;
        }
        total += static_cast<DWORD>(put);
    }
    if (written) *written = total;
    return TRUE;
}

DWORD SetFilePointer(HANDLE handle, LONG distance, LONG* distanceHigh, DWORD method) {
    LARGE_INTEGER move;
    // Given a high half, both make one signed 64-bit distance. The cast to DWORD keeps the sign of
    // the low half out of the upper bits: high 1 and low -1 give 0x1FFFFFFFF. Without a high half
    // the distance is sign-extended, so -10 moves ten bytes back.
    move.QuadPart = distanceHigh ? ((static_cast<LONGLONG>(*distanceHigh) << 32) | static_cast<DWORD>(distance)) : distance;
    LARGE_INTEGER position;
    if (!SetFilePointerEx(handle, move, &position, method)) return INVALID_SET_FILE_POINTER;
    // The pointer that brought the high half of the distance also carries back the high half of
    // the new position.
    if (distanceHigh) *distanceHigh = static_cast<LONG>(position.QuadPart >> 32);
    return static_cast<DWORD>(position.QuadPart);
}

BOOL SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD method) {
    FileObject* file = FileFromHandle(handle);
    // A serial port has no position to move. The test on method leaves just the three values
    // mapped below.
    if (!file || file->fd < 0 || file->serial || method > FILE_END) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
    // A position past the end is allowed and does not grow the file by itself; one before the
    // start makes lseek fail.
    off_t position = ::lseek(file->fd, static_cast<off_t>(distance.QuadPart), whence);
    if (position < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (newPosition) newPosition->QuadPart = position;
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE handle, LARGE_INTEGER* size) {
    FileObject* file = FileFromHandle(handle);
    struct stat info;
    if (!file || !size || file->fd < 0 || fstat(file->fd, &info) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    size->QuadPart = info.st_size;
    return TRUE;
}

DWORD GetFileSize(HANDLE handle, DWORD* sizeHigh) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle, &size)) return 0xFFFFFFFFu;
    // A file of 5368709120 bytes gives a high half of 1 and a low half of 1073741824.
    if (sizeHigh) *sizeHigh = static_cast<DWORD>(size.QuadPart >> 32);
    return static_cast<DWORD>(size.QuadPart);
}

// ============================================================================================
// serial settings
// ============================================================================================
BOOL GetCommState(HANDLE handle, DCB* dcb) {
    FileObject* file = FileFromHandle(handle);
    termios settings;
    if (!file || !file->serial || !dcb || tcgetattr(file->fd, &settings) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Fields not set below stay zero, so the caller never sees leftovers of its own memory.
    std::memset(dcb, 0, sizeof(*dcb));
    dcb->DCBlength = sizeof(DCB);
    dcb->BaudRate = BaudOf(cfgetospeed(&settings));
    dcb->fBinary = 1;
    dcb->fParity = (settings.c_cflag & PARENB) ? 1 : 0;
    dcb->fOutxCtsFlow = (settings.c_cflag & CRTSCTS) ? 1 : 0;
    // RTS and DTR are not read from the modem lines: RTS follows from the flow control flag, and
    // DTR is reported as enabled.
    dcb->fRtsControl = (settings.c_cflag & CRTSCTS) ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb->fDtrControl = DTR_CONTROL_ENABLE;
    switch (settings.c_cflag & CSIZE) {
    case CS5: dcb->ByteSize = 5; break;
    case CS6: dcb->ByteSize = 6; break;
    case CS7: dcb->ByteSize = 7; break;
    default: dcb->ByteSize = 8; break;
    }
    // PARODD means something only while PARENB is set, so PARENB is tested first.
    dcb->Parity = !(settings.c_cflag & PARENB) ? NOPARITY : (settings.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    dcb->StopBits = (settings.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
    dcb->XonChar = 0x11;
    dcb->XoffChar = 0x13;
    return TRUE;
}

BOOL SetCommState(HANDLE handle, const DCB* dcb) {
    FileObject* file = FileFromHandle(handle);
    termios settings;
    if (!file || !file->serial || !dcb || tcgetattr(file->fd, &settings) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    speed_t speed = SpeedOf(dcb->BaudRate);
    // Everything is checked before the settings change, so a rejected DCB leaves the port as it
    // was. The size range also keeps the index into kSizes between 0 and 3.
    if (speed == 0 || dcb->ByteSize < 5 || dcb->ByteSize > 8 || dcb->Parity > EVENPARITY) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Raw mode stops echo, line editing, signal characters and output processing. It also sets 8
    // bits without parity, so it has to come before the size and parity of the DCB are applied.
    cfmakeraw(&settings);
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    // The character size is a field of several bits, so the old value must be cleared before the
    // new one is or-ed in.
    settings.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    // CREAD turns the receiver on, and CLOCAL ignores the carrier line, so a device that does not
    // drive it still works.
    settings.c_cflag |= CREAD | CLOCAL;
    static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    settings.c_cflag |= kSizes[dcb->ByteSize - 5];
    if (dcb->Parity != NOPARITY) settings.c_cflag |= PARENB | (dcb->Parity == ODDPARITY ? PARODD : 0);
    if (dcb->StopBits == TWOSTOPBITS) settings.c_cflag |= CSTOPB;
    if (dcb->fOutxCtsFlow || dcb->fRtsControl == RTS_CONTROL_HANDSHAKE) settings.c_cflag |= CRTSCTS;
    // With both at 0 a read returns at once with whatever is there; the waiting is left to poll in
    // ReadFile.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    // Start bit, data bits, optional parity bit and stop bits: 8 data bits, no parity and one stop
    // bit make 10. At 9600 baud that is 10 * 1000000000 / 9600 = 1041666 ns a byte.
    const int bitsPerByte = 1 + dcb->ByteSize + (dcb->Parity != NOPARITY ? 1 : 0) + (dcb->StopBits == TWOSTOPBITS ? 2 : 1);
    file->byteNanoseconds = dcb->BaudRate ? static_cast<int64_t>(bitsPerByte) * 1000000000 / dcb->BaudRate : 0;
    if (tcsetattr(file->fd, TCSANOW, &settings) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Modem lines: a pseudo-terminal has none, so a refusal here is not an error.
    int rts = TIOCM_RTS, dtr = TIOCM_DTR;
    // Under RTS_CONTROL_HANDSHAKE neither branch runs, since CRTSCTS has already given the line to
    // the driver.
    if (dcb->fRtsControl == RTS_CONTROL_ENABLE) ioctl(file->fd, TIOCMBIS, &rts);
    else if (dcb->fRtsControl == RTS_CONTROL_DISABLE) ioctl(file->fd, TIOCMBIC, &rts);
    if (dcb->fDtrControl == DTR_CONTROL_ENABLE) ioctl(file->fd, TIOCMBIS, &dtr);
    else if (dcb->fDtrControl == DTR_CONTROL_DISABLE) ioctl(file->fd, TIOCMBIC, &dtr);
    return TRUE;
}

BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
    FileObject* file = FileFromHandle(handle);
    if (!file || !file->serial || !timeouts) return FALSE;
    *timeouts = file->timeouts;
    return TRUE;
}

BOOL SetCommTimeouts(HANDLE handle, const COMMTIMEOUTS* timeouts) {
    FileObject* file = FileFromHandle(handle);
    if (!file || !file->serial || !timeouts) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The new values hold for reads and writes that start afterwards. ReadFile tests the interval
    // field only for 0xFFFFFFFF.
    file->timeouts = *timeouts;
    return TRUE;
}

// ============================================================================================
// case-insensitive paths
// ============================================================================================
bool QvResolvePathCase(const char* path, bool lastMayBeMissing, char* out, size_t outSize) {
    // Walks the path from the left and rebuilds it with the names found on disk. Each component is
    // tried as spelled, and only on a miss is its directory listed for a name that differs in
    // case. "DATA/Maps/A.bin" becomes "data/maps/a.bin" when those are the names on disk.
    if (!path || !out || outSize == 0) return false;
    std::string posix = PosixPath(path);
    std::string result;
    size_t start = 0;
    if (!posix.empty() && posix[0] == '/') {
        result = "/";
        start = 1;
    }
    while (start <= posix.size()) {
        size_t end = posix.find('/', start);
        if (end == std::string::npos) end = posix.size();
        std::string component = posix.substr(start, end - start);
        bool last = end == posix.size();
        // Doubled and trailing slashes give empty components, which add nothing: "a//b" resolves
        // as "a/b".
        if (!component.empty()) {
            std::string directory = result.empty() ? "." : result;
            std::string candidate = result + component;
            struct stat info;
            // lstat does not follow links, so a link whose target is missing still counts as an
            // existing name.
            if (::lstat(candidate.c_str(), &info) != 0) {
                std::string match;
                if (DIR* listing = ::opendir(directory.c_str())) {
                    while (dirent* entry = ::readdir(listing)) {
                        // The first match in directory order wins, so between two names that
                        // differ only in case the file system's order decides.
                        if (strcasecmp(entry->d_name, component.c_str()) == 0) {
                            match = entry->d_name;
                            break;
                        }
                    }
                    ::closedir(listing);
                }
                if (match.empty()) {
                    // Only the last component may be absent, for a file about to be created, and
                    // it keeps the caller's spelling. A missing directory fails in either mode.
                    if (!(last && lastMayBeMissing)) return false;
                    match = component;
                }
                candidate = result + match;
            }
            result = candidate;
            if (!last) result += '/';
        }
        start = end + 1;
    }
    // The extra 1 is the terminator. When the path does not fit, out is left untouched.
    if (result.size() + 1 > outSize) return false;
    std::memcpy(out, result.c_str(), result.size() + 1);
    return true;
}

// ============================================================================================
// file times
// ============================================================================================
namespace {
constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;  // 1601-01-01 to 1970-01-01

FILETIME FileTimeOf(const timespec& time) {
    // All parts are brought to units of 100 ns before the origin moves from 1970 to 1601. One
    // second after the Unix epoch gives 116444736010000000.
    uint64_t ticks = static_cast<uint64_t>(static_cast<int64_t>(time.tv_sec) * 10000000LL + time.tv_nsec / 100 + kUnixEpochIn100ns);
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

int64_t TicksOf(const FILETIME* time) {
    return static_cast<int64_t>((static_cast<uint64_t>(time->dwHighDateTime) << 32) | time->dwLowDateTime);
}

void FillFindData(const struct stat& info, const char* name, WIN32_FIND_DATAW* data) {
    std::memset(data, 0, sizeof(*data));
    data->dwFileAttributes = S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    // The time of the last status change is reported as the creation time, as struct stat has no
    // creation field.
    data->ftCreationTime = FileTimeOf(info.st_ctim);
    data->ftLastAccessTime = FileTimeOf(info.st_atim);
    data->ftLastWriteTime = FileTimeOf(info.st_mtim);
    uint64_t size = S_ISDIR(info.st_mode) ? 0 : static_cast<uint64_t>(info.st_size);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
    QvUtf8ToUtf16(name, data->cFileName, MAX_PATH);
}

// '*' any run, '?' any one character (a UTF-8 sequence counts as one), ASCII case folded.
bool WildcardMatch(const char* pattern, const char* name) {
    // The place to resume from after a mismatch: the pattern just past the latest star, and the
    // name where that star's run ends so far. Earlier stars need no memory, since taking more
    // characters there gains nothing.
    const char* starPattern = nullptr;
    const char* starName = nullptr;
    auto fold = [](unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; };
    auto step = [](const char* p) {
        // Bytes of the form 10xxxxxx continue a UTF-8 sequence, so skipping them moves on a whole
        // character. The terminator does not have that form and stops the loop.
        ++p;
        while ((static_cast<unsigned char>(*p) & 0xC0) == 0x80) ++p;
        return p;
    };
    while (*name) {
        if (*pattern == '*') {
            while (*pattern == '*') ++pattern;
            starPattern = pattern;
            starName = name;
        } else if (*pattern == '?') {
            ++pattern;
            name = step(name);
        } else if (*pattern && fold(static_cast<unsigned char>(*pattern)) == fold(static_cast<unsigned char>(*name))) {
            ++pattern;
            ++name;
        } else if (starPattern) {
            // Lets the latest star take one more character and tries again. For "*.txt" on
            // "a.b.txt" its run grows from nothing to "a", "a." and "a.b", after which ".txt"
            // matches the rest.
            pattern = starPattern;
            name = starName = step(starName);
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    // The name is used up, so only stars may be left in the pattern: "a*" matches "a", but "a?"
    // does not.
    return *pattern == 0;
}

struct FindObject : QvKernelObject {
    // The open stream is owned here and also holds the position from which the next call
    // continues.
    DIR* listing = nullptr;
    std::string directory;
    std::string pattern;
    FindObject() : QvKernelObject(Kind::Any) {}
    ~FindObject() override { Close(); }
    void Close() override {
        if (listing) ::closedir(listing);
        listing = nullptr;
    }
};

// Searches that are open now. A handle is recognised by comparing its address with this list, so
// an unknown one is turned down without being dereferenced.
std::vector<FindObject*>& LiveFinds() {
    static std::vector<FindObject*> finds;
    return finds;
}
// Guards the list, not the directory streams behind it, so one search must not be advanced or
// closed from two threads at once.
std::mutex& FindLock() {
    static std::mutex lock;
    return lock;
}

// Goes on from where the stream stands and passes over entries that do not match or that stat
// cannot reach, such as a link without a target. Matches come in directory order, unsorted.
bool NextMatch(FindObject* find, WIN32_FIND_DATAW* data) {
    while (dirent* entry = ::readdir(find->listing)) {
        if (!WildcardMatch(find->pattern.c_str(), entry->d_name)) continue;
        struct stat info;
        std::string full = find->directory + "/" + entry->d_name;
        if (::stat(full.c_str(), &info) != 0) continue;
        FillFindData(info, entry->d_name, data);
        return true;
    }
    return false;
}

FindObject* LiveFind(HANDLE handle) {
    std::lock_guard<std::mutex> guard(FindLock());
    for (FindObject* find : LiveFinds())
        if (find == handle) return find;
    return nullptr;
}
}  // namespace

BOOL GetFileTime(HANDLE handle, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
    FileObject* file = FileFromHandle(handle);
    struct stat info;
    if (!file || file->fd < 0 || fstat(file->fd, &info) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (creation) *creation = FileTimeOf(info.st_ctim);
    if (lastAccess) *lastAccess = FileTimeOf(info.st_atim);
    if (lastWrite) *lastWrite = FileTimeOf(info.st_mtim);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, FILETIME* localTime) {
    if (!fileTime || !localTime) return FALSE;
    // As on Windows, a file time with the top bit set is not a time: refuse it, and refuse a
    // shift that would carry a valid one past the largest (or below zero).
    int64_t ticks = TicksOf(fileTime);
    if (ticks < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    time_t seconds = static_cast<time_t>((ticks - kUnixEpochIn100ns) / 10000000LL);
    tm local;
    int64_t shifted = 0;
    // tm_gmtoff is the offset in force at that moment, summer time included. Two hours ahead of
    // UTC adds 7200 * 10000000 = 72000000000 ticks.
    if (!localtime_r(&seconds, &local) ||
        __builtin_add_overflow(ticks, static_cast<int64_t>(local.tm_gmtoff) * 10000000LL, &shifted) ||
        shifted < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint64_t bits = static_cast<uint64_t>(shifted);
    *localTime = FILETIME{static_cast<DWORD>(bits), static_cast<DWORD>(bits >> 32)};
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
    if (!fileTime || !systemTime) return FALSE;
    int64_t ticks = TicksOf(fileTime);
    if (ticks < 0) return FALSE;
    int64_t sinceEpoch = ticks - kUnixEpochIn100ns;
    // Rounds down rather than toward zero, so that the remainder is not negative before 1970. One
    // tick before the epoch gives second -1 and a rest of 9999999, which becomes 999 ms.
    int64_t seconds = sinceEpoch >= 0 ? sinceEpoch / 10000000LL : -((-sinceEpoch + 9999999) / 10000000LL);
    int64_t rest = sinceEpoch - seconds * 10000000LL;
    time_t whole = static_cast<time_t>(seconds);
    tm parts;
    if (!gmtime_r(&whole, &parts)) return FALSE;
    // struct tm counts years from 1900 and months from 0, while SYSTEMTIME holds the full year and
    // months 1 to 12. Both number the weekdays from Sunday as 0.
    systemTime->wYear = static_cast<WORD>(parts.tm_year + 1900);
    systemTime->wMonth = static_cast<WORD>(parts.tm_mon + 1);
    systemTime->wDayOfWeek = static_cast<WORD>(parts.tm_wday);
    systemTime->wDay = static_cast<WORD>(parts.tm_mday);
    systemTime->wHour = static_cast<WORD>(parts.tm_hour);
    systemTime->wMinute = static_cast<WORD>(parts.tm_min);
    systemTime->wSecond = static_cast<WORD>(parts.tm_sec);
    systemTime->wMilliseconds = static_cast<WORD>(rest / 10000);
    return TRUE;
}

// ============================================================================================
// directory search
// ============================================================================================
HANDLE FindFirstFileW(LPCWSTR patternPath, WIN32_FIND_DATAW* data) {
    if (!patternPath || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string posix = PosixPath(QvUtf8Text(patternPath).c_str());
    size_t slash = posix.rfind('/');
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : posix.substr(0, slash);
    std::string pattern = slash == std::string::npos ? posix : posix.substr(slash + 1);
    DIR* listing = ::opendir(directory.c_str());
    if (!listing) {
        // Only the directory part needs resolving, as WildcardMatch already folds ASCII case in
        // the names inside it.
        std::vector<char> resolved(directory.size() + 1);
        if (QvResolvePathCase(directory.c_str(), false, resolved.data(), resolved.size())) {
            directory = resolved.data();
            listing = ::opendir(directory.c_str());
        }
    }
    if (!listing) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto* find = new FindObject();
    find->listing = listing;
    find->directory = directory;
    find->pattern = pattern;
    // The first match is fetched before the search joins the list, so a search without matches
    // never becomes a handle; deleting it closes the stream.
    if (!NextMatch(find, data)) {
        delete find;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> guard(FindLock());
    LiveFinds().push_back(find);
    return find;
}

BOOL FindNextFileW(HANDLE handle, WIN32_FIND_DATAW* data) {
    FindObject* find = LiveFind(handle);
    if (!find || !data) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Reaching the end does not close the search; the handle stays valid until FindClose.
    if (!NextMatch(find, data)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

BOOL FindClose(HANDLE handle) {
    FindObject* find = nullptr;
    {
        std::lock_guard<std::mutex> guard(FindLock());
        auto& finds = LiveFinds();
        for (size_t i = 0; i < finds.size(); ++i) {
            if (finds[i] == handle) {
                find = finds[i];
                // Taken off the list under the lock before it is deleted, so later lookups no
                // longer find it.
                finds.erase(finds.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
    }
    if (!find) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete find;
    return TRUE;
}

// ============================================================================================
// temporary files
// ============================================================================================
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
    const char* directory = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp, so path has a last character for back() to
    // read.
    std::string path = (directory && *directory) ? directory : "/tmp";
    if (path.back() != '/') path += '/';
    char16_t wide[4096];
    size_t length = QvUtf8ToUtf16(path.c_str(), wide, 4096);
    // length leaves out the terminator. For "/tmp/" it is 5: a buffer of 5 is too small and the
    // call returns the 6 it needs, while a buffer of 6 is filled and the call returns 5.
    if (!buffer || bufferLength <= length) return static_cast<DWORD>(length + 1);
    std::memcpy(buffer, wide, (length + 1) * sizeof(char16_t));
    return static_cast<DWORD>(length);
}

// Serves only the form in which the system picks the name, so a nonzero unique is refused. On
// success the file exists and is empty, and deleting it is up to the caller.
UINT GetTempFileNameW(LPCWSTR directory, LPCWSTR prefix, UINT unique, LPWSTR name) {
    if (!directory || !name || unique != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string path = PosixPath(QvUtf8Text(directory).c_str());
    if (!path.empty() && path.back() != '/') path += '/';
    if (prefix) path += QvUtf8Text(prefix).substr(0, 3);
    path += "XXXXXX";
    // mkstemp writes the chosen name over the X characters, so it needs a writable, terminated
    // copy. It creates the file in the same step, so no one else can take the name in between.
    std::vector<char> pattern(path.begin(), path.end());
    pattern.push_back(0);
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return 0;
    }
    ::close(fd);
    // A name that fills the buffer may have been cut, so it counts as too long. The new file is
    // removed, because the caller would have no full name to delete it by.
    if (QvUtf8ToUtf16(pattern.data(), name, MAX_PATH) >= MAX_PATH - 1) {
        ::unlink(pattern.data());
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    return 1;
}
