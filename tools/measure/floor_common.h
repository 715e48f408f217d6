/* What both floors do alike, whatever the platform: the number read from a turn's content and
   written as text, and the three exports over the platform's turn. Each floor defines Turn
   (with `content` and `count`), EXPORT, DIRECTORY_LINE_ROOM, say_out (to standard output)
   and the calls declared here, then includes this file once. */

static int take_turn(Turn* turn);
static void give_back(Turn* turn);
static int write_next(Turn* turn, double number);
static size_t directory_line(char* line);
static void fail(const char* what);

static int parse_number(const Turn* turn, double* number) {
    const char* at = turn->content;
    const char* end = memchr(at, '$', (size_t)turn->count);
    if (end == NULL) return 0;
    int negative = end - at > 1 && *at == '-';
    if (end - at > 1 && (*at == '-' || *at == '+')) at++;
    uint64_t magnitude = 0;
    int digits = 0;
    for (; at < end; at++) {
        if (*at == '_') continue;
        if (*at < '0' || *at > '9') return 0;
        magnitude = magnitude * 10 + (uint64_t)(*at - '0');
        if (magnitude > (uint64_t)TAVREL_LARGEST_EXACT_INTEGER) return 0;
        digits++;
    }
    *number = negative ? -(double)magnitude : (double)magnitude;
    return digits > 0;
}

// The number's digits and "$" at the end of `end`'s buffer; where they start.
static char* number_text(double number, char* end) {
    int64_t value = (int64_t)number;
    uint64_t magnitude = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
    *--end = '$';
    do *--end = (char)('0' + magnitude % 10);
    while ((magnitude /= 10) != 0);
    if (value < 0) *--end = '-';
    return end;
}

// The directory line and the content line, as a get prints them.
static void print_read(Turn* turn) {
    char directory[DIRECTORY_LINE_ROOM];
    say_out(directory, directory_line(directory));
    turn->content[turn->count] = '\n';
    say_out(turn->content, (size_t)turn->count + 1);
}

static void print_number(double number) {
    char text[24];
    char* start = number_text(number, text + sizeof text);
    text[sizeof text - 1] = '\n';  // in the place of the "$"
    say_out(start, (size_t)(text + sizeof text - start));
}

EXPORT double get_build_number(void) {
    Turn turn;
    if (!take_turn(&turn)) return __builtin_nan("");
    give_back(&turn);
    print_read(&turn);
    double number;
    if (!parse_number(&turn, &number)) {
        fail("floor: no number");
        return __builtin_nan("");
    }
    return number;
}

EXPORT double next_build_number(void) {
    Turn turn;
    if (!take_turn(&turn)) return __builtin_nan("");
    double number;
    int written = parse_number(&turn, &number) && write_next(&turn, number);
    give_back(&turn);
    print_read(&turn);
    if (!written) {
        fail("floor: no number, or the write");
        return __builtin_nan("");
    }
    return number + 1;
}

EXPORT void increase_build_number(void) {
    Turn turn;
    if (!take_turn(&turn)) return;
    double number;
    int written = parse_number(&turn, &number) && write_next(&turn, number);
    give_back(&turn);
    if (!written) fail("floor: no number, or the write");
}

// The load's six lines from one turn, printed once its locks are given back: what was read,
// the number, what was written, the number.
static void load_turn(void) {
    Turn turn;
    if (!take_turn(&turn)) return;
    double number;
    int written = parse_number(&turn, &number) && write_next(&turn, number);
    give_back(&turn);
    if (!written) {
        fail("floor: no number, or the write");
        return;
    }
    char directory[DIRECTORY_LINE_ROOM];
    size_t directory_count = directory_line(directory);
    say_out(directory, directory_count);
    turn.content[turn.count] = '\n';
    say_out(turn.content, (size_t)turn.count + 1);
    print_number(number);
    say_out(directory, directory_count);
    char written_line[25];  // the number's text, "$" and the line feed
    char* start = number_text(number + 1, written_line + sizeof written_line - 1);
    written_line[sizeof written_line - 1] = '\n';
    say_out(start, (size_t)(written_line + sizeof written_line - start));
    print_number(number + 1);
}
