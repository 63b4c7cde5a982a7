// Text from outside (a request's path, a header, a name a client chose) in
// a line of the log: its control bytes are written as escapes, so it can
// never end the line and begin one that reads as the server's own. Line
// feed, carriage return and tab are written \n, \r and \t, the other bytes
// below 0x20 and DEL as \xHH; every other byte, backslashes included, stays
// as it is. The log's own writers apply it to every message (logging.h);
// code that writes a line elsewhere itself (an access log on standard
// error) applies it to what it was sent.
#pragma once

#include <string>
#include <string_view>

namespace platform::logging {

void AppendEscaped(std::string& out, std::string_view text);
std::string Escaped(std::string_view text);
// Whether Escaped would change `text`.
bool HasControlBytes(std::string_view text);

}  // namespace platform::logging
