// Fuzz target: the first "$" of a build file's content as the read and the raise after it take
// it. Each input becomes datafiles/build.txt in a temporary project tree (fuzz_tree.h);
// get_build_number must give what a plain model of the file's rules gives (the text before the
// first "$": an optional sign, digits and "_" separators, within 2^53 either way), and the
// increase after it must write that number + 1 as plain digits and "$", refuse to raise 2^53,
// or, after a read that failed, keep the file as it was and say that it reads as no number.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz_tree.h"
#include "store/helper.h"

namespace {

using namespace tavrel::fuzz;

constexpr int64_t LARGEST_EXACT = int64_t{1} << 53;

// What the content holds by the file's rules, written apart from the library's own search and
// parser: no "$", no whole number of the exact range before the first one, or the number.
enum class Content_Kind { No_Dollar, No_Number, Number };

struct Model {
    Content_Kind kind;
    int64_t number;
};

Model model_of(std::string_view content) {
    size_t end = 0;
    while (end < content.size() && content[end] != '$') ++end;
    if (end == content.size()) return {Content_Kind::No_Dollar, 0};
    std::string_view text = content.substr(0, end);
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    bool digit_seen = false;
    int64_t magnitude = 0;  // held at LARGEST_EXACT + 1 once past the range
    for (char c : text) {
        if (c == '_') continue;
        if (c < '0' || c > '9') return {Content_Kind::No_Number, 0};
        digit_seen = true;
        if (magnitude <= LARGEST_EXACT) magnitude = magnitude * 10 + (c - '0');
        if (magnitude > LARGEST_EXACT) magnitude = LARGEST_EXACT + 1;
    }
    if (!digit_seen || magnitude > LARGEST_EXACT) return {Content_Kind::No_Number, 0};
    return {Content_Kind::Number, negative ? -magnitude : magnitude};
}

double increase_in_tree() {
    increase_build_number();
    return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view content = written_input(data, size);
    const Model model = model_of(content);
    const Call_Output read = call_in_tree([] { return get_build_number(); });
    const Call_Output raise = call_in_tree(increase_in_tree);
    const std::string file = read_build_file();
    require(raise.std_out.empty(), "an increase printed a line");

    switch (model.kind) {
        case Content_Kind::No_Dollar:
            require(std::isnan(read.number), "a content without \"$\" gave a number");
            require(is_report(read.std_err, ") Invalid slice indices 0:-1 is out of range 0..<" + std::to_string(size) + "\n",
                              "the content holds no \"$\"", false),
                    "a content without \"$\" did not give the slice report");
            break;
        case Content_Kind::No_Number:
            require(std::isnan(read.number), "a text that is no number of the exact range gave a number");
            require(is_report(read.std_err, ") runtime assertion: ok\n", "the text before the first \"$\" must be", false),
                    "a text that is no number of the exact range did not give its report");
            break;
        case Content_Kind::Number:
            require(read.number == static_cast<double>(model.number), "the read gave another number than the file's");
            require(read.std_err.empty(), "a read that passed its checks wrote a report");
            if (model.number == LARGEST_EXACT) {
                require(is_report(raise.std_err, ") runtime assertion: build_number < LARGEST_EXACT_INTEGER\n",
                                  "the number cannot be raised exactly", false),
                        "the raise of 2^53 did not give its report");
                require(file == content, "the refused raise of 2^53 changed the file");
            } else {
                require(raise.std_err.empty(), "a raise of a number read wrote a report");
                require(file == std::to_string(model.number + 1) + "$", "the raise did not write the next number's digits");
            }
            return 0;
    }
    // After a read that failed, the increase keeps the file: it never learned the number there.
    require(is_report(raise.std_err, ") runtime assertion: number_learned || !file_exists()\n", "kept ", false),
            "an increase after a failed read did not give its report");
    require(raise.std_err.find(", which reads as no number: the last read of this process failed") != std::string::npos,
            "the report of the kept file does not say that it reads as no number");
    require(file == content, "an increase after a failed read changed the file");
    return 0;
}
