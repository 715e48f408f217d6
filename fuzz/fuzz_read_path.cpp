// Fuzz target: the whole read path on arbitrary file contents. Each input becomes
// datafiles/build.txt in a temporary project tree (fuzz_tree.h); get_build_number must give the
// number before the first "$" when a double counts it exactly, or NaN exactly when a check fails,
// print the working directory and the content unchanged, and write one fault report for a
// failure and none otherwise.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_tree.h"
#include "store/helper.h"
#include "text/number_text.h"

namespace {

using namespace tavrel::fuzz;

// The detail lines of the read's checks, as a person reads them under the report line.
constexpr std::string_view NO_DOLLAR_DETAIL =
    "the content holds no \"$\"; the file holds the number and then \"$\", as in 42$";
constexpr std::string_view NOT_A_NUMBER_DETAIL =
    "the text before the first \"$\" must be a whole number from -9007199254740992 to 9007199254740992 in "
    "decimal digits, with an optional sign and \"_\" separators";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view content = written_input(data, size);
    const double before = tavrel::build_number;
    const auto [number, std_out, report] = call_in_tree([] { return get_build_number(); });

    require(std_out == tree.run_folder_text + " nil\n" + std::string(content) + "\n",
            "standard output is not the working-directory line and the content");

    const size_t end = content.find('$');
    if (end == std::string_view::npos) {
        require(std::isnan(number), "a content without \"$\" gave a number");
        require(is_report(report, ") Invalid slice indices 0:-1 is out of range 0..<" + std::to_string(size) + "\n",
                          NO_DOLLAR_DETAIL),
                "a content without \"$\" did not give the slice report");
        require(tavrel::build_number == before, "a failed read changed the build number");
        return 0;
    }
    // Only a number that a double counts exactly is taken: one of magnitude at most 2^53.
    const tavrel::Parse_Result parsed = tavrel::parse_decimal_integer(content.substr(0, end));
    constexpr int64_t LARGEST_EXACT = int64_t{1} << 53;
    if (!parsed.ok || parsed.value < -LARGEST_EXACT || parsed.value > LARGEST_EXACT) {
        require(std::isnan(number), "a text that is not a number of the exact range gave a number");
        require(is_report(report, ") runtime assertion: ok\n", NOT_A_NUMBER_DETAIL),
                "a text that is not a number of the exact range did not give its report");
        require(tavrel::build_number == before, "a failed read changed the build number");
        return 0;
    }
    require(number == static_cast<double>(parsed.value), "the number is not the parsed value");
    require(tavrel::build_number == number, "the build number is not the number read");
    require(report.empty(), "a read that passed its checks wrote a report");
    return 0;
}
