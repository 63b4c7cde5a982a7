/*
 * Builds man(7) source by appending to one string: the constructor writes the title line and each
 * later call adds its markup, so the page reads in call order.
 */
#include "registry/manpages/roff.h"

namespace manpages {

std::string Escape(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    // Set after the test above, so each character is judged by its predecessor: in "a.b\n.c" only
    // the second dot gets a guard.
    line_start = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

Page::Page(const std::string& name, int section, const std::string& footer,
           const std::string& manual) {
  std::string upper;
  for (char c : name) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  // The empty third argument holds the place of the date, which keeps the footer fourth and the
  // manual name fifth.
  text_ = ".TH " + Escape(upper) + " " + std::to_string(section) + " \"\" \"" + Escape(footer) +
          "\" \"" + Escape(manual) + "\"\n.ad l\n.nh\n";
}

void Page::Section(const std::string& title) { text_ += ".SH " + Escape(title) + "\n"; }

void Page::Paragraph(const std::string& text) { text_ += ".PP\n" + Escape(text) + "\n"; }

void Page::Item(const std::string& tag, const std::string& argument, const std::string& text) {
  text_ += ".TP\n\\fB" + Escape(tag) + "\\fR";
  if (!argument.empty()) text_ += " \\fI" + Escape(argument) + "\\fR";
  text_ += "\n" + Escape(text) + "\n";
}

void Page::Example(const std::string& lines) {
  text_ += ".PP\n.RS\n.nf\n" + Escape(lines) + "\n.fi\n.RE\n";
}

void Page::Indent() { text_ += ".RS\n"; }

void Page::Outdent() { text_ += ".RE\n"; }

}  // namespace manpages
