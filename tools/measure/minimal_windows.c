// The library's whole behaviour written straight on the Windows API, in C, linked with the same
// mingw runtime as tavrel_helper.dll: the six lines, the file's read and write, the fault
// reports and the folder lock. It is the yardstick for what a load may cost; no host should
// ship it.
#include <windows.h>

#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __declspec(dllexport)

static const WCHAR BUILD_PATH[] = L"" TAVREL_BUILD_PATH;
static const WCHAR BUILD_FOLDER[] = L"" TAVREL_BUILD_FOLDER;  // locked for each call
static const double LARGEST_EXACT_INTEGER = 9007199254740992.0;  // 2^53
static const LONGLONG MAX_CONTENT = (LONGLONG)64 << 20;
enum { LINE_BUFFER_SIZE = 1024, DIRECTORY_BUFFER_SIZE = 1024, REPORT_BUFFER_SIZE = 4096 };

static double build_number;
static SRWLOCK call_lock = SRWLOCK_INIT;
static HANDLE std_out;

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

// The console's number text form of a build number and the line feed: plain digits below a
// magnitude of one million, formed in place; from there the digits without trailing zeros
// as d.ddde+XX.
static void print_number(double number) {
    char digits[24];
    char* end = digits + sizeof digits;
    *--end = '\n';
    char* start = decimal_digits((int64_t)number, end);
    if (number > -1e6 && number < 1e6) {
        write_all(std_out, start, (size_t)(end + 1 - start));
        return;
    }
    char line[32];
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
    write_all(std_out, line, at);
}

// A fault report, formed whole and written in one write so that reports never tear.
static void report(const char* place, const char* message_head, const char* message, size_t message_count) {
    char text[REPORT_BUFFER_SIZE];
    size_t place_count = strlen(place);
    size_t head_count = strlen(message_head);
    memcpy(text, place, place_count);
    memcpy(text + place_count, message_head, head_count);
    memcpy(text + place_count + head_count, message, message_count);
    size_t at = place_count + head_count + message_count;
    text[at++] = '\n';
    write_all(GetStdHandle(STD_ERROR_HANDLE), text, at);
}

#define STRINGIFY(x) #x
#define PLACE(line) __FILE__ "(" STRINGIFY(line) ")"
#define CHECK(condition) \
    ((condition) ? true : (report(PLACE(__LINE__), " runtime assertion: ", #condition, sizeof #condition - 1), false))

static void hex_digits(uint64_t value, int count, WCHAR* into) {
    for (int i = count - 1; i >= 0; i--, value >>= 4) into[i] = L"0123456789abcdef"[value & 15];
}

// The mutex named for the build file's folder, taken within `bound_ms`; null when the call
// goes on without it. The name holds the folder's identity, so every path to it meets here.
static HANDLE lock_folder(DWORD bound_ms) {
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
    HANDLE mutex = CreateMutexExW(NULL, name, 0, SYNCHRONIZE);
    if (mutex == NULL) return NULL;
    DWORD waited = WaitForSingleObject(mutex, bound_ms);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return mutex;
    CloseHandle(mutex);
    return NULL;
}

static void unlock_folder(HANDLE mutex) {
    if (mutex == NULL) return;
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

static SECURITY_ATTRIBUTES not_inherited = {sizeof(SECURITY_ATTRIBUTES), NULL, FALSE};

// The whole file, at most MAX_CONTENT bytes; 0 or the platform's error code.
static DWORD read_whole_file(char** content, size_t* count) {
    *content = NULL;
    *count = 0;
    HANDLE file = CreateFileW(BUILD_PATH, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &not_inherited,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD error = 0;
    LARGE_INTEGER size;
    bool sized = GetFileSizeEx(file, &size) && size.QuadPart > 0;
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
        if (!ReadFile(file, bytes + *count, (DWORD)(capacity - *count), &got, NULL)) error = GetLastError();
        if (got == 0) break;
        *count += got;
    }
    CloseHandle(file);
    if (error != 0) {
        free(bytes);
        *count = 0;
        return error;
    }
    *content = bytes;
    return 0;
}

static DWORD write_whole_file(const char* bytes, size_t count) {
    HANDLE file = CreateFileW(BUILD_PATH, FILE_GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &not_inherited,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD error = 0;
    DWORD written = 0;
    if (!WriteFile(file, bytes, (DWORD)count, &written, NULL)) error = GetLastError();
    else if (written != count) error = ERROR_WRITE_FAULT;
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
        if (magnitude > (uint64_t)1 << 53) return false;
        seen_digit = true;
    }
    *value = negative ? -(int64_t)magnitude : (int64_t)magnitude;
    return seen_digit;
}

// The working directory in UTF-8 on the stack, or beyond DIRECTORY_BUFFER_SIZE units on the heap.
static void print_working_directory(void) {
    WCHAR wide_buffer[DIRECTORY_BUFFER_SIZE];
    char text_buffer[3 * DIRECTORY_BUFFER_SIZE];
    WCHAR* wide = wide_buffer;
    char* text = text_buffer;
    Text line[2] = {{text, 0}, {"nil", 3}};
    char code[24];
    DWORD units = GetCurrentDirectoryW(DIRECTORY_BUFFER_SIZE, wide);
    if (units >= DIRECTORY_BUFFER_SIZE) {
        DWORD capacity = units;
        wide = malloc(capacity * sizeof(WCHAR));
        text = malloc(3 * (size_t)capacity);
        if (wide == NULL || text == NULL) {
            line[1] = (Text){"Out_Of_Memory", 13};
            units = 0;
        } else if ((units = GetCurrentDirectoryW(capacity, wide)) >= capacity) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);  // moved to a longer directory meanwhile
            units = 0;
        }
    }
    if (units == 0 && line[1].count == 3) {
        char* end = code + sizeof code;
        line[1].bytes = decimal_digits(GetLastError(), end);
        line[1].count = (size_t)(end - line[1].bytes);
    }
    if (units != 0) {
        int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, (int)units + 1, text,
                                        (int)(3 * units + 3), NULL, NULL);
        line[0] = (Text){text, bytes > 0 ? (size_t)bytes - 1 : 0};
    }
    print_line(line, 2);
    if (wide != wide_buffer) free(wide);
    if (text != text_buffer) free(text);
}

static bool read_build_number(void) {
    print_working_directory();
    char* content;
    size_t count;
    DWORD error = read_whole_file(&content, &count);
    if (!CHECK(error == 0)) return false;
    Text shown = {content, count};
    print_line(&shown, 1);
    const char* dollar = count > 0 ? memchr(content, '$', count) : NULL;
    if (dollar == NULL) {
        static const char BOUNDS[] = "0:-1 is out of range 0..<";
        char bounds[48];
        char* end = bounds + sizeof bounds;
        char* start = decimal_digits((int64_t)count, end) - (sizeof BOUNDS - 1);
        memcpy(start, BOUNDS, sizeof BOUNDS - 1);
        report(PLACE(__LINE__), " Invalid slice indices ", start, (size_t)(end - start));
        free(content);
        return false;
    }
    int64_t value = 0;
    bool ok = parse_build_number(content, (size_t)(dollar - content), &value);
    free(content);
    if (!CHECK(ok)) return false;
    build_number = (double)value;
    return true;
}

static bool raise_build_number(void) {
    if (!CHECK(build_number < LARGEST_EXACT_INTEGER)) return false;
    build_number += 1.0;
    char build_str[24];
    char* end = build_str + sizeof build_str;
    *--end = '$';
    char* start = decimal_digits((int64_t)build_number, end);
    return CHECK(write_whole_file(start, (size_t)(end + 1 - start)) == 0);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    std_out = GetStdHandle(STD_OUTPUT_HANDLE);
    AcquireSRWLockExclusive(&call_lock);
    HANDLE folder = lock_folder(2000);
    if (read_build_number()) {
        print_number(build_number);
        if (raise_build_number() && read_build_number()) print_number(build_number);
    }
    unlock_folder(folder);
    ReleaseSRWLockExclusive(&call_lock);
    return TRUE;
}

EXPORT double get_build_number(void) {
    AcquireSRWLockExclusive(&call_lock);
    HANDLE folder = lock_folder(10000);
    double number = read_build_number() ? build_number : __builtin_nan("");
    unlock_folder(folder);
    ReleaseSRWLockExclusive(&call_lock);
    return number;
}

EXPORT void increase_build_number(void) {
    AcquireSRWLockExclusive(&call_lock);
    HANDLE folder = lock_folder(10000);
    raise_build_number();
    unlock_folder(folder);
    ReleaseSRWLockExclusive(&call_lock);
}
