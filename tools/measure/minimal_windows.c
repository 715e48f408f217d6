// The library's whole behaviour written straight on the Windows API, in C, linked with the same
// mingw runtime as tavrel_helper.dll: the six lines, the file's read and write, the fault
// reports and the project's locks (a named mutex for the folder, one byte of the build file).
// It is the yardstick for what a load may cost; no host should ship it.
#include <windows.h>

#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "tavrel_facts.h"

#define EXPORT __declspec(dllexport)

static const WCHAR BUILD_PATH[] = L"" TAVREL_BUILD_PATH;
static const WCHAR BUILD_FOLDER[] = L"" TAVREL_BUILD_FOLDER;  // locked for each call
static const double LARGEST_EXACT_INTEGER = (double)TAVREL_LARGEST_EXACT_INTEGER;
static const LONGLONG MAX_CONTENT = (LONGLONG)64 << 20;
enum { LINE_BUFFER_SIZE = 1024, DIRECTORY_BUFFER_SIZE = 1024, REPORT_BUFFER_SIZE = 4096, MOST_KEPT_LINES = 6 };

static double build_number;
static SRWLOCK call_lock = SRWLOCK_INIT;
static HANDLE std_out;
static bool std_out_duplicated;

static bool write_all(HANDLE handle, const char* bytes, size_t count) {
    while (count > 0) {
        DWORD written = 0;
        DWORD chunk = count < ((DWORD)1 << 30) ? (DWORD)count : (DWORD)1 << 30;
        if (!WriteFile(handle, bytes, chunk, &written, NULL) || written == 0) return false;
        bytes += written;
        count -= written;
    }
    return true;
}

typedef struct {
    const char* bytes;
    size_t count;
} Text;

// One line of pieces joined by single spaces; a line that fits the buffer leaves in one write.
static void print_line(const Text* pieces, int piece_count) {
    size_t total = (size_t)piece_count;  // the separators and the line feed
    for (int i = 0; i < piece_count; i++) total += pieces[i].count;
    if (total <= LINE_BUFFER_SIZE) {
        char line[LINE_BUFFER_SIZE];
        size_t at = 0;
        for (int i = 0; i < piece_count; i++) {
            if (i > 0) line[at++] = ' ';
            memcpy(line + at, pieces[i].bytes, pieces[i].count);
            at += pieces[i].count;
        }
        line[at++] = '\n';
        write_all(std_out, line, at);
        return;
    }
    for (int i = 0; i < piece_count; i++)
        if ((i > 0 && !write_all(std_out, " ", 1)) || !write_all(std_out, pieces[i].bytes, pieces[i].count)) return;
    write_all(std_out, "\n", 1);
}

// Plain digits of an integer, into the end of a buffer; gives where they start.
static char* decimal_digits(int64_t value, char* end) {
    uint64_t magnitude = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
    do *--end = (char)('0' + magnitude % 10);
    while ((magnitude /= 10) != 0);
    if (value < 0) *--end = '-';
    return end;
}

// What a section has to say, kept until its file and folder locks are given back, so that a
// host whose standard output blocks never holds the project meanwhile. A section forms at most
// six lines, and a report ends it.
typedef struct {
    Text pieces[2];
    int piece_count;
    void* owned;  // freed once printed: a content read, a long directory
    char text[48];  // a number's text form with its line feed, or an error code
} Kept_Line;

static struct {
    Kept_Line lines[MOST_KEPT_LINES];
    int line_count;
    char directories[2][3 * DIRECTORY_BUFFER_SIZE];
    int directory_count;
    char report[REPORT_BUFFER_SIZE];
    size_t report_count;
} kept;  // guarded by call_lock

static Kept_Line* keep_line(void) {
    Kept_Line* line = &kept.lines[kept.line_count++];
    line->piece_count = 0;
    line->owned = NULL;
    return line;
}

// The section's lines in the order they arose, then its report in one write so that reports
// never tear; still inside call_lock.
static void print_kept(void) {
    for (int i = 0; i < kept.line_count; i++) {
        Kept_Line* line = &kept.lines[i];
        if (line->piece_count == 0)
            write_all(std_out, line->pieces[0].bytes, line->pieces[0].count);
        else
            print_line(line->pieces, line->piece_count);
        if (line->owned != NULL) free(line->owned);
    }
    if (kept.report_count > 0) write_all(GetStdHandle(STD_ERROR_HANDLE), kept.report, kept.report_count);
    kept.line_count = 0;
    kept.directory_count = 0;
    kept.report_count = 0;
}

// The console's number text form of a build number and the line feed: plain digits below a
// magnitude of one million, formed in place; from there the digits without trailing zeros
// as d.ddde+XX.
static void keep_number(double number) {
    Kept_Line* kept_line = keep_line();
    char* end = kept_line->text + sizeof kept_line->text;
    *--end = '\n';
    char* start = decimal_digits((int64_t)number, end);
    kept_line->pieces[0] = (Text){start, (size_t)(end + 1 - start)};
    if (number > -1e6 && number < 1e6) return;
    char* line = kept_line->text;  // the digits stand at its end, past what this writes
    size_t at = 0;
    if (*start == '-') line[at++] = *start++;
    int exponent = (int)(end - start) - 1;
    while (end[-1] == '0') end--;
    line[at++] = *start++;
    if (start < end) line[at++] = '.';
    while (start < end) line[at++] = *start++;
    line[at++] = 'e';
    line[at++] = '+';
    line[at++] = (char)('0' + exponent / 10);
    line[at++] = (char)('0' + exponent % 10);
    line[at++] = '\n';
    kept_line->pieces[0] = (Text){line, at};
}

// A fault report, formed whole: its first line and, when there is one, its detail line.
static void keep_report(const char* place, const char* head, const char* message, size_t message_count,
                        const char* detail, size_t detail_count) {
    char* text = kept.report;
    size_t at = 0;
    size_t place_count = strlen(place);
    size_t head_count = strlen(head);
    memcpy(text, place, place_count);
    at += place_count;
    memcpy(text + at, head, head_count);
    at += head_count;
    memcpy(text + at, message, message_count);
    at += message_count;
    text[at++] = '\n';
    if (detail_count > REPORT_BUFFER_SIZE - 1 - at) detail_count = REPORT_BUFFER_SIZE - 1 - at;
    memcpy(text + at, detail, detail_count);
    at += detail_count;
    if (detail_count > 0) text[at++] = '\n';
    kept.report_count = at;
}

#define STRINGIFY(x) #x
#define PLACE(line) __FILE__ "(" STRINGIFY(line) ")"
#define CHECK(condition)                                                                                        \
    ((condition) ? true                                                                                         \
                 : (keep_report(PLACE(__LINE__), " runtime assertion: ", #condition, sizeof #condition - 1, "", 0), \
                    false))

static void hex_digits(uint64_t value, int count, WCHAR* into) {
    for (int i = count - 1; i >= 0; i--, value >>= 4) into[i] = L"0123456789abcdef"[value & 15];
}

static SECURITY_ATTRIBUTES not_inherited = {sizeof(SECURITY_ATTRIBUTES), NULL, FALSE};

// The project's locks of one section: the mutex named for the folder and one byte of the build
// file. The read and the write go through the locked file's handle.
typedef struct {
    HANDLE folder;  // NULL when the section goes on without it
    HANDLE file;    // INVALID_HANDLE_VALUE when the section holds no file open
    bool writable;
    bool old_byte;           // 1.1's byte is locked too
    const char* waited_for;  // NULL when the turn was taken
    LONGLONG size;           // the file's size under the lock, or -1
    ULONGLONG granted;       // GetTickCount64 when the file's byte was locked
} Section;

static OVERLAPPED byte_at(long long offset) {
    OVERLAPPED byte = {0};
    byte.Offset = (DWORD)offset;
    byte.OffsetHigh = (DWORD)((unsigned long long)offset >> 32);
    return byte;
}

// The low byte, far past any content a read takes, and 1.1's byte, where it is taken.
static OVERLAPPED low_byte(void) { return byte_at(TAVREL_LOCKED_BYTE_OFFSET); }
static OVERLAPPED old_byte(void) { return byte_at(TAVREL_OLD_LOCKED_BYTE_OFFSET); }

// 0 once locked; else the refusal, and ERROR_LOCK_VIOLATION once the bound is reached.
static DWORD lock_byte(HANDLE file, DWORD flags, OVERLAPPED byte, ULONGLONG* start, DWORD bound_ms) {
    // Overlapped waits for a lock never end under Wine, so a refused try is tried again.
    for (;;) {
        OVERLAPPED place = byte;
        if (LockFileEx(file, flags, 0, 1, 0, &place)) return 0;
        DWORD error = GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_SHARING_VIOLATION) return error;  // no such locks here
        ULONGLONG now = GetTickCount64();
        if (*start == 0) *start = now;
        if (now - *start >= bound_ms) return ERROR_LOCK_VIOLATION;
        Sleep(1);
    }
}

// Whether the locked handle is still the file at the path (a rename may have replaced it
// meanwhile); takes the size on the way.
static bool still_at_path(HANDLE file, LONGLONG* size) {
    BY_HANDLE_FILE_INFORMATION locked, at_path;
    if (!GetFileInformationByHandle(file, &locked)) return true;
    *size = (LONGLONG)((uint64_t)locked.nFileSizeHigh << 32 | locked.nFileSizeLow);
    HANDLE named = CreateFileW(BUILD_PATH, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (named == INVALID_HANDLE_VALUE) return false;
    BOOL known = GetFileInformationByHandle(named, &at_path);
    CloseHandle(named);
    return !known || (locked.dwVolumeSerialNumber == at_path.dwVolumeSerialNumber &&
                      locked.nFileIndexHigh == at_path.nFileIndexHigh && locked.nFileIndexLow == at_path.nFileIndexLow);
}

static void unlock_file(HANDLE file, bool with_old_byte) {
    OVERLAPPED byte = low_byte();
    UnlockFileEx(file, 0, 1, 0, &byte);
    if (with_old_byte) {
        byte = old_byte();
        UnlockFileEx(file, 0, 1, 0, &byte);
    }
}

// The mutex named for the build file's folder; null when there is none to be had. The name
// holds the folder's identity, so every path to it meets here.
static HANDLE folder_mutex(void) {
    HANDLE handle = CreateFileW(BUILD_FOLDER, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE) return NULL;
    BY_HANDLE_FILE_INFORMATION identity;
    BOOL known = GetFileInformationByHandle(handle, &identity);
    CloseHandle(handle);
    if (!known) return NULL;
    static const WCHAR PREFIX[] = L"Local\\tavrel_helper.lock.";
    WCHAR name[] = L"Local\\tavrel_helper.lock.########.################";
    size_t serial_at = sizeof PREFIX / sizeof PREFIX[0] - 1;
    hex_digits(identity.dwVolumeSerialNumber, 8, name + serial_at);
    hex_digits((uint64_t)identity.nFileIndexHigh << 32 | identity.nFileIndexLow, 16, name + serial_at + 9);
    return CreateMutexExW(NULL, name, 0, SYNCHRONIZE);
}

// The folder's mutex and then the file's byte, within `bound_ms` in all; the clock is read
// only once a lock is found taken. Where either cannot exist the section goes on without it.
static Section take_section(DWORD bound_ms) {
    Section section = {NULL, INVALID_HANDLE_VALUE, false, false, NULL, -1, 0};
    ULONGLONG start = 0;
    HANDLE mutex = folder_mutex();
    if (mutex != NULL) {
        DWORD waited = WaitForSingleObject(mutex, 0);
        if (waited == WAIT_TIMEOUT) {
            start = GetTickCount64();
            waited = WaitForSingleObject(mutex, bound_ms);
        }
        if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
            section.folder = mutex;
        } else {
            CloseHandle(mutex);
            if (waited == WAIT_TIMEOUT) {
                section.waited_for = TAVREL_BUILD_FOLDER;
                return section;
            }
        }
    }
    for (;;) {
        // Wine turns an exclusive lock on a handle without write access into a shared one.
        DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;
        HANDLE file = CreateFileW(BUILD_PATH, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &not_inherited, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        section.writable = file != INVALID_HANDLE_VALUE;
        if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
            file = CreateFileW(BUILD_PATH, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &not_inherited,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
            flags = LOCKFILE_FAIL_IMMEDIATELY;
        }
        if (file == INVALID_HANDLE_VALUE) return section;
        DWORD error = lock_byte(file, flags, low_byte(), &start, bound_ms);
        bool low = error == 0, old = false;
        if (low) {
            DWORD old_error = lock_byte(file, flags, old_byte(), &start, bound_ms);
            old = old_error == 0;
            if (old_error == ERROR_LOCK_VIOLATION) error = old_error;
        }
        if (error == 0 && still_at_path(file, &section.size)) {
            section.file = file;
            section.old_byte = old;
            section.granted = GetTickCount64();  // a lock is a lease on a network
            return section;
        }
        if (low) unlock_file(file, old);
        CloseHandle(file);
        if (error == 0) continue;  // the file was replaced while the section waited
        if (error == ERROR_LOCK_VIOLATION) {
            section.waited_for = TAVREL_BUILD_PATH;
            if (section.folder != NULL) {
                ReleaseMutex(section.folder);
                CloseHandle(section.folder);
                section.folder = NULL;
            }
        }
        return section;
    }
}

static void give_back_section(Section* section) {
    if (section->file != INVALID_HANDLE_VALUE) {
        unlock_file(section->file, section->old_byte);
        CloseHandle(section->file);
    }
    if (section->folder != NULL) {
        ReleaseMutex(section->folder);
        CloseHandle(section->folder);
    }
}

// The working directory in UTF-8 into `text` of `capacity` bytes; its length, 0 when it is not
// to be had or does not fit.
static size_t working_directory_into(char* text, size_t capacity) {
    WCHAR wide[DIRECTORY_BUFFER_SIZE];
    DWORD units = GetCurrentDirectoryW(DIRECTORY_BUFFER_SIZE, wide);
    if (units == 0 || units >= DIRECTORY_BUFFER_SIZE) return 0;
    int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, (int)units, text, (int)capacity, NULL, NULL);
    return bytes > 0 ? (size_t)bytes : 0;
}

static void keep_lock_taken(const char* waited_for, int bound_ms) {
    char detail[REPORT_BUFFER_SIZE];
    size_t at = 0;
    static const char WAITED[] = "  waited ";
    memcpy(detail, WAITED, sizeof WAITED - 1);
    at += sizeof WAITED - 1;
    char digits[24];
    char* end = digits + sizeof digits;
    char* start = decimal_digits(bound_ms, end);
    memcpy(detail + at, start, (size_t)(end - start));
    at += (size_t)(end - start);
    static const char FOR[] = " ms for the lock of ";
    memcpy(detail + at, FOR, sizeof FOR - 1);
    at += sizeof FOR - 1;
    memcpy(detail + at, waited_for, strlen(waited_for));
    at += strlen(waited_for);
    memcpy(detail + at, " in ", 4);
    at += 4;
    at += working_directory_into(detail + at, 3 * DIRECTORY_BUFFER_SIZE);
    static const char NOTHING[] = "; nothing was read or written";
    memcpy(detail + at, NOTHING, sizeof NOTHING - 1);
    at += sizeof NOTHING - 1;
    keep_report(PLACE(__LINE__), " runtime assertion: ", "lock.taken", sizeof "lock.taken" - 1, detail, at);
}

// On a handle opened for synchronous access an OVERLAPPED only names the offset; the call
// still returns once done, and leaves the file pointer past what it moved.
static OVERLAPPED at_offset(size_t offset) {
    OVERLAPPED place = {0};
    place.Offset = (DWORD)offset;
    place.OffsetHigh = (DWORD)((uint64_t)offset >> 32);
    return place;
}

// The whole file, at most MAX_CONTENT bytes, through the section's handle when it holds one;
// 0 or the platform's error code.
static DWORD read_whole_file(const Section* section, char** content, size_t* count) {
    *content = NULL;
    *count = 0;
    bool held = section->file != INVALID_HANDLE_VALUE;
    HANDLE file = held ? section->file
                       : CreateFileW(BUILD_PATH, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &not_inherited,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD error = 0;
    LARGE_INTEGER size;
    size.QuadPart = held ? section->size : -1;
    bool sized = (size.QuadPart >= 0 || GetFileSizeEx(file, &size)) && size.QuadPart > 0;
    if (sized && size.QuadPart >= MAX_CONTENT) error = ERROR_FILE_TOO_LARGE;
    size_t capacity = sized ? (size_t)size.QuadPart : 1024;
    char* bytes = error == 0 ? malloc(capacity) : NULL;
    if (error == 0 && bytes == NULL) error = ERROR_NOT_ENOUGH_MEMORY;
    while (error == 0) {
        if (*count == capacity) {
            if (sized) break;
            if (capacity >= (size_t)MAX_CONTENT) {
                error = ERROR_FILE_TOO_LARGE;
                break;
            }
            char* larger = realloc(bytes, capacity * 2);
            if (larger == NULL) {
                error = ERROR_NOT_ENOUGH_MEMORY;
                break;
            }
            bytes = larger;
            capacity *= 2;
        }
        DWORD got = 0;
        OVERLAPPED place = at_offset(*count);
        if (!ReadFile(file, bytes + *count, (DWORD)(capacity - *count), &got, held ? &place : NULL)) {
            DWORD code = GetLastError();
            if (code != ERROR_HANDLE_EOF) error = code;
        }
        if (got == 0) break;
        *count += got;
    }
    if (!held) CloseHandle(file);
    if (error != 0) {
        free(bytes);
        *count = 0;
        return error;
    }
    *content = bytes;
    return 0;
}

static HANDLE open_for_writing(DWORD disposition) {
    return CreateFileW(BUILD_PATH, FILE_GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &not_inherited, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, NULL);
}

// Over the file's start, then cut where the write ended, so that the file never reads empty.
// A file is created only where nothing stands at the path: CREATE_NEW never follows a
// dangling link, and a file another host made between the opens is opened.
static DWORD write_whole_file(const Section* section, const char* bytes, size_t count) {
    bool own = section->file == INVALID_HANDLE_VALUE || !section->writable;
    HANDLE file = section->file;
    if (own) {
        file = open_for_writing(OPEN_EXISTING);
        if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
            file = open_for_writing(CREATE_NEW);
            if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) file = open_for_writing(OPEN_EXISTING);
        }
        if (file == INVALID_HANDLE_VALUE) return GetLastError();
    }
    DWORD error = 0;
    DWORD written = 0;
    OVERLAPPED place = at_offset(0);
    if (!WriteFile(file, bytes, (DWORD)count, &written, own ? NULL : &place)) error = GetLastError();
    else if (written != count) error = ERROR_WRITE_FAULT;
    if (error == 0 && !SetEndOfFile(file)) {
        DWORD code = GetLastError();
        if (code != ERROR_INVALID_FUNCTION && code != ERROR_INVALID_PARAMETER) error = code;
    }
    if (error == 0 && !FlushFileBuffers(file)) {
        DWORD code = GetLastError();
        if (code != ERROR_INVALID_FUNCTION && code != ERROR_INVALID_PARAMETER) error = code;
    }
    if (!own) return error;
    DWORD closed = CloseHandle(file) ? 0 : GetLastError();
    return error != 0 ? error : closed;
}

// Sign, digits and "_" anywhere; the magnitude at most 2^53, so that a double counts it.
static bool parse_build_number(const char* text, size_t count, int64_t* value) {
    size_t at = count > 1 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    bool negative = at == 1 && text[0] == '-';
    uint64_t magnitude = 0;
    bool seen_digit = false;
    for (; at < count; at++) {
        if (text[at] == '_') continue;
        if (text[at] < '0' || text[at] > '9') return false;
        magnitude = magnitude * 10 + (uint64_t)(text[at] - '0');
        if (magnitude > (uint64_t)TAVREL_LARGEST_EXACT_INTEGER) return false;
        seen_digit = true;
    }
    *value = negative ? -(int64_t)magnitude : (int64_t)magnitude;
    return seen_digit;
}

// The working directory in UTF-8, kept for the section's lines: on the stack's kept buffers,
// or beyond DIRECTORY_BUFFER_SIZE units on the heap.
static void keep_working_directory(void) {
    WCHAR wide_buffer[DIRECTORY_BUFFER_SIZE];
    WCHAR* wide = wide_buffer;
    char* text = kept.directories[kept.directory_count++];
    Kept_Line* kept_line = keep_line();
    Text* line = kept_line->pieces;
    kept_line->piece_count = 2;
    line[0] = (Text){text, 0};
    line[1] = (Text){"nil", 3};
    DWORD units = GetCurrentDirectoryW(DIRECTORY_BUFFER_SIZE, wide);
    if (units >= DIRECTORY_BUFFER_SIZE) {
        DWORD capacity = units;
        wide = malloc(capacity * sizeof(WCHAR));
        text = malloc(3 * (size_t)capacity);
        kept_line->owned = text;
        if (wide == NULL || text == NULL) {
            line[1] = (Text){"Out_Of_Memory", 13};
            units = 0;
        } else if ((units = GetCurrentDirectoryW(capacity, wide)) >= capacity) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);  // moved to a longer directory meanwhile
            units = 0;
        }
    }
    if (units == 0 && line[1].count == 3) {
        char* end = kept_line->text + sizeof kept_line->text;
        line[1].bytes = decimal_digits(GetLastError(), end);
        line[1].count = (size_t)(end - line[1].bytes);
    }
    if (units != 0) {
        int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, (int)units + 1, text,
                                        (int)(3 * units + 3), NULL, NULL);
        line[0] = (Text){text, bytes > 0 ? (size_t)bytes - 1 : 0};
    }
    if (wide != wide_buffer) free(wide);
}

static bool read_build_number(const Section* section) {
    keep_working_directory();
    char* content;
    size_t count;
    DWORD error = read_whole_file(section, &content, &count);
    if (!CHECK(error == 0)) return false;
    Kept_Line* line = keep_line();
    line->piece_count = 1;
    line->pieces[0] = (Text){content, count};
    line->owned = content;
    const char* dollar = count > 0 ? memchr(content, '$', count) : NULL;
    if (dollar == NULL) {
        static const char BOUNDS[] = "0:-1 is out of range 0..<";
        char bounds[48];
        char* end = bounds + sizeof bounds;
        char* start = decimal_digits((int64_t)count, end) - (sizeof BOUNDS - 1);
        memcpy(start, BOUNDS, sizeof BOUNDS - 1);
        keep_report(PLACE(__LINE__), " Invalid slice indices ", start, (size_t)(end - start), "", 0);
        return false;
    }
    int64_t value = 0;
    bool ok = parse_build_number(content, (size_t)(dollar - content), &value);
    if (!CHECK(ok)) return false;
    build_number = (double)value;
    return true;
}

static bool raise_build_number(Section* section) {
    if (!CHECK(build_number < LARGEST_EXACT_INTEGER)) return false;
    build_number += 1.0;
    char build_str[24];
    char* end = build_str + sizeof build_str;
    *--end = '$';
    char* start = decimal_digits((int64_t)build_number, end);
    if (!CHECK(section->file == INVALID_HANDLE_VALUE || GetTickCount64() - section->granted <= TAVREL_LEASE_MS))
        return false;
    bool written = CHECK(write_whole_file(section, start, (size_t)(end + 1 - start)) == 0);
    section->size = written ? (end + 1 - start) : -1;  // what the next read under the lock finds
    return written;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_DETACH && std_out_duplicated) CloseHandle(std_out);
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    // Its own duplicate of standard output, as the library keeps one; the process's pseudo
    // handle without the call.
    HANDLE process = (HANDLE)(intptr_t)-1;
    std_out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE duplicate = NULL;
    if (std_out != NULL && std_out != INVALID_HANDLE_VALUE &&
        DuplicateHandle(process, std_out, process, &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        std_out = duplicate;
        std_out_duplicated = true;
    }
    AcquireSRWLockExclusive(&call_lock);
    Section section = take_section(TAVREL_LOAD_LOCK_BOUND_MS);
    if (section.waited_for != NULL) {
        keep_lock_taken(section.waited_for, TAVREL_LOAD_LOCK_BOUND_MS);
    } else if (read_build_number(&section)) {
        keep_number(build_number);
        if (raise_build_number(&section) && read_build_number(&section)) keep_number(build_number);
    }
    give_back_section(&section);
    print_kept();
    ReleaseSRWLockExclusive(&call_lock);
    return TRUE;
}

EXPORT double get_build_number(void) {
    AcquireSRWLockExclusive(&call_lock);
    Section section = take_section(TAVREL_CALL_LOCK_BOUND_MS);
    double number = __builtin_nan("");
    if (section.waited_for != NULL)
        keep_lock_taken(section.waited_for, TAVREL_CALL_LOCK_BOUND_MS);
    else if (read_build_number(&section))
        number = build_number;
    give_back_section(&section);
    print_kept();
    ReleaseSRWLockExclusive(&call_lock);
    return number;
}

EXPORT void increase_build_number(void) {
    AcquireSRWLockExclusive(&call_lock);
    Section section = take_section(TAVREL_CALL_LOCK_BOUND_MS);
    if (section.waited_for != NULL)
        keep_lock_taken(section.waited_for, TAVREL_CALL_LOCK_BOUND_MS);
    else
        raise_build_number(&section);
    give_back_section(&section);
    print_kept();
    ReleaseSRWLockExclusive(&call_lock);
}

// The least a locked get can do, for the cost of a get that a host makes every frame: the
// directory line, a named mutex of the folder named from its path (no question for the
// folder's identity), the file opened, one byte locked, one read and the content line.
EXPORT double minimal_locked_get(void) {
    AcquireSRWLockExclusive(&call_lock);
    WCHAR full[DIRECTORY_BUFFER_SIZE];
    DWORD units = GetFullPathNameW(BUILD_FOLDER, DIRECTORY_BUFFER_SIZE, full, NULL);
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (DWORD i = 0; i < units && i < DIRECTORY_BUFFER_SIZE; i++) hash = (hash ^ (uint16_t)full[i]) * 0x100000001b3ULL;
    WCHAR name[] = L"Local\\tavrel_minimal.path.################";
    hex_digits(hash, 16, name + sizeof name / sizeof name[0] - 17);
    HANDLE mutex = CreateMutexExW(NULL, name, 0, SYNCHRONIZE);
    double number = __builtin_nan("");
    DWORD waited = mutex != NULL ? WaitForSingleObject(mutex, TAVREL_CALL_LOCK_BOUND_MS) : WAIT_FAILED;
    Section section = {NULL, INVALID_HANDLE_VALUE, false, false, NULL, -1, 0};
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        section.file = CreateFileW(BUILD_PATH, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &not_inherited, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        ULONGLONG start = 0;
        if (section.file != INVALID_HANDLE_VALUE &&
            lock_byte(section.file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, low_byte(), &start,
                      TAVREL_CALL_LOCK_BOUND_MS) == 0) {
            keep_working_directory();
            char* content = malloc(64);
            DWORD got = 0;
            OVERLAPPED place = at_offset(0);
            if (content != NULL && ReadFile(section.file, content, 64, &got, &place)) {
                Kept_Line* line = keep_line();
                line->piece_count = 1;
                line->pieces[0] = (Text){content, got};
                line->owned = content;
                const char* dollar = got > 0 ? memchr(content, '$', got) : NULL;
                int64_t value = 0;
                if (dollar != NULL && parse_build_number(content, (size_t)(dollar - content), &value))
                    number = build_number = (double)value;
            } else {
                free(content);
            }
            unlock_file(section.file, false);
        }
        if (section.file != INVALID_HANDLE_VALUE) CloseHandle(section.file);
        ReleaseMutex(mutex);
    }
    if (mutex != NULL) CloseHandle(mutex);
    print_kept();
    ReleaseSRWLockExclusive(&call_lock);
    return number;
}
