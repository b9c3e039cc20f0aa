/*
 * Guesses a media type in a fixed order: magic bytes at the very start, then WebP, then an HTML
 * tag after leading blanks, and last a scan for control bytes that separates text from binary
 * data.
 */
#include "tovaki/web_server/content_sniff.h"

#include <array>

#include "platform/base/ascii.h"

namespace tovaki::web_server {
namespace {

struct Signature {
  std::string_view magic;
  std::string_view type;
};

// Checked in order; the first that `head` starts with wins.
constexpr std::array kSignatures = {
    Signature{std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    Signature{std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
    Signature{"BM", "image/bmp"},
    Signature{"GIF87a", "image/gif"},
    Signature{"GIF89a", "image/gif"},
    Signature{"\x89PNG\r\n\x1a\n", "image/png"},
    Signature{"\xff\xd8\xff", "image/jpeg"},
    Signature{"\x1f\x8b\x08", "application/x-gzip"},
    Signature{"%PDF-", "application/pdf"},
};

// Opening tags that make a text HTML when followed by a blank or ">".
constexpr std::array<std::string_view, 6> kHtmlTags = {"<!DOCTYPE HTML", "<HTML",   "<HEAD",
                                                       "<BODY",          "<SCRIPT", "<!--"};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool StartsWithTag(std::string_view text, std::string_view tag) {
  // Equal length is refused as well, because the byte after the tag is read below.
  if (text.size() <= tag.size()) return false;
  if (!platform::EqualsIgnoringAsciiCase(text.substr(0, tag.size()), tag)) return false;
  char after = text[tag.size()];
  // "<html>" passes since ">" follows "<HTML", while "<header>" fails on the "e" after "<HEAD". A
  // comment opener needs no particular byte after it.
  return tag == "<!--" || after == '>' || IsBlank(after);
}

bool LooksBinary(std::string_view head) {
  for (unsigned char c : head) {
    // Escape (0x1b) counts as text, and so do bytes from 0x80 up, which keeps UTF-8 from looking
    // binary.
    if (c < 0x20 && !IsBlank(char(c)) && c != 0x1b) return true;
  }
  return false;
}

}  // namespace

std::string_view SniffContentType(std::string_view head) {
  head = head.substr(0, kSniffLength);
  for (const Signature& signature : kSignatures) {
    if (head.starts_with(signature.magic)) return signature.type;
  }
  // Bytes 4 to 7 hold the RIFF size and vary, so they are skipped; the name at 8 to 13 makes 14
  // bytes the minimum.
  if (head.size() >= 14 && head.starts_with("RIFF") && head.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  std::string_view text = head;
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  for (std::string_view tag : kHtmlTags) {
    if (StartsWithTag(text, tag)) return "text/html; charset=utf-8";
  }
  // An empty body has no control byte and comes out as plain text.
  return LooksBinary(head) ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace tovaki::web_server
