// Speed of the number text forms beside the standard library's conversions:
// build numbers and random doubles to text, and decimal text to integers.
#include "text/number_text.h"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t INPUT_COUNT = 4096;  // a power of two, so the index wraps by a mask

// Build numbers as the file holds them: 0 to 999999.
const std::vector<double>& build_numbers() {
    static const std::vector<double> values = [] {
        std::mt19937_64 random(1);
        std::vector<double> v(INPUT_COUNT);
        for (double& d : v) d = static_cast<double>(random() % 1000000);
        return v;
    }();
    return values;
}

// Integers of every length up to 2^53, the range where a double counts exactly.
const std::vector<double>& large_integers() {
    static const std::vector<double> values = [] {
        std::mt19937_64 random(2);
        std::vector<double> v(INPUT_COUNT);
        for (double& d : v) d = static_cast<double>(random() >> (11 + random() % 40));
        return v;
    }();
    return values;
}

// Finite doubles from random bit patterns, spread over every exponent.
const std::vector<double>& random_doubles() {
    static const std::vector<double> values = [] {
        std::mt19937_64 random(3);
        std::vector<double> v;
        while (v.size() < INPUT_COUNT) {
            const uint64_t bits = random();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            if (std::isfinite(d)) v.push_back(d);
        }
        return v;
    }();
    return values;
}

// Decimal texts of build numbers, without underscores so that both parsers
// read the same bytes.
const std::vector<std::string>& build_number_texts() {
    static const std::vector<std::string> texts = [] {
        std::mt19937_64 random(4);
        std::vector<std::string> v(INPUT_COUNT);
        for (std::string& s : v) s = std::to_string(random() % 1000000);
        return v;
    }();
    return texts;
}

void run_format_double(benchmark::State& state, const std::vector<double>& values) {
    size_t i = 0;
    for (auto _ : state) {
        tavrel::Number_Text text = tavrel::format_double(values[i++ & (INPUT_COUNT - 1)]);
        benchmark::DoNotOptimize(text);
    }
}

void run_to_chars(benchmark::State& state, const std::vector<double>& values) {
    size_t i = 0;
    char buffer[32];
    for (auto _ : state) {
        std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, values[i++ & (INPUT_COUNT - 1)]);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(buffer);
    }
}

void format_double_build_numbers(benchmark::State& state) { run_format_double(state, build_numbers()); }
void to_chars_build_numbers(benchmark::State& state) { run_to_chars(state, build_numbers()); }
void format_double_large_integers(benchmark::State& state) { run_format_double(state, large_integers()); }
void to_chars_large_integers(benchmark::State& state) { run_to_chars(state, large_integers()); }
void format_double_random_doubles(benchmark::State& state) { run_format_double(state, random_doubles()); }
void to_chars_random_doubles(benchmark::State& state) { run_to_chars(state, random_doubles()); }

void parse_decimal_integer_build_numbers(benchmark::State& state) {
    const std::vector<std::string>& texts = build_number_texts();
    size_t i = 0;
    for (auto _ : state) {
        tavrel::Parse_Result result = tavrel::parse_decimal_integer(texts[i++ & (INPUT_COUNT - 1)]);
        benchmark::DoNotOptimize(result);
    }
}

void from_chars_build_numbers(benchmark::State& state) {
    const std::vector<std::string>& texts = build_number_texts();
    size_t i = 0;
    for (auto _ : state) {
        const std::string& text = texts[i++ & (INPUT_COUNT - 1)];
        int64_t value = 0;
        std::from_chars_result result = std::from_chars(text.data(), text.data() + text.size(), value);
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(result);
    }
}

BENCHMARK(format_double_build_numbers);
BENCHMARK(to_chars_build_numbers);
BENCHMARK(format_double_large_integers);
BENCHMARK(to_chars_large_integers);
BENCHMARK(format_double_random_doubles);
BENCHMARK(to_chars_random_doubles);
BENCHMARK(parse_decimal_integer_build_numbers);
BENCHMARK(from_chars_build_numbers);

}  // namespace
