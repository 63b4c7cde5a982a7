// A manual page in man(7) markup, written a section at a time. Every text
// handed in is plain text: Escape makes it safe (backslashes, hyphens, and
// lines that would start with a request character).
#pragma once

#include <string>
#include <string_view>

namespace manpages {

// Plain text as man(7) text: "\" as "\e", "-" as "\-" (a minus sign, so
// options can be searched and copied), and a "." or "'" that starts a line
// guarded by "\&" so it is not read as a request.
std::string Escape(std::string_view text);

class Page {
 public:
  // The .TH line: NAME(section), the footer (program and version) and the
  // header's centre ("System Administration"). Lines are filled but not
  // justified, and words are not hyphenated: option names and paths stay
  // whole, and long ones need no stretched spaces.
  Page(const std::string& name, int section, const std::string& footer, const std::string& manual);

  // .SH: a section heading (upper case by convention: "OPTIONS").
  void Section(const std::string& title);
  // .PP: a paragraph of plain text.
  void Paragraph(const std::string& text);
  // .TP: a tagged paragraph, the tag in bold followed by `argument` in
  // italics when it is not empty.
  void Item(const std::string& tag, const std::string& argument, const std::string& text);
  // .nf/.fi: lines shown as they are (an example command).
  void Example(const std::string& lines);
  // .RS/.RE: the items between are indented under the previous one.
  void Indent();
  void Outdent();

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace manpages
