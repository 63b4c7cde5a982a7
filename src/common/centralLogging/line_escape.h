// One message, one line: line breaks inside the text of a log line are
// written as escapes, so a reader of the stored files can always tell where
// a message begins, whatever a poster sends.
//
// The rule, chosen so that text without line breaks almost always stays as
// it was and the original can still be told back exactly:
//   - a line feed is written as the two characters \n, a carriage return as
//     \r;
//   - a run of backslashes is doubled only when what follows it in the
//     original is n, r, a line feed or a carriage return (so a literal \n in
//     the text is written \\n and stays apart from an escaped line feed);
//   - every other byte, backslashes elsewhere included, stays as it is.
// Reading back: a run of k backslashes followed by n or r stands for k/2
// backslashes, then, when k is odd, a line feed (n) or carriage return (r),
// else the letter itself; any other backslash is itself.
#pragma once

#include <string>
#include <string_view>

namespace centralLogging {

std::string EscapeLineBreaks(std::string_view text);
// The inverse of EscapeLineBreaks.
std::string UnescapeLineBreaks(std::string_view text);

}  // namespace centralLogging
