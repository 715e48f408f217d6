// The exports and their checks. A failed check writes its report and ends the call; the
// host goes on, and get_build_number gives NaN so that a failure never looks like a number.
#include "store/helper.h"

#include <limits>
#include <string_view>

#include "os/build_lock.h"
#include "os/file_access.h"
#include "os/host_errors.h"
#include "os/system_text.h"
#include "os/working_directory.h"
#include "store/output.h"
#include "text/decimal.h"
#include "text/fault_report.h"
#include "text/number_text.h"

namespace tavrel {

double build_number = 0.0;

namespace {

// Up to 2^53 a double counts every integer exactly. A number read beyond it would change on
// the way in, and one raised from it could not move.
constexpr double LARGEST_EXACT_INTEGER = 9007199254740992.0;
constexpr int64_t LARGEST_EXACT_VALUE = int64_t{1} << 53;

constexpr bool counts_exactly(int64_t value) noexcept {
    return -LARGEST_EXACT_VALUE <= value && value <= LARGEST_EXACT_VALUE;
}

// The details of a failed check, for the person who reads the report (arrays: no relocation).
constexpr char NO_DOLLAR[] = "the content holds no \"$\"; the file holds the number and then \"$\", as in 42$";
constexpr char NOT_A_NUMBER[] =
    "the text before the first \"$\" must be a whole number from -9007199254740992 to 9007199254740992 in "
    "decimal digits, with an optional sign and \"_\" separators";
constexpr char CANNOT_RAISE[] =
    "the number cannot be raised exactly: past 9007199254740992 (2^53) a double no longer counts every "
    "whole number";

// Whether this process knows the number that the file holds, which an increase needs before it
// writes over it: learned from a read or a write that succeeded, unknown from the load until
// then, and again after a read that failed or a get that was refused its turn.
enum class Knowledge : uint8_t { Not_Since_Load, Learned, Read_Failed, Get_Refused, Lock_Lost };

Knowledge knowledge = Knowledge::Not_Since_Load;

// What one section shows, kept until the project's locks are given back, so that a host whose
// output blocks (a full pipe, a stopped terminal) holds up no other host. A section prints at
// most a load's six lines, from two reads, and ends at its first failed check.
enum class Kept_Kind : uint8_t { Directory, Content, Number };

struct Kept_Line {
    Kept_Kind kind;
    int read;       // which read's directory or content
    double number;  // for a Number line
};

constexpr int MOST_READS = 2;
constexpr int MOST_KEPT_LINES = 3 * MOST_READS;

struct Section {
    Build_Lock lock;
    Kept_Line lines[MOST_KEPT_LINES];
    int line_count;
    Working_Directory directories[MOST_READS];
    Error directory_errors[MOST_READS];
    Byte_Buffer contents[MOST_READS];  // each read's content, kept once until printed
    bool contents_read[MOST_READS];    // the read gave the file's whole content
    int read_count;
    Write_Outcome write;
    Lines shown;  // Quiet: the kept lines are dropped at the end
    Report_Text report;  // empty while no check has failed
};

// One section runs at a time, under the process-wide lock; static storage keeps its few KiB
// off the host thread's stack.
constinit Section section{};

void keep_line(Kept_Kind kind, int read, double number) noexcept {
    if (section.line_count < MOST_KEPT_LINES) section.lines[section.line_count++] = {kind, read, number};
}

// The system's words and its code, or the name of an Error that has no code.
void append_error(Report_Text& detail, Error error) noexcept {
    if (error.kind != Error_Kind::Platform) {
        write_report_piece(detail, error_name(error));
        return;
    }
    System_Text words = system_text(error.code);
    write_report_piece(detail, {words.bytes, words.length});
    write_report_piece(detail, words.length == 0 ? "error " : " (error ");
    write_decimal_piece(detail, error.code);
    if (words.length != 0) write_report_piece(detail, ")");
}

void append_working_directory(Report_Text& detail) noexcept {
    Working_Directory directory;
    Error directory_error = query_working_directory(directory);
    if (!directory.text.empty()) {
        write_report_piece(detail, directory.text);
    } else {
        write_report_piece(detail, "a working directory that cannot be named [");
        append_error(detail, directory_error);
        write_report_piece(detail, "]");
    }
    release_working_directory(directory);
}

// Where the path led and what the system said, for the file and for its folder: a missing
// folder and a missing file give the same error on some platforms.
Report_Text file_detail(std::string_view doing, Error error) noexcept {
    Report_Text detail;  // not value-initialised: only its first `length` bytes are read
    detail.length = 0;
    write_report_piece(detail, doing);
    write_report_piece(detail, BUILD_PATH);
    write_report_piece(detail, " in ");
    append_working_directory(detail);
    write_report_piece(detail, ": ");
    append_error(detail, error);
    write_report_piece(detail, "; the folder ");
    write_report_piece(detail, BUILD_FOLDER.path);
    if (section.lock.folder_error == nil) {
        write_report_piece(detail, " exists");
    } else {
        write_report_piece(detail, ": ");
        append_error(detail, section.lock.folder_error);
    }
    return detail;
}

// The number a content holds before its first "$", as a read takes it.
Parse_Result number_in(std::string_view content) noexcept {
    int64_t end = find_byte(content, '$');
    if (end < 0) return {0, false};
    Parse_Result number = parse_decimal_integer({content.data(), static_cast<size_t>(end)});
    number.ok = number.ok && counts_exactly(number.value);
    return number;
}

// What the file holds now, read back through the section's hold: a report after a write says
// only what the file shows, not what the system took.
struct File_Now {
    Error error;
    Parse_Result number;
};

// Reads go through the file the section holds, and never open the path again: only what is no
// regular file (a FIFO, a device) is read at the path, and what could not be opened at the
// lock reads as the error it gave then.
Read_Result read_section_file() noexcept {
    const Build_Lock& lock = section.lock;
    if (lock.file_state == File_State::Held || lock.file_state == File_State::Not_Regular)
        return read_whole_file(BUILD_PATH, lock.file);
    return {EMPTY_BUFFER, lock.file_error};
}

File_Now read_file_now() noexcept {
    Read_Result now = read_section_file();
    File_Now file{now.error, {0, false}};
    if (now.error == nil) file.number = number_in(bytes_of(now.content));
    release_bytes(now.content);
    return file;
}

void append_file_now(Report_Text& detail, const File_Now& file) noexcept {
    if (file.error != nil) {
        write_report_piece(detail, "; reading the file back failed: ");
        append_error(detail, file.error);
    } else if (!file.number.ok) {
        write_report_piece(detail, "; the file reads as no number");
    } else {
        write_report_piece(detail, "; the file reads as ");
        write_decimal_piece(detail, file.number.value);
    }
}

// What a failed write left in the file, as the read-back after it found it: a report says
// "nothing was written" only where the file was read back with its old text. The new text
// goes over the start of the old one and the file is cut after it, so until the cut the file
// holds either its old number or the new one followed by the old tail, which a read ignores
// after the first "$"; a file left with neither has had the old bytes written back.
std::string_view what_landed(const Write_Outcome& write, std::string_view build_str, Report_Text& detail) noexcept {
    switch (write.found) {
        case Found::Old:
            if (write.put_back) return " landed in part, and the old bytes were written back over it";
            if (write.step != Write_Step::Write) {
                write_report_piece(detail, "the system took ");
                write_report_piece(detail, build_str);
                return ", but the file does not show it";
            }
            return write.created ? "nothing was written, and the new file is empty"
                                 : "nothing was written, and the file holds what it held before";
        case Found::New:
            write_report_piece(detail, build_str);
            return write.step == Write_Step::Write  ? " was written whole, though the system said it failed"
                   : write.step == Write_Step::Cut  ? " was written, but an old tail may follow it"
                   : write.step == Write_Step::Sync ? " was written but may not have reached the disk"
                                                    : " was written whole before the close";
        case Found::Neither:
            if (write.cut_short)
                return " landed in part, and the old bytes could not be written back over it, so the file was cut "
                       "before its \"$\" rather than left to read as a number it never held";
            return write.put_back ? " landed in part, and the old bytes could not be written back over it"
                                  : " landed in part, and the old text was not known to be written back";
        case Found::Unreadable:
        case Found::Not_Read:
            break;
    }
    return "the file could not be read back to see what the write left";
}

Report_Text write_detail(Error error, std::string_view build_str) noexcept {
    const Write_Outcome& write = section.write;
    std::string_view doing = write.step == Write_Step::Cut     ? "cutting "
                             : write.step == Write_Step::Sync  ? "syncing "
                             : write.step == Write_Step::Close ? "closing "
                                                               : "writing ";
    Report_Text detail = file_detail(doing, error);
    if (write.step == Write_Step::Open || write.step == Write_Step::Done) return detail;
    write_report_piece(detail, "; ");
    bool in_part = (write.found == Found::Old && write.put_back) || write.found == Found::Neither;
    if (in_part) write_report_piece(detail, build_str);
    std::string_view landed = what_landed(write, build_str, detail);
    write_report_piece(detail, landed);
    bool untouched = write.found == Found::Old && !write.put_back && write.step == Write_Step::Write;
    if (!untouched) append_file_now(detail, read_file_now());
    return detail;
}

// A wait that ran this far past its bound was not spent in pauses of ours: a lock call, an
// open or a stat of the file system did not come back. Short of it, the wait ended at its
// bound, give or take the last pause's slice and the scheduler, and says the bound.
constexpr int64_t STALL_MS = 500;

void append_wait(Report_Text& detail, const Build_Lock& lock) noexcept {
    int64_t waited_ms = lock.waited_us / 1000;
    bool stalled = waited_ms > lock.bound_ms + STALL_MS;
    write_report_piece(detail, "waited ");
    write_decimal_piece(detail, stalled ? waited_ms : lock.bound_ms);
    write_report_piece(detail, " ms");
    if (stalled) {
        write_report_piece(detail, " (the bound is ");
        write_decimal_piece(detail, lock.bound_ms);
        write_report_piece(detail, " ms: the file system itself stalled)");
    }
}

Report_Text wait_detail(const Build_Lock& lock) noexcept {
    Report_Text detail;
    detail.length = 0;
    if (lock.waited_for == Waited_For::No_Lock) {
        write_report_piece(detail, "locking ");
        write_report_piece(detail, BUILD_PATH);
        write_report_piece(detail, " in ");
        append_working_directory(detail);
        write_report_piece(detail, ": ");
        append_error(detail, lock.refusal);
        write_report_piece(detail, "; the system refused every kind of byte-range lock on the file, without which "
                                   "another host could come between a read and its write, so nothing was read or written");
        return detail;
    }
    if (lock.waited_for == Waited_For::No_Identity) {
        append_wait(detail, lock);
        write_report_piece(detail, " to learn whether ");
        write_report_piece(detail, BUILD_PATH);
        write_report_piece(detail, " in ");
        append_working_directory(detail);
        write_report_piece(detail, " is still the file it locked: ");
        append_error(detail, lock.refusal);
        write_report_piece(detail, "; nothing was read or written");
        return detail;
    }
    append_wait(detail, lock);
    write_report_piece(detail, " for the lock of ");
    write_report_piece(detail, lock.waited_for == Waited_For::File ? std::string_view(BUILD_PATH) : BUILD_FOLDER.path);
    write_report_piece(detail, lock.waited_for == Waited_For::Process ? " behind another call of this process in " : " in ");
    append_working_directory(detail);
    write_report_piece(detail, "; nothing was read or written");
    return detail;
}

// A lock held past its lease, or a file that changed under it: another host may have been
// given the lock meanwhile and written.
Report_Text lost_lock_detail(bool changed, int64_t age_ms) noexcept {
    Report_Text detail;
    detail.length = 0;
    write_report_piece(detail, changed ? "" : "held the lock of ");
    write_report_piece(detail, BUILD_PATH);
    write_report_piece(detail, " in ");
    append_working_directory(detail);
    if (changed) {
        write_report_piece(detail, " no longer holds the text that this call read under its lock");
    } else {
        write_report_piece(detail, " for ");
        write_decimal_piece(detail, age_ms);
        write_report_piece(detail, " ms before its write, past the ");
        write_decimal_piece(detail, LEASE_MS);
        write_report_piece(detail, " ms that a lock is trusted for");
    }
    write_report_piece(detail, ": the lock may have been lost (a network file system gives the lock of a holder "
                               "that went silent to another), so nothing was written");
    return detail;
}

bool take_number(const Read_Result& read) noexcept {
    Report_Text& report = section.report;
    Error error = read.error;
    if (!TAVREL_CHECK_BECAUSE(report, error == nil, text_of_report(file_detail("reading ", error)))) return false;
    std::string_view content = bytes_of(read.content);
    keep_line(Kept_Kind::Content, section.read_count - 1, 0.0);
    int64_t end = find_byte(content, '$');
    if (!check_slice_end(report, TAVREL_HERE, end, static_cast<int64_t>(content.size()), NO_DOLLAR)) return false;
    Parse_Result number = parse_decimal_integer({content.data(), static_cast<size_t>(end)});
    bool ok = number.ok && counts_exactly(number.value);
    if (!TAVREL_CHECK_BECAUSE(report, ok, NOT_A_NUMBER)) return false;
    build_number = static_cast<double>(number.value);
    return true;
}

// The file that the section's write goes to: the one it holds, or one it creates through the
// locked folder where none stood at the path; never the path opened again. What could not be
// opened for writing at the lock fails as it did then.
Error file_to_write(Write_Outcome& outcome) noexcept {
    Build_Lock& lock = section.lock;
    outcome = {Write_Step::Open, 0, false, false, false, Found::Not_Read};
    if (lock.file_state == File_State::Missing) {
        Error created = create_build_file(lock, BUILD_PATH);
        outcome.created = created == nil;
        return created;
    }
    if (lock.file_state == File_State::Unopened || (lock.file_state == File_State::Held && !lock.file.writable))
        return lock.file_error;
    return nil;
}

// The section's write, under the name that its check shows: over what the section's last read
// found, where it read, so that a failed write can put the old bytes back.
Error write_whole_file(const char* path, std::string_view bytes) noexcept {
    Write_Outcome& outcome = section.write;
    Error error = file_to_write(outcome);
    if (error != nil) return error;
    bool created = outcome.created;
    int last = section.read_count - 1;
    Old_Content old = created ? Old_Content{{}, 0, true}
                      : last >= 0 && section.contents_read[last]
                          ? Old_Content{bytes_of(section.contents[last]), static_cast<int64_t>(section.contents[last].length), true}
                          : OLD_CONTENT_UNKNOWN;
    error = tavrel::write_whole_file(path, bytes, old, section.lock.file, outcome);
    outcome.created = created;
    return error;
}

// Whether the file still holds what the section's last read found, read again just before the
// write: on a network file system a lock can be taken away unseen, and another machine's
// write shows here first. A section that did not read has nothing to compare.
bool unchanged_since_read() noexcept {
    int last = section.read_count - 1;
    if (section.lock.file_state != File_State::Held || last < 0 || !section.contents_read[last]) return true;
    return still_holds(section.lock.file, bytes_of(section.contents[last]));
}

int64_t age_of_lock() noexcept {
    return section.lock.file_state == File_State::Held ? lock_age_ms(section.lock) : 0;
}

void print_kept_lines() noexcept {
    for (int i = 0; i < section.line_count; ++i) {
        const Kept_Line& line = section.lines[i];
        switch (line.kind) {
            case Kept_Kind::Directory: {
                Working_Directory& directory = section.directories[line.read];
                print_line({text_value(directory.text), error_value(section.directory_errors[line.read])});
                break;
            }
            case Kept_Kind::Content:
                print_line({text_value(bytes_of(section.contents[line.read]))});
                break;
            case Kept_Kind::Number:
                print_line({number_value(line.number)});
                break;
        }
    }
    for (int read = 0; read < section.read_count; ++read) {
        release_working_directory(section.directories[read]);
        release_bytes(section.contents[read]);
    }
    section.line_count = 0;
    section.read_count = 0;
}

// The section's record, for a call that holds the process-wide lock.
Report_Text& open_section(const Build_Lock& lock, Lines lines) noexcept {
    section.lock = lock;
    section.shown = lines;
    section.line_count = 0;
    section.read_count = 0;
    section.report.length = 0;
    return section.report;
}

Report_Text nested_detail() noexcept {
    Report_Text detail;
    detail.length = 0;
    write_report_piece(detail,
                       "this thread is already inside a call of the library (from a signal handler, say), in ");
    append_working_directory(detail);
    write_report_piece(detail, "; nothing was read or written");
    return detail;
}

}  // namespace

// A call refused the process-wide lock forms and sends its report at once, in a record of its
// own: the section record is the holder's, and for a nested call the very call it interrupted.
Turn begin_section(int32_t bound_ms, Lines lines) noexcept {
    Build_Lock lock = take_build_lock(BUILD_FOLDER.path, BUILD_PATH, bound_ms);
    Turn turn{false, lock.holds_process_lock};
    Report_Text alone;
    alone.length = 0;
    Report_Text& report = turn.holds_process_lock ? open_section(lock, lines) : alone;
    bool nested = lock.waited_for == Waited_For::This_Thread;
    turn.given = TAVREL_CHECK_BECAUSE(report, lock.taken, text_of_report(nested ? nested_detail() : wait_detail(lock)));
    if (!turn.holds_process_lock) send_report(report);
    return turn;
}

// Lines go out once no other host waits on this one, but still in this process's turn.
void end_section(Turn turn) noexcept {
    if (!turn.holds_process_lock) return;
    give_back_project_locks(section.lock);
    if (section.shown == Lines::Quiet) section.line_count = 0;
    print_kept_lines();
    if (section.report.length != 0) send_report(section.report);
    give_back_build_lock(section.lock);
}

namespace {

// Something stands at the build file's path for an increase to write over: a file that holds
// data, or one that could not be opened, whose content cannot be told.
bool file_exists() noexcept {
    return section.lock.file_state == File_State::Held || section.lock.file_state == File_State::Unopened;
}

// Why an increase kept the file: it never learned the number there, and would have written
// over it from whatever it remembers.
Report_Text kept_detail() noexcept {
    Report_Text detail;
    detail.length = 0;
    write_report_piece(detail, "kept ");
    write_report_piece(detail, BUILD_PATH);
    write_report_piece(detail, " in ");
    append_working_directory(detail);
    File_Now now = read_file_now();
    if (now.error != nil) {
        write_report_piece(detail, ", which cannot be read (");
        append_error(detail, now.error);
        write_report_piece(detail, ")");
    } else if (now.number.ok) {
        write_report_piece(detail, ", which reads as ");
        write_decimal_piece(detail, now.number.value);
    } else {
        write_report_piece(detail, ", which reads as no number");
    }
    write_report_piece(detail, knowledge == Knowledge::Read_Failed   ? ": the last read of this process failed"
                               : knowledge == Knowledge::Get_Refused ? ": the last get of this process was refused its turn"
                               : knowledge == Knowledge::Lock_Lost   ? ": the last write of this process may have lost its lock"
                                                                     : ": no read or write of this process has succeeded since the load");
    write_report_piece(detail, ", and an increase writes only over a number it has learned; a get that succeeds lets "
                               "increases go on");
    return detail;
}

}  // namespace

bool read_build_number() noexcept {
    if (section.read_count == MOST_READS) return false;  // a section reads at most twice
    int read = section.read_count++;
    section.directory_errors[read] = query_working_directory(section.directories[read]);
    keep_line(Kept_Kind::Directory, read, 0.0);
    Read_Result result = read_section_file();
    section.contents[read] = result.content;
    section.contents_read[read] = result.error == nil;
    bool taken = take_number(result);
    knowledge = taken ? Knowledge::Learned : Knowledge::Read_Failed;
    return taken;
}

// build_number is always an integer a double counts exactly, so its file text is its plain
// digits; the number text form's exponent notation from 1e6 on could not be read back. An
// increase that has not learned the file's number refuses to write over it; where nothing
// stands at the path it creates the file, the project's first number.
bool raise_build_number() noexcept {
    Report_Text& report = section.report;
    bool number_learned = knowledge == Knowledge::Learned;
    if (!TAVREL_CHECK_BECAUSE(report, number_learned || !file_exists(), text_of_report(kept_detail()))) return false;
    if (!TAVREL_CHECK_BECAUSE(report, build_number < LARGEST_EXACT_INTEGER, CANNOT_RAISE)) return false;
    return write_build_number(build_number + 1.0);
}

bool write_build_number(double number) noexcept {
    build_number = number;
    Number_Text text = decimal_text(static_cast<int64_t>(number));
    text.bytes[text.length++] = '$';
    std::string_view build_str(text.bytes, text.length);
    Report_Text& report = section.report;
    bool unchanged = unchanged_since_read();
    if (!TAVREL_CHECK_BECAUSE(report, unchanged, text_of_report(lost_lock_detail(true, 0)))) {
        knowledge = Knowledge::Lock_Lost;
        return false;
    }
    // Last before the write, on the clock that counts a suspended machine's sleep.
    int64_t age_ms = age_of_lock();
    if (!TAVREL_CHECK_BECAUSE(report, age_ms <= LEASE_MS, text_of_report(lost_lock_detail(false, age_ms)))) {
        knowledge = Knowledge::Lock_Lost;
        return false;
    }
    Error error = nil;
    if (!TAVREL_CHECK_CALL(section.report, error, write_whole_file(BUILD_PATH, build_str),
                           text_of_report(write_detail(error, build_str))))
        return false;
    knowledge = Knowledge::Learned;
    return true;
}


void keep_number_line() noexcept { keep_line(Kept_Kind::Number, 0, build_number); }

// Only a get refused its turn at the project's locks has missed what another host may have
// written meanwhile.
void refuse_number(Turn turn) noexcept {
    if (turn.holds_process_lock && !turn.given) knowledge = Knowledge::Get_Refused;
}

double read_in_turn(bool raise, Lines lines) noexcept {
    Turn turn = begin_section(CALL_LOCK_BOUND_MS, lines);
    bool done = turn.given && read_build_number() && (!raise || raise_build_number());
    refuse_number(turn);
    double number = build_number;
    end_section(turn);
    return done ? number : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace tavrel

// Each export leaves the host's errno and last error as it found them.
extern "C" double get_build_number(void) noexcept {
    tavrel::Host_Errors host_errors = tavrel::keep_host_errors();
    double number = tavrel::read_in_turn(false, tavrel::Lines::Printed);
    tavrel::restore_host_errors(host_errors);
    return number;
}

extern "C" void increase_build_number(void) noexcept {
    tavrel::Host_Errors host_errors = tavrel::keep_host_errors();
    tavrel::Turn turn = tavrel::begin_section(tavrel::CALL_LOCK_BOUND_MS, tavrel::Lines::Printed);
    if (turn.given) tavrel::raise_build_number();
    tavrel::end_section(turn);
    tavrel::restore_host_errors(host_errors);
}

extern "C" double next_build_number(void) noexcept {
    tavrel::Host_Errors host_errors = tavrel::keep_host_errors();
    double number = tavrel::read_in_turn(true, tavrel::Lines::Printed);
    tavrel::restore_host_errors(host_errors);
    return number;
}
