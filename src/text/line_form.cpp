// The line printer's text. A line is gathered in a buffer on the stack so that a line of up to
// LINE_BUFFER_SIZE bytes reaches the stream in one write, which no other thread's line splits.
#include "text/line_form.h"

#include <cstring>

namespace tavrel {
namespace {

std::string_view value_text(Line_Form& line, const Value& value) noexcept {
    switch (value.kind) {
        case Value_Kind::Text:
            return value.text;
        case Value_Kind::Number:
            line.number = format_double(value.number);
            return {line.number.bytes, line.number.length};
        case Value_Kind::Error:
            if (value.error.kind != Error_Kind::Platform) return error_name(value.error);
            line.code = error_text(value.error);
            return {line.code.bytes, line.code.length};
    }
    return {};
}

// The line's next piece; false once the line feed has been taken.
bool take_next_piece(Line_Form& line) noexcept {
    if (line.separator_due) {
        line.separator_due = false;
        line.piece = " ";
        return true;
    }
    if (line.next_value != line.end_value) {
        line.piece = value_text(line, *line.next_value++);
        line.separator_due = line.next_value != line.end_value;
        return true;
    }
    if (line.ended) return false;
    line.ended = true;
    line.piece = "\n";
    return true;
}

// What the buffer holds, as one write; the buffer is empty again.
std::string_view take_buffer(Line_Form& line) noexcept {
    std::string_view bytes(line.bytes, line.length);
    line.length = 0;
    return bytes;
}

}  // namespace

void start_line(Line_Form& line, std::initializer_list<Value> values) noexcept {
    // The buffer is not value-initialised: zeroing 1024 bytes a line buys nothing.
    line.next_value = values.begin();
    line.end_value = values.end();
    line.separator_due = false;
    line.ended = false;
    line.piece = {};
    line.length = 0;
}

std::string_view next_line_write(Line_Form& line) noexcept {
    for (;;) {
        while (line.piece.empty()) {
            if (!take_next_piece(line)) return take_buffer(line);
        }
        size_t room = LINE_BUFFER_SIZE - line.length;
        if (line.piece.size() <= room) {
            std::memcpy(line.bytes + line.length, line.piece.data(), line.piece.size());
            line.length += line.piece.size();
            line.piece = {};
            continue;
        }
        if (line.length == 0) {
            // Too long for an empty buffer: copying it through would only add writes.
            std::string_view whole = line.piece;
            line.piece = {};
            return whole;
        }
        if (room != 0) std::memcpy(line.bytes + line.length, line.piece.data(), room);
        line.length += room;
        line.piece.remove_prefix(room);
        return take_buffer(line);
    }
}

}  // namespace tavrel
