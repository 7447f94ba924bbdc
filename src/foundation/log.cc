#include "foundation/log.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "foundation/mutex.h"
#include "foundation/string.h"

namespace {

struct LogState {
    Mutex mutex;
    int repeatCount GUARDED_BY(mutex) = 0;
    std::string lastLine GUARDED_BY(mutex);
    std::string path GUARDED_BY(mutex);  // empty for standard output
    // Lines waiting for the thread that writes (see queueAndWrite).
    std::string pending GUARDED_BY(mutex);
    bool writing GUARDED_BY(mutex) = false;  // a thread writes, outside the mutex
    std::condition_variable_any idle;        // writing ended
    std::atomic<int> fd{-1};                 // the output descriptor, -1 before open
    std::atomic<int> logLevel{1};
    std::atomic<long> utcOffset{0};  // seconds east of UTC, for signalLine
    Mutex debugMutex;
    std::string debug GUARDED_BY(debugMutex);
    std::atomic<bool> anyDebug{false};  // debug is not empty: only then is it looked at
};

LogState& state() {
    static LogState* s = new LogState();  // never destroyed: threads may log during exit
    return *s;
}

int threadId() {
    return static_cast<int>(syscall(SYS_gettid));
}

// The calling thread's id, asked from the system once per thread.
int ownThreadId() {
    thread_local int id = threadId();
    return id;
}

void writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // write errors on the log are ignored
        data += n;
        length -= static_cast<size_t>(n);
    }
}

// Writes whole lines in pieces of at most PIPE_BUF bytes where lines allow,
// so that on a pipe no piece is split by a signal handler's line.
void writeLines(int fd, const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.size();
        if (end - at > PIPE_BUF) {
            size_t cut = text.rfind('\n', at + PIPE_BUF - 1);
            end = (cut != std::string::npos && cut >= at) ? cut + 1 : text.find('\n', at) + 1;
            if (end == 0) end = text.size();
        }
        writeAll(fd, text.data() + at, end - at);
        at = end;
    }
}

// The "HHMMSS" of now in local time. localtime_r takes the C library's
// time zone lock, so each thread converts once per second and keeps the text.
const char* clockText() {
    thread_local time_t second = -1;
    thread_local char text[16];
    const time_t now = time(nullptr);
    if (now != second) {
        struct tm tm;
        localtime_r(&now, &tm);
        std::snprintf(text, sizeof text, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
        second = now;
    }
    return text;
}

// Appends "HHMMSS Tnnnnn L" + mark + " " + line + newline.
void appendLine(std::string& out, const char* mark, const std::string& line) {
    char prefix[48];
    const int n =
        std::snprintf(prefix, sizeof prefix, "%s T%05d L%s ", clockText(), ownThreadId(), mark);
    out.reserve(out.size() + static_cast<size_t>(n) + line.size() + 1);
    out.append(prefix, static_cast<size_t>(n));
    out += line;
    out += '\n';
}

// The length of the UTF-8 sequence of two to four bytes that starts at p
// (end is the end of the text); 0 when none starts there.
size_t utf8Length(const unsigned char* p, const unsigned char* end) {
    const size_t length = *p >= 0xf5 ? 0 : *p >= 0xf0 ? 4 : *p >= 0xe0 ? 3 : *p >= 0xc2 ? 2 : 0;
    if (length == 0 || static_cast<size_t>(end - p) < length) return 0;
    for (size_t i = 1; i < length; i++)
        if ((p[i] & 0xc0) != 0x80) return 0;
    return length;
}

// C0 controls, DEL and the C1 controls as single bytes.
bool isControlByte(unsigned char c) {
    return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0);
}

void appendEscaped(std::string& line, const unsigned char* p, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < length; i++) {
        const char escaped[] = {'\\', 'x', kDigits[p[i] >> 4], kDigits[p[i] & 15]};
        line.append(escaped, sizeof escaped);
    }
}

// The text as one line that a terminal shows as it is: a newline becomes
// "<br>", every other control character (C0, DEL, and C1 as a byte or in
// UTF-8) becomes "\xNN" per byte; other UTF-8 sequences and other bytes
// (Latin-1 text, say) stay. Texts of clients and tools reach the log through
// here, so none of their bytes can act on the terminal of whoever reads it.
std::string oneSafeLine(const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const auto* end = p + std::strlen(text);
    std::string line;
    line.reserve(static_cast<size_t>(end - p));
    while (p < end) {
        const unsigned char* run = p;
        while (p < end && *p >= 0x20 && *p < 0x7f) p++;
        line.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        if (p == end) break;
        size_t length = utf8Length(p, end);
        if (*p == '\n') {
            line += "<br>";
            length = 1;
        } else if (length == 2 && p[0] == 0xc2 && p[1] < 0xa0) {
            appendEscaped(line, p, length);  // U+0080 to U+009F
        } else if (length == 0 && isControlByte(*p)) {
            appendEscaped(line, p, 1);
            length = 1;
        } else {
            line.append(reinterpret_cast<const char*>(p), std::max<size_t>(length, 1));
        }
        p += std::max<size_t>(length, 1);
    }
    return line;
}

// Queues text (whole lines) for the output. The write happens outside the
// mutex: the thread that finds nobody writing writes what is queued, in
// order, and goes on until nothing is left; threads that queue lines
// meanwhile return at once, their lines written by that thread right after.
// So lines keep the order in which they were queued, no thread waits for
// another's write, and all lines queued are written before the writing
// thread returns.
void queueAndWrite(LogState& s, std::string text) REQUIRES(s.mutex) {
    if (s.pending.empty())
        s.pending = std::move(text);
    else
        s.pending += text;
    if (s.writing) return;
    s.writing = true;
    while (!s.pending.empty()) {
        std::string batch;
        batch.swap(s.pending);
        s.mutex.unlock();
        writeLines(s.fd.load(), batch);
        s.mutex.lock();
    }
    s.writing = false;
    s.idle.notify_all();
}

int openFile(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

void rememberUtcOffset() {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    state().utcOffset = tm.tm_gmtoff;
}

}  // namespace

void Log::open(bool toStdout, const char* logDir) {
    LogState& s = state();
    MutexLock lock(s.mutex);
    while (s.writing) s.idle.wait(s.mutex);
    rememberUtcOffset();
    if (toStdout) {
        s.path.clear();
        s.fd = STDOUT_FILENO;
        return;
    }
    s.path = std::string(logDir) + "/log";
    int fd = openFile(s.path);
    int old = s.fd.exchange(fd);
    if (old > STDERR_FILENO) ::close(old);
}

void Log::openStandardError() {
    LogState& s = state();
    MutexLock lock(s.mutex);
    while (s.writing) s.idle.wait(s.mutex);
    rememberUtcOffset();
    s.path.clear();
    s.fd = STDERR_FILENO;
}

void Log::reopen() {
    LogState& s = state();
    MutexLock lock(s.mutex);
    int fd = s.fd.load();
    if (s.path.empty()) return;
    rememberUtcOffset();
    int fresh = openFile(s.path);
    if (fresh < 0) return;
    if (fd < 0) {
        s.fd = fresh;
        return;
    }
    // Moving the new file onto the old descriptor number keeps signalLine safe;
    // dup3 keeps it close-on-exec, so that no tool inherits the log.
    dup3(fresh, fd, O_CLOEXEC);
    ::close(fresh);
}

void Log::close() {
    LogState& s = state();
    MutexLock lock(s.mutex);
    while (s.writing) s.idle.wait(s.mutex);
    int old = s.fd.exchange(-1);
    if (old > STDERR_FILENO) ::close(old);
    s.path.clear();
    s.repeatCount = 0;
    s.lastLine.clear();
}

void Log::configure(int logLevel, const std::string& debug) {
    LogState& s = state();
    s.logLevel = logLevel;
    MutexLock lock(s.debugMutex);
    s.debug = debug;
    s.anyDebug = !debug.empty();
}

int Log::level() {
    return state().logLevel.load();
}

bool Log::debugging(const char* category) {
    LogState& s = state();
    if (s.logLevel.load() > 8) return true;
    if (!s.anyDebug.load()) return false;
    MutexLock lock(s.debugMutex);
    return !s.debug.empty() && s.debug.find(category) != std::string::npos;
}

void Log::log(int level, const char* text) {
    if (level <= state().logLevel.load()) write(level, text);
}

void Log::log(int level, String* text) {
    if (level <= state().logLevel.load())
        write(level, text);
    else
        delete text;
}

namespace {
void writeFormatted(int level, const char* format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    Log::write(level, text);
}
}  // namespace

void Log::info(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeFormatted(3, format, args);
    va_end(args);
}

void Log::detail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeFormatted(4, format, args);
    va_end(args);
}

void Log::trace(const char* category, String* text) {
    StringPtr owned(text);
    if (!debugging(category)) return;
    std::string line = std::string(category) + " " + (text ? text->cString() : "<null>");
    write(9, line.c_str());
}

void Log::debug(const char* category, const char* format, ...) {
    if (!debugging(category)) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string out;
    appendLine(out, "*", oneSafeLine(text));
    LogState& s = state();
    if (s.fd.load() < 0) return;
    MutexLock lock(s.mutex);
    queueAndWrite(s, std::move(out));
}

void Log::write(int level, String* text) {
    StringPtr owned(text);
    write(level, text ? text->cString() : "<null>");
}

void Log::write(int level, const char* text) {
    std::string line = oneSafeLine(text);
    LogState& s = state();
    if (s.fd.load() < 0) return;
    // The line is put together before the lock is taken, so that the lock
    // covers only the comparison with the last line and the queueing.
    char mark[4] = {static_cast<char>('0' + (level % 10)), 0};
    std::string out;
    appendLine(out, mark, line);
    MutexLock lock(s.mutex);
    if (line == s.lastLine) {
        s.repeatCount++;
        return;
    }
    if (s.repeatCount > 0) {
        char repeated[64];
        int n = std::snprintf(repeated, sizeof repeated, "repeated %d times\n", s.repeatCount);
        out.insert(0, repeated, static_cast<size_t>(n));
        s.repeatCount = 0;
    }
    s.lastLine = std::move(line);
    queueAndWrite(s, std::move(out));
}

namespace {
// Appends a number with at least `width` digits; async-signal-safe.
char* putNumber(char* p, long value, int width) {
    char digits[24];
    int n = 0;
    if (value < 0) value = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < 20);
    while (n < width) digits[n++] = '0';
    while (n > 0) *p++ = digits[--n];
    return p;
}
}  // namespace

void Log::signalLine(int level, const char* text) {
    LogState& s = state();
    int fd = s.fd.load();
    if (fd < 0 || level > s.logLevel.load()) return;
    char line[512];
    char* p = line;
    char* end = line + sizeof line - 2;
    long seconds = (static_cast<long>(time(nullptr)) + s.utcOffset.load()) % 86400;
    if (seconds < 0) seconds += 86400;
    p = putNumber(p, seconds / 3600, 2);
    p = putNumber(p, seconds / 60 % 60, 2);
    p = putNumber(p, seconds % 60, 2);
    *p++ = ' ';
    *p++ = 'T';
    p = putNumber(p, threadId(), 5);
    *p++ = ' ';
    *p++ = 'L';
    *p++ = static_cast<char>('0' + level % 10);
    *p++ = ' ';
    for (const char* t = text; *t && p < end; t++) *p++ = *t;
    *p++ = '\n';
    writeAll(fd, line, static_cast<size_t>(p - line));
}
