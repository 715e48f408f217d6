// The line printer. A line is gathered in a buffer on the stack so that a line of up to
// LINE_BUFFER_SIZE bytes reaches the stream in one write, which no other thread's line splits.
#include "text/console.h"

#include <cstring>

#include "os/std_stream.h"
#include "text/number_text.h"

namespace tavrel {
namespace {

struct Line_Buffer {
    char bytes[LINE_BUFFER_SIZE];
    size_t length;
    bool failed;  // once a write of the line fails, the rest of the line is dropped
};

void write_out(Line_Buffer& line) noexcept {
    if (line.length == 0) return;
    if (!write_std_stream({line.bytes, line.length})) line.failed = true;
    line.length = 0;
}

void append_piece(Line_Buffer& line, std::string_view piece) noexcept {
    while (!line.failed && piece.size() > LINE_BUFFER_SIZE - line.length) {
        if (line.length == 0) {
            // Too long for an empty buffer: copying it through would only add writes.
            if (!write_std_stream(piece)) line.failed = true;
            return;
        }
        size_t fit = LINE_BUFFER_SIZE - line.length;
        if (fit != 0) std::memcpy(line.bytes + line.length, piece.data(), fit);
        line.length += fit;
        piece.remove_prefix(fit);
        write_out(line);
    }
    if (line.failed || piece.empty()) return;
    std::memcpy(line.bytes + line.length, piece.data(), piece.size());
    line.length += piece.size();
}

// A separator or the line feed: one byte, where a copy call would cost more than the byte.
void append_byte(Line_Buffer& line, char byte) noexcept {
    if (line.failed) return;
    if (line.length == LINE_BUFFER_SIZE) write_out(line);
    if (line.failed) return;
    line.bytes[line.length++] = byte;
}

void append_value(Line_Buffer& line, const Value& value) noexcept {
    switch (value.kind) {
        case Value_Kind::Text:
            append_piece(line, value.text);
            return;
        case Value_Kind::Number: {
            Number_Text text = format_double(value.number);
            append_piece(line, {text.bytes, text.length});
            return;
        }
        case Value_Kind::Error: {
            if (value.error.kind != Error_Kind::Platform) {
                append_piece(line, error_name(value.error));
                return;
            }
            Error_Text code = error_text(value.error);
            append_piece(line, {code.bytes, code.length});
            return;
        }
    }
}

}  // namespace

void print_line(std::initializer_list<Value> values) noexcept {
    Line_Buffer line;  // not value-initialised: zeroing 1024 bytes a line buys nothing
    line.length = 0;
    line.failed = false;
    bool first = true;
    for (const Value& value : values) {
        if (!first) append_byte(line, ' ');
        first = false;
        append_value(line, value);
    }
    append_byte(line, '\n');
    if (!line.failed) write_out(line);
}

}  // namespace tavrel
