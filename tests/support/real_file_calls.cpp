// The platform's own file calls, file_access_<platform>.cpp of the library (TAVREL_REAL_FILE_CALLS
// names it), compiled again under the names that planned_file_calls.cpp forwards to. The
// declarations of os/file_calls.h, which that source includes, are renamed with it.
#define open_for_reading real_open_for_reading
#define open_for_writing real_open_for_writing
#define close_file real_close_file
#define size_for_reading real_size_for_reading
#define read_part real_read_part
#define write_part real_write_part
#define cut_file real_cut_file
#define shorten_file real_shorten_file
#define sync_file real_sync_file
#define drop_cached_pages real_drop_cached_pages
#define file_too_large real_file_too_large

#include TAVREL_REAL_FILE_CALLS
