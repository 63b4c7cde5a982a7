// Text from outside (a request's path, a header, a name a client chose) in
// a line of the log: its control bytes are written as escapes, so it can
// never end the line and begin one that reads as the server's own. Line
// feed, carriage return and tab are written \n, \r and \t, the other bytes
// below 0x20 and DEL as \xHH, and a backslash as \\, so every escape in a
// line stands for one byte of the text (text that spells "\x0a" is logged
// "\\x0a", never read as a line feed); every other byte stays as it is. The
// log's own writers apply it to every message (logging.h); code that writes
// a line elsewhere itself (an access log on standard error) applies it to
// what it was sent.
#pragma once

#include <string>
#include <string_view>

namespace platform::logging {

void AppendEscaped(std::string& out, std::string_view text);
std::string Escaped(std::string_view text);
// Whether Escaped would change `text`.
bool NeedsEscaping(std::string_view text);

}  // namespace platform::logging
