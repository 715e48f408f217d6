// The fault reports that cases expect, as normalize_err and expanded spell them: "{at}" for the
// report's location, "{path}" and "{folder}" for the build file's path and its folder as this
// build names them, "{dir}" for the working directory and "{error:NAME}" for the platform's
// words for an error. Each report is its line and then its detail line.
#pragma once

#include <cstdint>
#include <string>

namespace tavrel {

// What the folder lock's open of the build file's folder found, after "the folder {folder}".
inline const std::string FOLDER_EXISTS = " exists";
inline const std::string FOLDER_MISSING = ": {error:folder missing}";

inline std::string read_failed(const std::string& error, const std::string& folder = FOLDER_EXISTS) {
    return "{at} runtime assertion: error == nil\n  reading {path} in {dir}: {error:" + error +
           "}; the folder {folder}" + folder + "\n";
}

// What a write that opened the file but failed left in it, after the folder's part.
inline const std::string NOTHING_WRITTEN = "; nothing was written, and the file holds what it held before";

inline std::string write_failed(const std::string& error, const std::string& folder = FOLDER_EXISTS,
                                const std::string& left = "") {
    return "{at} runtime assertion: write_whole_file(BUILD_PATH, build_str) == nil\n"
           "  writing {path} in {dir}: {error:" +
           error + "}; the folder {folder}" + folder + left + "\n";
}

// A load or call that another host kept waiting past its bound, for the folder's lock or, with
// "{path}", for the build file's.
inline std::string lock_waited(int bound_ms, const std::string& what = "{folder}") {
    return "{at} runtime assertion: lock.taken\n  waited " + std::to_string(bound_ms) + " ms for the lock of " + what +
           " in {dir}; nothing was read or written\n";
}

// Why an increase that never learned the file's number kept it.
inline const std::string NONE_SINCE_LOAD = "no read or write of this process has succeeded since the load";
inline const std::string LAST_READ_FAILED = "the last read of this process failed";
inline const std::string LAST_GET_REFUSED = "the last get of this process was refused its turn";

// The increase's refusal; `reads_as` is "reads as 41", "reads as no number" or the like.
inline std::string number_kept(const std::string& reads_as, const std::string& why) {
    return "{at} runtime assertion: number_learned || !file_exists()\n  kept {path} in {dir}, which " + reads_as +
           ": " + why + ", and an increase writes only over a number it has learned; a get that succeeds lets "
           "increases go on\n";
}

inline std::string no_dollar(int64_t length) {
    return "{at} Invalid slice indices 0:-1 is out of range 0..<" + std::to_string(length) +
           "\n  the content holds no \"$\"; the file holds the number and then \"$\", as in 42$\n";
}

inline const std::string PARSE_FAILED =
    "{at} runtime assertion: ok\n"
    "  the text before the first \"$\" must be a whole number from -9007199254740992 to 9007199254740992 in "
    "decimal digits, with an optional sign and \"_\" separators\n";

inline const std::string RAISE_REFUSED =
    "{at} runtime assertion: build_number < LARGEST_EXACT_INTEGER\n"
    "  the number cannot be raised exactly: past 9007199254740992 (2^53) a double no longer counts every whole "
    "number\n";

}  // namespace tavrel
