// Content sniffing for replies whose origin named no type.
#include "frontend/content_type.hpp"

#include <array>
#include <cctype>

namespace ravik::frontend {

namespace {

// Compares s case-insensitively against lowerPrefix, which must already be lowercase. Only s is
// lowered, going through unsigned char so bytes above 0x7f are not passed to tolower as negative
// values. For example, "<HTML>" matches "<html", and a string shorter than the prefix never
// matches.
bool hasPrefixFold(std::string_view s, std::string_view lowerPrefix) {
  if (s.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != lowerPrefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string detectContentType(std::string_view data) {
  // Only the first 512 bytes decide, however long the body is.
  data = data.substr(0, 512);
  std::string_view s = data;
  // Leading whitespace is skipped only for the HTML and XML checks; the signature checks below use
  // the unstripped data.
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  static constexpr std::array<std::string_view, 17> htmlTags{"<!doctype html",
                                                             "<html",
                                                             "<head",
                                                             "<script",
                                                             "<iframe",
                                                             "<h1",
                                                             "<div",
                                                             "<font",
                                                             "<table",
                                                             "<a",
                                                             "<style",
                                                             "<title",
                                                             "<b",
                                                             "<body",
                                                             "<br",
                                                             "<p",
                                                             "<!--"};
  // Each tag must be followed by a space or '>', and a following byte must exist. So "<b>" is
  // HTML, while "<br/>" fails both "<b" (then 'r') and "<br" (then '/') and falls through to text.
  for (auto tag : htmlTags) {
    if (hasPrefixFold(s, tag) && s.size() > tag.size() &&
        (s[tag.size()] == ' ' || s[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  // Unlike the HTML tags, this check is case-sensitive.
  if (s.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (data.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (data.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (data.starts_with("\x1f\x8b\x08")) return "application/x-gzip";
  // Any control byte other than tab, LF, FF, CR and ESC marks the body as binary. Bytes 0x80 and
  // above pass, so UTF-8 text stays text/plain.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace ravik::frontend
