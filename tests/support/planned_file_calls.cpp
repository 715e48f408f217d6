// The file calls of os/file_calls.h as the planned archives have them: each goes to the
// platform's real call (real_file_calls.cpp) unless the plan makes it the one that fails.
#include "support/planned_file_calls.h"

#include <type_traits>
#include <utility>
#include <vector>

#include "os/file_calls.h"
#include "os/system_text.h"

namespace tavrel {

// The platform's own calls, as real_file_calls.cpp names them.
Error real_open_for_reading(const char* path, int64_t& handle) noexcept;
Error real_open_for_writing(const char* path, int64_t& handle, bool& created) noexcept;
Error real_close_file(int64_t handle) noexcept;
Error real_size_for_reading(Open_File file, int64_t& size) noexcept;
Error real_read_part(Open_File file, char* into, size_t count, size_t offset, size_t& got) noexcept;
Error real_write_part(Open_File file, const char* bytes, size_t count, size_t offset, size_t& taken) noexcept;
Error real_cut_file(Open_File file, size_t length) noexcept;
Error real_shorten_file(Open_File file, size_t length) noexcept;
Error real_sync_file(Open_File file) noexcept;
bool real_drop_cached_pages(Open_File file) noexcept;
Error real_file_too_large() noexcept;

// A call whose form changes in os/file_calls.h must change here too.
#define TAVREL_SAME_FORM(call) static_assert(std::is_same_v<decltype(call), decltype(real_##call)>, #call)
TAVREL_SAME_FORM(open_for_reading);
TAVREL_SAME_FORM(open_for_writing);
TAVREL_SAME_FORM(close_file);
TAVREL_SAME_FORM(size_for_reading);
TAVREL_SAME_FORM(read_part);
TAVREL_SAME_FORM(write_part);
TAVREL_SAME_FORM(cut_file);
TAVREL_SAME_FORM(shorten_file);
TAVREL_SAME_FORM(sync_file);
TAVREL_SAME_FORM(drop_cached_pages);
TAVREL_SAME_FORM(file_too_large);
#undef TAVREL_SAME_FORM

}  // namespace tavrel

namespace tavrel::test {
namespace {

constexpr size_t CALL_KINDS = static_cast<size_t>(File_Call::Read_Part) + 1;

struct Plan {
    bool armed = false;
    std::vector<Planned_Fault> faults;
    size_t made = 0;                  // faults made so far; the next one is faults[made]
    int counts[CALL_KINDS] = {};      // calls of each kind since the last fault made
    std::string log;
};

Plan plan;

void log_call(File_Call call, bool failed) {
    if (!plan.log.empty()) plan.log += ", ";
    plan.log += name_of(call);
    if (failed) plan.log += " failed";
}

// The fault that this call is to make, or null: it is the next one's `nth` call of its kind,
// or one of its kind that a lasting fault made before it covers.
const Planned_Fault* fault_for(File_Call call) {
    if (!plan.armed) return nullptr;
    const Planned_Fault* fault = nullptr;
    for (size_t i = 0; i < plan.made; ++i)
        if (plan.faults[i].lasting && plan.faults[i].call == call) fault = &plan.faults[i];
    int& count = plan.counts[static_cast<size_t>(call)];
    ++count;
    if (plan.made < plan.faults.size() && plan.faults[plan.made].call == call && plan.faults[plan.made].nth == count) {
        fault = &plan.faults[plan.made++];
        for (int& each : plan.counts) each = 0;
    }
    log_call(call, fault != nullptr);
    return fault;
}

}  // namespace

std::string name_of(File_Call call) {
    switch (call) {
        case File_Call::Open_For_Writing: return "open_for_writing";
        case File_Call::Write_Part: return "write_part";
        case File_Call::Cut_File: return "cut_file";
        case File_Call::Shorten_File: return "shorten_file";
        case File_Call::Sync_File: return "sync_file";
        case File_Call::Close_File: return "close_file";
        case File_Call::Size_For_Reading: return "size_for_reading";
        case File_Call::Read_Part: return "read_part";
    }
    return "?";
}

void plan_faults(std::vector<Planned_Fault> faults) {
    plan = Plan{};
    plan.faults = std::move(faults);
    plan.armed = true;
}

size_t end_plan() {
    plan.armed = false;
    return plan.faults.size() - plan.made;
}

std::string calls_made() { return plan.log; }

// As system_error_text spells a report's error, from the same lookup that the reports use.
std::string planned_error_text(Planned_Error kind) {
    Error error = planned_error(kind);
    System_Text words = system_text(error.code);
    std::string code = std::to_string(error.code);
    return words.length == 0 ? "error " + code : std::string(words.bytes, words.length) + " (error " + code + ")";
}

}  // namespace tavrel::test

namespace tavrel {

using test::fault_for;
using test::File_Call;

Error open_for_reading(const char* path, int64_t& handle) noexcept { return real_open_for_reading(path, handle); }

Error open_for_writing(const char* path, int64_t& handle, bool& created) noexcept {
    if (const test::Planned_Fault* fault = fault_for(File_Call::Open_For_Writing)) return fault->error;
    return real_open_for_writing(path, handle, created);
}

Error close_file(int64_t handle) noexcept {
    const test::Planned_Fault* fault = fault_for(File_Call::Close_File);
    Error error = real_close_file(handle);
    return fault != nullptr ? fault->error : error;
}

Error size_for_reading(Open_File file, int64_t& size) noexcept {
    if (const test::Planned_Fault* fault = fault_for(File_Call::Size_For_Reading)) return fault->error;
    return real_size_for_reading(file, size);
}

Error read_part(Open_File file, char* into, size_t count, size_t offset, size_t& got) noexcept {
    if (const test::Planned_Fault* fault = fault_for(File_Call::Read_Part)) return fault->error;
    return real_read_part(file, into, count, offset, got);
}

// The planned write lands its first bytes for real, through as many calls as the system
// needs, and then fails: what a FUSE or network file system does at a full disk.
Error write_part(Open_File file, const char* bytes, size_t count, size_t offset, size_t& taken) noexcept {
    const test::Planned_Fault* fault = fault_for(File_Call::Write_Part);
    if (fault == nullptr) return real_write_part(file, bytes, count, offset, taken);
    size_t landing = fault->bytes_taken < count ? fault->bytes_taken : count;
    for (size_t landed = 0; landed < landing;) {
        size_t now = 0;
        if (real_write_part(file, bytes + landed, landing - landed, offset + landed, now) != nil || now == 0) break;
        landed += now;
    }
    return fault->error;
}

Error cut_file(Open_File file, size_t length) noexcept {
    if (const test::Planned_Fault* fault = fault_for(File_Call::Cut_File)) return fault->error;
    return real_cut_file(file, length);
}

Error shorten_file(Open_File file, size_t length) noexcept {
    if (const test::Planned_Fault* fault = fault_for(File_Call::Shorten_File)) return fault->error;
    return real_shorten_file(file, length);
}

Error sync_file(Open_File file) noexcept {
    if (const test::Planned_Fault* fault = fault_for(File_Call::Sync_File)) return fault->error;
    return real_sync_file(file);
}

bool drop_cached_pages(Open_File file) noexcept { return real_drop_cached_pages(file); }

Error file_too_large() noexcept { return real_file_too_large(); }

}  // namespace tavrel
