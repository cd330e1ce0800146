#pragma once
// The process's arguments and its standard output and error as UTF-8 text. Output bytes go out as they
// are (UTF-8, "\n" line ends) to a file or pipe; on Windows, when the handle is a console window, the text
// is handed to the console as UTF-16 so that a person reads it correctly.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qj::platform {

// The arguments, the program path first, as UTF-8 texts (on Windows from the wide command line).
std::vector<std::string> program_args(int argc, char** argv);

// Written at once (nothing is kept back in a buffer).
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// Streams over write_stdout and write_stderr, for code that prints to a std::ostream.
std::ostream& stdout_stream();
std::ostream& stderr_stream();

}  // namespace qj::platform
