/*
 * Turns text into a single line and back, in one pass each, treating a run of backslashes as one
 * unit. Both directions look at the character after a run, since that decides whether the run was
 * doubled; nothing is kept between calls.
 */
#include "common/centralLogging/line_escape.h"

namespace centralLogging {
namespace {

bool EndsARun(char c) { return c == 'n' || c == 'r' || c == '\n' || c == '\r'; }

}  // namespace

std::string EscapeLineBreaks(std::string_view text) {
  // The common case, a line without a break or backslash, is copied as is.
  if (text.find_first_of("\n\r\\") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\r') {
      out += "\\r";
      ++i;
    } else if (c == '\\') {
      std::size_t end = text.find_first_not_of('\\', i);
      if (end == std::string_view::npos) end = text.size();
      std::size_t run = end - i;
      // One backslash before a line feed is written as two, and the feed then adds \n, so three
      // stand before the n. Reading back, 3 / 2 gives one backslash and the odd one makes the line
      // feed.
      bool doubled = end < text.size() && EndsARun(text[end]);
      out.append(doubled ? 2 * run : run, '\\');
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string UnescapeLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    std::size_t end = text.find_first_not_of('\\', i);
    if (end == std::string_view::npos) end = text.size();
    std::size_t run = end - i;
    i = end;
    if (end < text.size() && (text[end] == 'n' || text[end] == 'r')) {
      out.append(run / 2, '\\');
      if (run % 2 == 1) {
        out += text[end] == 'n' ? '\n' : '\r';
      } else {
        out += text[end];
      }
      ++i;
    } else {
      out.append(run, '\\');
    }
  }
  return out;
}

}  // namespace centralLogging
